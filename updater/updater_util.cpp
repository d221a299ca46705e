// Helpers of the updater: the version records of a system and of a package,
// and the comparison of dotted version texts.
#include <strings.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "updater.h"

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

// A package's VERSION: a regular file (links followed), readable by its
// owner, not empty.
bool IsUsableVersionFile(const char *szPath) {
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 &&
           st.st_size >= 1;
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
    if (!JoinPath(szPath, szPatchDir, PatchVersionFile) || !IsUsableVersionFile(szPath)) {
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
