// Helpers of the updater: the version records of a system and of a package,
// the comparison of dotted version texts, and the command runner with the
// mount of the system partition.
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "updater.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater_util"

namespace {

// Base-10 number of a value: leading blanks and a sign taken, digits up to
// the first other character, 0 without any.
int64_t ValueNumber(const char *sz) {
    return strtoll(sz, nullptr, 10);
}

// The 32-bit fields keep the low 32 bits.
int32_t Low32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int CombinedVersion(int major, int minor) {
    return major * 100 + minor % 100;
}

// "%s/%s" into the buffer; false when it would be cut (a cut path names
// another file).
template <size_t N>
bool JoinPath(char (&dst)[N], const char *szDir, const char *szName) {
    int n = snprintf(dst, N, "%s/%s", szDir, szName);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// One key of a version file: the reader's result (> 0 present; 0 absent; -1
// unreadable or too long for the buffer, which is then left as it was).
template <size_t N>
int ReadKey(const char *szFile, const char *szKey, char (&value)[N]) {
    return VLIBCFileGetKeyValue(szFile, szKey, value, static_cast<int>(N), 0);
}

template <size_t N>
void CopyText(char (&dst)[N], const char *src) {
    snprintf(dst, N, "%s", src);
}

// The version keys both VERSION files hold, in the buffers both readers use.
struct VersionTexts {
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char product[33] = {};
    char build[9] = {};
};

// One key of a version file and the buffer it is read into.
struct VersionKey {
    const char *szKey;
    char *szValue;
    int cbValue;
    const char *szMissing;  // how the log names it when it is missing; NULL: optional
};

template <size_t N>
VersionKey Key(const char *szKey, char (&value)[N], const char *szMissing) {
    return {szKey, value, static_cast<int>(N), szMissing};
}

// Reads the keys in order up to the first required one that is not present,
// which it returns (NULL when all are). An optional key that cannot be read,
// rather than one that is absent, is left empty and reported through
// *pOptionalFailed.
const VersionKey *ReadVersionKeys(const char *szFile, VersionKey *keys, size_t n,
                                  bool *pOptionalFailed) {
    for (size_t i = 0; i < n; i++) {
        int rc = VLIBCFileGetKeyValue(szFile, keys[i].szKey, keys[i].szValue, keys[i].cbValue, 0);
        if (keys[i].szMissing == nullptr) {
            if (rc < 0) {
                keys[i].szValue[0] = '\0';
                *pOptionalFailed = true;
            }
        } else if (rc <= 0) {
            return &keys[i];
        }
    }
    return nullptr;
}

// The fields both records share, from the texts read.
template <typename Record>
void FillVersion(const VersionTexts &t, Record *pInfo) {
    pInfo->major = Low32(ValueNumber(t.major));
    pInfo->minor = Low32(ValueNumber(t.minor));
    pInfo->version = CombinedVersion(pInfo->major, pInfo->minor);
    pInfo->build = Low32(ValueNumber(t.build));
    pInfo->buildphase = Low32(ValueNumber(t.phase));
    CopyText(pInfo->productversion, t.product);
}

template <typename Record>
bool IsValidVersion(const Record &info) {
    return info.build != 0 && info.version > 99;
}

}  // namespace

bool UPDTIsUsableVersionFile(const char *szPath) {
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 &&
           st.st_size >= 1;
}

int UPDTGetSysInfo(const char *szRoot, SysVersionInfo *pInfo, int *pErr) {
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    char szConf[128] = {};
    char szVersion[128] = {};
    bool confFits = JoinPath(szConf, szRoot, SystemDefaultsFile);
    bool versionFits = JoinPath(szVersion, szRoot, SystemVersionFile);

    char unique[129] = {};
    char osName[9] = {};
    if (!confFits || ReadKey(szConf, "unique", unique) <= 0) {
        UPDT_LOG("fail to read company in %s", szConf);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    if (ReadKey(szConf, "os_name", osName) <= 0) {
        CopyText(osName, "TOVA");
    }

    VersionTexts t;
    VersionKey keys[] = {
        Key("majorversion", t.major, "major version"),
        Key("minorversion", t.minor, "minor version"),
        Key("buildphase", t.phase, "buildphase"),
        Key("productversion", t.product, nullptr),
        Key("buildnumber", t.build, "buildnumber"),
    };
    bool productFailed = false;
    const VersionKey *missing =
        versionFits ? ReadVersionKeys(szVersion, keys, std::size(keys), &productFailed) : keys;
    if (productFailed) {
        UPDT_LOG("fail to read porduct version in %s", szVersion);
    }
    if (missing != nullptr) {
        UPDT_LOG("fail to read %s in %s", missing->szMissing, szVersion);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    FillVersion(t, pInfo);
    CopyText(pInfo->unique, unique);
    CopyText(pInfo->os_name, osName);
    if (!IsValidVersion(*pInfo)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, t.build,
                 t.major, t.minor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchInfo(const char *szPatchDir, PatchVersionInfo *pInfo, int *pErr) {
    if (szPatchDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    char szPath[512] = {};
    if (!JoinPath(szPath, szPatchDir, PatchVersionFile) || !UPDTIsUsableVersionFile(szPath)) {
        UPDT_LOG("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char unique[129] = {};
    if (ReadKey(szPath, "unique", unique) <= 0) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    VersionTexts t;
    char extract[128] = {};
    char packages[128] = {};
    char indexdb[128] = {};
    char hdpack[128] = {};
    VersionKey keys[] = {
        Key("majorversion", t.major, "Fail to read new major version"),
        Key("minorversion", t.minor, "Fail to read new minor version"),
        Key("buildphase", t.phase, "Fail to read new build phase"),
        Key("productversion", t.product, nullptr),
        Key("buildnumber", t.build, "Fail to read new build number"),
        Key("extractsize", extract, "Fail to get patch size"),
        Key("packageextractsize", packages, "Fail to get package size"),
        Key("indexdbextractsize", indexdb, "Fail to get indexdb size"),
        Key("kesthdpackimgextractsize", hdpack, "Fail to get kesthdpack size"),
    };
    bool productFailed = false;
    const VersionKey *missing = ReadVersionKeys(szPath, keys, std::size(keys), &productFailed);
    if (productFailed) {
        UPDT_LOG("Fail to read new product version");
    }
    if (missing != nullptr) {
        UPDT_LOG("%s", missing->szMissing);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyText(pInfo->unique, unique);
    FillVersion(t, pInfo);
    pInfo->extractsize = ValueNumber(extract);
    pInfo->packageextractsize = ValueNumber(packages);
    pInfo->indexdbextractsize = ValueNumber(indexdb);
    pInfo->kesthdpackimgextractsize = ValueNumber(hdpack);
    if (!IsValidVersion(*pInfo)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, t.build,
                 t.major, t.minor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

namespace {

// One text of UPDTCompareVersionString, taken apart at its dots.
struct VersionParts {
    char buf[32] = {};
    char *rest = buf;     // what is left after the last part taken
    bool hadDot = false;  // the last part taken was followed by "."
    bool ended = false;

    explicit VersionParts(const char *sz) { snprintf(buf, sizeof(buf), "%s", sz); }

    // The value of the next part; once the text ended with a ".", every
    // further part is empty.
    int Next() {
        if (ended) {
            return 0;
        }
        const char *part = rest;
        char *dot = strchr(rest, '.');
        hadDot = dot != nullptr;
        if (hadDot) {
            *dot = '\0';
            rest = dot + 1;
        } else {
            rest += strlen(rest);
        }
        ended = !hadDot || *rest == '\0';
        return PartValue(part);
    }

    static int PartValue(const char *part) {
        int v = Low32(ValueNumber(part));
        if (v != 0) {
            return v;
        }
        if (strcasecmp(part, "alpha") == 0) {
            return -30;
        }
        if (strcasecmp(part, "beta") == 0) {
            return -20;
        }
        if (strcasecmp(part, "rc") == 0) {
            return -10;
        }
        return 0;
    }
};

}  // namespace

int UPDTCompareVersionString(const char *szFirst, const char *szSecond) {
    if (szFirst == nullptr || szSecond == nullptr) {
        return 0;
    }
    if (szFirst[0] == '\0' && szSecond[0] != '\0') {
        return -1;
    }
    if (szFirst[0] != '\0' && szSecond[0] == '\0') {
        return 1;
    }
    VersionParts first(szFirst);
    VersionParts second(szSecond);
    for (;;) {
        int a = first.Next();
        int b = second.Next();
        if (a != b) {
            return a > b ? 1 : -1;
        }
        if (first.ended && second.ended) {
            return 0;
        }
        if (first.ended && !first.hadDot) {
            return -1;
        }
        if (second.ended && !second.hadDot) {
            return 1;
        }
    }
}

namespace {

// Appends to a bounded buffer; remembers that something did not fit.
class CommandWriter {
  public:
    CommandWriter(char *buf, size_t cb) : buf_(buf), cb_(cb) {}
    void Put(char c) {
        if (len_ + 1 < cb_) {
            buf_[len_++] = c;
        } else {
            full_ = true;
        }
    }
    void Put(const char *sz) {
        for (; *sz != '\0'; sz++) {
            Put(*sz);
        }
    }
    // One shell word: as it is when nothing in it means anything to the
    // shell, else in single quotes (a quote inside as '\'').
    void PutWord(const char *sz) {
        bool plain = *sz != '\0';
        for (const char *p = sz; *p != '\0' && plain; p++) {
            plain = isalnum(static_cast<unsigned char>(*p)) || strchr("/._-+,:@%", *p) != nullptr;
        }
        if (plain) {
            Put(sz);
            return;
        }
        Put('\'');
        for (const char *p = sz; *p != '\0'; p++) {
            if (*p == '\'') {
                Put("'\\''");
            } else {
                Put(*p);
            }
        }
        Put('\'');
    }
    // The inside of a double-quoted word: what the shell would still expand
    // there is escaped.
    void PutInDoubleQuotes(const char *sz) {
        for (; *sz != '\0'; sz++) {
            if (strchr("\"\\$`", *sz) != nullptr) {
                Put('\\');
            }
            Put(*sz);
        }
    }
    // Terminates the text: false (and the buffer emptied) when it was cut.
    bool Finish(bool ok) {
        if (cb_ == 0) {
            return false;
        }
        ok = ok && !full_;
        buf_[ok ? len_ : 0] = '\0';
        return ok;
    }

  private:
    char *buf_;
    size_t cb_;
    size_t len_ = 0;
    bool full_ = false;
};

struct FSInfoDeleter {
    void operator()(FS_INFO *p) const { FSInfoFree(p); }
};

}  // namespace

int UPDTSystemExitCode(int status) {
    if (status == -1) {
        return 255;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UPDTFormatCommand(char *szCmd, size_t cbCmd, const char *szFmt, ...) {
    if (szCmd == nullptr || szFmt == nullptr) {
        return -1;
    }
    CommandWriter out(szCmd, cbCmd);
    bool ok = true;
    bool inDoubleQuotes = false;
    bool inSingleQuotes = false;
    va_list ap;
    va_start(ap, szFmt);
    for (const char *p = szFmt; *p != '\0' && ok; p++) {
        if (*p != '%') {
            inSingleQuotes = inSingleQuotes != (*p == '\'' && !inDoubleQuotes);
            inDoubleQuotes = inDoubleQuotes != (*p == '"' && !inSingleQuotes);
            out.Put(*p);
            continue;
        }
        switch (*++p) {
            case 's':
                if (const char *arg = va_arg(ap, const char *)) {
                    if (inDoubleQuotes) {
                        out.PutInDoubleQuotes(arg);
                    } else {
                        out.PutWord(arg);
                    }
                } else {
                    ok = false;
                }
                break;
            case 'd': {
                char num[16];
                snprintf(num, sizeof(num), "%d", va_arg(ap, int));
                out.Put(num);
                break;
            }
            case '%':
                out.Put('%');
                break;
            default:
                ok = false;
                break;
        }
    }
    va_end(ap);
    return out.Finish(ok) ? 0 : -1;
}

int UPDTExecute(const char *szCmd) {
    if (szCmd == nullptr) {
        return -1;
    }
    int status = system(szCmd);
    if (status == -1) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd, -1);
        return -1;
    }
    int value = UPDTSystemExitCode(status);
    if (value != 0) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd, value);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char *szMountPoint) {
    char szCmd[1024] = {};
    int rc = szMountPoint == nullptr
                 ? -1
                 : UPDTFormatCommand(szCmd, sizeof(szCmd),
                                     gNetInstall ? "/bin/umount -f %s" : "/bin/umount -R %s",
                                     szMountPoint);
    if (rc != 0) {
        return UPDTSystemExitCode(-1);
    }
    return UPDTSystemExitCode(system(szCmd));
}

int UPDTMountRootPartition(const char *szDevPath) {
    if (szDevPath == nullptr) {
        return UPDTSystemExitCode(-1);
    }
    char szCmd[1024] = {};
    UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1",
                      RootPartitionMountPoint);
    // What errno says afterwards is this call's, not an earlier one's.
    errno = 0;
    int rc = UPDTSystemExitCode(system(szCmd));
    if (rc != 0 && errno != EEXIST) {
        UPDT_LOG("fail to make directory :%s", RootPartitionMountPoint);
        return rc;
    }
    FS_INFO *pInfo = nullptr;
    // A failed look-up leaves no record: the mount is tried.
    FSInfoGet(RootPartitionMountPoint, &pInfo);
    std::unique_ptr<FS_INFO, FSInfoDeleter> info(pInfo);
    if (info && strcmp(info->szDevice, szDevPath) == 0) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevPath, RootPartitionMountPoint);
        return 0;
    }
    rc = UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mount %s %s", szDevPath,
                           RootPartitionMountPoint) == 0
             ? UPDTSystemExitCode(system(szCmd))
             : UPDTSystemExitCode(-1);
    if (rc != 0) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevPath,
                 RootPartitionMountPoint);
    }
    return rc;
}
