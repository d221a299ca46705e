// The check of a base configuration file against the rule table, and the
// reading of a configuration file.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_service.h"
#include "unique_fd.h"

namespace {
constexpr const char kSrc[] = "servicecfg_validate";

// A rule's parent and key as printed; a top-level rule has no parent.
const char *Shown(const char *name) {
    return name != nullptr ? name : "(null)";
}

bool RulePasses(json_object *root, const ServiceCfgRule &rule) {
    json_object *holder = root;
    if (rule.parent != nullptr && !json_object_object_get_ex(root, rule.parent, &holder)) {
        holder = nullptr;
    }
    if (holder == nullptr) {
        if (rule.optional) {
            return true;
        }
        VLIBC_LOG(kSrc, "required object [%s] is not exist", Shown(rule.parent));
        return false;
    }
    if (!json_object_is_type(holder, json_type_object)) {
        VLIBC_LOG(kSrc, "[%s] is not a json type object", Shown(rule.parent));
        return false;
    }
    json_object *member = nullptr;
    if (!json_object_object_get_ex(holder, rule.key, &member) || member == nullptr) {
        if (rule.optional) {
            return true;
        }
        VLIBC_LOG(kSrc, "required key [%s] not exist", rule.key);
        return false;
    }
    if (!json_object_is_type(member, static_cast<json_type>(rule.jsonType))) {
        VLIBC_LOG(kSrc, "[%s] json type is not correct", rule.key);
        return false;
    }
    if (rule.jsonType == json_type_array && json_object_array_length(member) == 0) {
        VLIBC_LOG(kSrc, "[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

// Takes are of regular files, and of links in the take's own folder;
// anything else is no leftover.
bool IsLeftover(int dirFd, const char *entry, bool linkToo) {
    struct stat st;
    return fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(st.st_mode) || (linkToo && S_ISLNK(st.st_mode)));
}

// Puts the leftover szDir/entry back at the first len bytes of name in
// szHomeDir, or drops it when a newer file holds that.
void PutBackLeftover(const char *szDir, const char *entry, const char *szHomeDir, const char *name,
                     int len) {
    char taken[PATH_MAX];
    char home[PATH_MAX];
    const int nTaken = snprintf(taken, sizeof(taken), "%s/%s", szDir, entry);
    const int nHome = snprintf(home, sizeof(home), "%s/%.*s", szHomeDir, len, name);
    if (nTaken < 0 || nTaken >= static_cast<int>(sizeof(taken)) || nHome < 0 ||
        nHome >= static_cast<int>(sizeof(home))) {
        return;
    }
    if (VLIBCFileTakenPutBack(taken, home) != 0) {
        VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s] errno=%d/%m", taken, home, errno);
    }
}

// Takes inside takes: a put-back cut off in the fallback of the rename
// that never replaces leaves its own take in the folder of the one it put
// back.
constexpr int kTakeDepth = 8;

// A take's own folder holds the file under its name, and may hold a take of
// that file again. A folder that holds nothing (a take cut off before its
// file came in, or after it left) goes, whatever file was asked about.
void TakeUpFolder(const char *szDir, const char *folder, const char *szHomeDir, const char *szName,
                  int depth) {
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof(path), "%s/%s", szDir, folder);
    if (n < 0 || n >= static_cast<int>(sizeof(path))) {
        return;
    }
    {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path), &closedir);
        if (!dir) {
            return;
        }
        while (struct dirent *e = readdir(dir.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
                continue;
            }
            struct stat st;
            if (depth < kTakeDepth && VLIBCFileTakenFolderIs(e->d_name) == 1 &&
                fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                TakeUpFolder(path, e->d_name, szHomeDir, szName, depth + 1);
                continue;
            }
            if ((szName == nullptr || strcmp(e->d_name, szName) == 0) &&
                IsLeftover(dirfd(dir.get()), e->d_name, true)) {
                PutBackLeftover(path, e->d_name, szHomeDir, e->d_name,
                                static_cast<int>(strlen(e->d_name)));
            }
        }
    }
    // Only an empty folder goes; one that still holds a take stays for it.
    rmdir(path);
}
}  // namespace

int ServiceCfgFileRead(const char *szPath, json_object **ppObj, struct stat *pSt, int *pFd) {
    *ppObj = nullptr;
    if (pFd != nullptr) {
        *pFd = -1;
    }
    // A link is judged as the link: what stands at the name later is looked
    // at without following it, so the link's own status is given and the
    // link is held, while its text is what the link leads to.
    const UniqueFd link(open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat linkSt;
    const bool isLink =
        link.get() >= 0 && fstat(link.get(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode);
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd.get(), &st) == 0;
    try {
        char buf[4096];
        ssize_t n;
        while (ok && (n = read(fd.get(), buf, sizeof(buf))) != 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    } catch (...) {
        errno = ENOMEM;
        ok = false;
    }
    if (!ok) {
        return -1;
    }
    const int held = isLink ? link.get() : fd.get();
    if (pSt != nullptr) {
        *pSt = isLink ? linkSt : st;
    }
    // Kept open for the caller: while it is, no other file gets its inode.
    if (pFd != nullptr && (*pFd = fcntl(held, F_DUPFD_CLOEXEC, 0)) < 0) {
        return -1;
    }
    // Parsed whole in one go, as json-c's own file reader does; a text longer
    // than the parser takes is no JSON value to it either.
    if (text.size() < static_cast<size_t>(INT_MAX)) {
        json_tokener *tok = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
        if (tok != nullptr) {
            *ppObj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
            json_tokener_free(tok);
        }
    }
    return 0;
}

ServiceCfgVerdict ServiceCfgValidateFile(const char *szPath, struct stat *pSt, int *pFd) {
    if (pFd != nullptr) {
        *pFd = -1;
    }
    if (szPath == nullptr) {
        VLIBC_LOG(kSrc, "Bad Parameters.");
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return SERVICECFG_VERDICT_UNREADABLE;
    }
    if (access(szPath, R_OK) != 0) {
        VLIBCErrSet(errno == ENOENT ? VLIBC_ERR_NOT_EXIST : VLIBC_ERR_ACCESS, kSrc, __LINE__);
        return SERVICECFG_VERDICT_UNREADABLE;
    }
    json_object *parsed = nullptr;
    if (ServiceCfgFileRead(szPath, &parsed, pSt, pFd) != 0) {
        // Not a verdict on the content: the file stays where it is.
        VLIBCErrSet(VLIBC_ERR_ACCESS, kSrc, __LINE__);
        return SERVICECFG_VERDICT_UNREADABLE;
    }
    JsonObjectRef root(parsed);
    if (!root) {
        VLIBC_LOG(kSrc, "[%s] is not a json format file.", szPath);
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return SERVICECFG_VERDICT_INVALID;
    }
    for (const ServiceCfgRule *rule = ServiceCfgRuleTable; rule->key != nullptr; rule++) {
        if (!RulePasses(root.get(), *rule)) {
            VLIBC_LOG(kSrc, "[%s] CheckFromat failed", szPath);
            VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
            return SERVICECFG_VERDICT_INVALID;
        }
    }
    return SERVICECFG_VERDICT_VALID;
}

void ServiceCfgTakenTakeUp(const char *szDir, const char *szHomeDir, const char *szName) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(szDir), &closedir);
    if (!dir) {
        return;
    }
    while (struct dirent *e = readdir(dir.get())) {
        if (VLIBCFileTakenFolderIs(e->d_name) == 1) {
            struct stat st;
            if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                TakeUpFolder(szDir, e->d_name, szHomeDir, szName, 0);
            }
            continue;
        }
        // The earlier form: "<name>.taken-XXXXXX", of regular files only.
        const int len = VLIBCFileTakenNameLen(e->d_name);
        if (len < 0 ||
            (szName != nullptr && (static_cast<size_t>(len) != strlen(szName) ||
                                   strncmp(e->d_name, szName, static_cast<size_t>(len)) != 0))) {
            continue;
        }
        if (IsLeftover(dirfd(dir.get()), e->d_name, false)) {
            PutBackLeftover(szDir, e->d_name, szHomeDir, e->d_name, len);
        }
    }
}

int KESTServiceCfgValidate(const char *szPath) {
    return ServiceCfgValidateFile(szPath) == SERVICECFG_VERDICT_VALID ? 0 : -1;
}
