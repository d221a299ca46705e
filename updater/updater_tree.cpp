// Copy, move and removal of trees in folders that users may write, relative
// to folders opened once, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "updater.h"
#include "updater_path.h"
#include "updater_record.h"
#include "updater_tree.h"

#define UPDT_SOURCE "updater"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where a walk of a tree stands: a folder reached from the caller's folder
// through names, one descriptor at a time, so that no depth runs it out of
// descriptors. Up goes through ".." and only back to the folder the walk
// came from: a folder that a user moved away mid-walk never leads it out
// of the tree.
class FolderCursor {
  public:
    explicit FolderCursor(int fdTop) : top_(fdTop) {}
    ~FolderCursor() { Replace(-1); }
    FolderCursor(const FolderCursor &) = delete;
    FolderCursor &operator=(const FolderCursor &) = delete;

    int Fd() const { return fd_ >= 0 ? fd_ : top_; }
    size_t Depth() const { return ids_.size(); }

    // Into the folder szName where it stands, never through a link: false
    // (errno) when there is none.
    bool Down(const char *szName) {
        struct stat st;
        if (ids_.empty()) {
            if (fstat(top_, &st) != 0) {
                return false;
            }
            topId_ = {st.st_dev, st.st_ino};
        }
        int fd = openat(Fd(), szName, kDirFlags);
        if (fd < 0) {
            return false;
        }
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        ids_.push_back({st.st_dev, st.st_ino});
        names_.push_back(szName);
        Replace(fd);
        return true;
    }

    // Back to the folder it came from, the name of the one it leaves in
    // *pName: false (errno ESTALE) when ".." leads elsewhere now.
    bool Up(std::string *pName) {
        if (ids_.empty()) {
            errno = EINVAL;
            return false;
        }
        int fd = -1;
        if (ids_.size() > 1) {
            const std::pair<dev_t, ino_t> want = ids_[ids_.size() - 2];
            fd = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != want.first ||
                st.st_ino != want.second) {
                if (fd >= 0) {
                    close(fd);
                }
                errno = ESTALE;
                return false;
            }
        }
        *pName = std::move(names_.back());
        names_.pop_back();
        ids_.pop_back();
        Replace(fd);
        return true;
    }

  private:
    void Replace(int fd) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

    int top_;
    int fd_ = -1;  // -1: at the top
    std::pair<dev_t, ino_t> topId_;
    std::vector<std::pair<dev_t, ino_t>> ids_;
    std::vector<std::string> names_;
};

// The names of one folder of a walk, and how far the walk got in them.
struct WalkLevel {
    std::vector<std::string> names;
    size_t next = 0;
    struct stat st = {};  // the folder (copies take its attributes)
};

// Walks the tree at szName in fdDir: visit(fdFolder, name, st) for what
// stands there and for each entry below it (1 done, 0 a folder to walk
// into, -1 failed), leave(fdParent, name) once a folder's entries are
// done. What went meanwhile is passed over. false with errno of the step
// that failed.
template <typename Visit, typename Leave>
bool WalkTree(int fdDir, const char *szName, Visit visit, Leave leave) {
    struct stat st;
    if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (const int done = visit(fdDir, szName, st); done != 0) {
        return done > 0;
    }
    FolderCursor at(fdDir);
    std::vector<WalkLevel> levels(1);
    if (!at.Down(szName) || !UPDTFolderNames(at.Fd(), &levels.back().names)) {
        return false;
    }
    while (!levels.empty()) {
        if (levels.back().next < levels.back().names.size()) {
            const std::string name = levels.back().names[levels.back().next++];
            if (fstatat(at.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue;
                }
                return false;
            }
            const int done = visit(at.Fd(), name.c_str(), st);
            if (done < 0) {
                return false;
            }
            if (done == 0) {
                levels.emplace_back();
                if (!at.Down(name.c_str()) || !UPDTFolderNames(at.Fd(), &levels.back().names)) {
                    return false;
                }
            }
            continue;
        }
        levels.pop_back();
        std::string name;
        if (!at.Up(&name) || !leave(at.Fd(), name.c_str())) {
            return false;
        }
    }
    return true;
}

// Owner, mode without set-id bits, and times of a copy as its source had
// them. A file system without owners or modes (FAT) refuses some of it, as
// it refuses cp -a: the copy then keeps what it was made with, root's own
// and private.
void TakeAttributes(int fd, const struct stat &st) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
        UPDT_LOG("failed to give a copy its owner [%m]");
    }
    (void)fchmod(fd, st.st_mode & 0777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(fd, times);
}

// A link copied as a link, with its owner where the file system keeps one.
bool CopyLinkAt(int fdFrom, const char *szFrom, const struct stat &st, int fdTo, const char *szTo) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlinkat(fdFrom, szFrom, target.data(), target.size());
    if (n < 0) {
        return false;
    }
    if (static_cast<size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.resize(static_cast<size_t>(n));
    if (symlinkat(target.c_str(), fdTo, szTo) != 0) {
        return false;
    }
    (void)fchownat(fdTo, szTo, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    return true;
}

// The copy of szFromDir/szFromName, made in the folder of root's own
// beside the target and renamed to szToName in fdTo; the own folder goes
// in every case. false with errno of the step that failed.
bool CopyIntoPlace(int fdFrom, const char *szFromName, int fdTo, const char *szToName,
                   const char *szOwn) {
    struct stat st;
    if (fstatat(fdFrom, szFromName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // What a copy that was cut off left there goes first.
    UniqueFd own{UPDTMakeOwnFolderAt(fdTo, szOwn)};
    bool ok = own.get() >= 0 && UPDTCopyTreeAt(fdFrom, szFromName, own.get(), szToName) &&
              syncfs(fdTo) == 0 && UPDTRenameOver(own.get(), szToName, fdTo, szToName, own.get()) &&
              fsync(fdTo) == 0;
    const int err = errno;
    if (own.get() >= 0 && !UPDTRemoveAt(fdTo, szOwn)) {
        UPDT_LOG("remove %s fail [%m]", szOwn);
    }
    errno = err;
    return ok;
}

}  // namespace

bool UPDTFolderNames(int fdDir, std::vector<std::string> *pNames) {
    int fd = fcntl(fdDir, F_DUPFD_CLOEXEC, 0);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = err;
        return false;
    }
    rewinddir(dir);
    errno = 0;
    while (const struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            pNames->push_back(e->d_name);
        }
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    return err == 0;
}

bool UPDTRemoveAt(int fdDir, const char *szName) {
    return WalkTree(
        fdDir, szName,
        [](int fd, const char *name, const struct stat &st) {
            if (S_ISDIR(st.st_mode)) {
                return 0;
            }
            return unlinkat(fd, name, 0) == 0 || errno == ENOENT ? 1 : -1;
        },
        [](int fd, const char *name) {
            return unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
        });
}

int UPDTCreateAfreshAt(int fdDir, const char *szName, mode_t mode) {
    if (unlinkat(fdDir, szName, 0) != 0 && errno != ENOENT) {
        return -1;
    }
    return openat(fdDir, szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool UPDTCopyFileAt(int fdFrom, const char *szFrom, int fdTo, const char *szTo) {
    UniqueFd in{openat(fdFrom, szFrom, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd out{openat(fdTo, szTo, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.get() < 0 || !UPDTCopyHashing(in.get(), out.get(), nullptr)) {
        return false;
    }
    TakeAttributes(out.get(), st);
    return fsync(out.get()) == 0;
}

bool UPDTCopyTreeAt(int fdFrom, const char *szFrom, int fdTo, const char *szTo) {
    // One entry of a folder: a file or a link copied, anything but a folder
    // left out; 1 done, 0 a folder (to walk into), -1 failed.
    auto copyEntry = [](int fdIn, const char *szIn, const struct stat &st, int fdOut,
                        const char *szOut) {
        if (S_ISREG(st.st_mode)) {
            return UPDTCopyFileAt(fdIn, szIn, fdOut, szOut) ? 1 : -1;
        }
        if (S_ISLNK(st.st_mode)) {
            return CopyLinkAt(fdIn, szIn, st, fdOut, szOut) ? 1 : -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            UPDT_LOG("leave %s out of the copy: not a file, folder or link", szIn);
            return 1;
        }
        return 0;
    };
    struct stat st;
    if (fstatat(fdFrom, szFrom, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (int done = copyEntry(fdFrom, szFrom, st, fdTo, szTo); done != 0) {
        return done > 0;
    }
    FolderCursor in(fdFrom);
    FolderCursor out(fdTo);
    // A folder: made, walked into on both sides, its entries read.
    auto enter = [&in, &out](std::vector<WalkLevel> *pLevels, const char *szIn, const char *szOut) {
        pLevels->emplace_back();
        WalkLevel &level = pLevels->back();
        return in.Down(szIn) && fstat(in.Fd(), &level.st) == 0 &&
               UPDTFolderNames(in.Fd(), &level.names) && mkdirat(out.Fd(), szOut, 0700) == 0 &&
               out.Down(szOut);
    };
    std::vector<WalkLevel> levels;
    if (!enter(&levels, szFrom, szTo)) {
        return false;
    }
    while (!levels.empty()) {
        if (levels.back().next < levels.back().names.size()) {
            const std::string name = levels.back().names[levels.back().next++];
            if (fstatat(in.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return false;
            }
            const int done = copyEntry(in.Fd(), name.c_str(), st, out.Fd(), name.c_str());
            if (done < 0 || (done == 0 && !enter(&levels, name.c_str(), name.c_str()))) {
                return false;
            }
            continue;
        }
        // The folder whole: its attributes, on the device.
        TakeAttributes(out.Fd(), levels.back().st);
        if (fsync(out.Fd()) != 0) {
            return false;
        }
        levels.pop_back();
        std::string name;
        if (!levels.empty() && (!in.Up(&name) || !out.Up(&name))) {
            return false;
        }
    }
    return true;
}

namespace {

// The set-id bits off what stands at the name (a regular file or a folder),
// never through a link; 1 done, 0 a folder (to walk into), -1 failed.
int StripSetIdOf(int fdDir, const char *szName, const struct stat &st) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return 1;
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
        UniqueFd fd{openat(fdDir, szName, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
        struct stat now;
        if (fd.get() < 0 || fstat(fd.get(), &now) != 0 ||
            (S_ISDIR(now.st_mode) != S_ISDIR(st.st_mode)) ||
            fchmod(fd.get(), now.st_mode & ~(S_ISUID | S_ISGID) & 07777) != 0) {
            return -1;
        }
    }
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

}  // namespace

bool UPDTStripSetIdAt(int fdDir, const char *szName) {
    return WalkTree(fdDir, szName, StripSetIdOf, [](int, const char *) { return true; });
}

bool UPDTKeepsOwners(int fd) {
    constexpr long kMsdos = 0x4d44;
    constexpr long kExfat = 0x2011BAB0;
    constexpr long kFuse = 0x65735546;
    struct statfs st;
    return fstatfs(fd, &st) != 0 ||
           (st.f_type != kMsdos && st.f_type != kExfat && st.f_type != kFuse);
}

int UPDTMakeOwnFolderAt(int fdDir, const char *szName) {
    if (!UPDTRemoveAt(fdDir, szName) || mkdirat(fdDir, szName, 0700) != 0) {
        return -1;
    }
    int fd = openat(fdDir, szName, kDirFlags);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && UPDTKeepsOwners(fd)))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool UPDTRenameOver(int fdFrom, const char *szFrom, int fdTo, const char *szTo, int fdAside) {
    if (renameat(fdFrom, szFrom, fdTo, szTo) == 0) {
        return true;
    }
    if (fdAside < 0 ||
        (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST)) {
        return false;
    }
    constexpr char kPlanted[] = "planted";
    return UPDTRemoveAt(fdAside, kPlanted) && renameat(fdTo, szTo, fdAside, kPlanted) == 0 &&
           renameat(fdFrom, szFrom, fdTo, szTo) == 0;
}

bool UPDTOnOneFileSystem(const char *szA, const char *szB) {
    struct stat a;
    struct stat b;
    return stat(szA, &a) == 0 && stat(szB, &b) == 0 && a.st_dev == b.st_dev;
}

bool UPDTCopyAcross(const char *szFromDir, const char *szFromName, const char *szToDir,
                    const char *szToName) {
    char szOwn[NAME_MAX + 1];
    if (!UPDTFormatPath(szOwn, sizeof(szOwn), "%s%s", szToName, StagedCopySuffix)) {
        UPDT_LOG("Path %s/%s is too long", szToDir, szToName);
        return false;
    }
    UniqueFd from{UPDTOpenFolder(szFromDir)};
    const int errFrom = errno;
    UniqueFd to{UPDTOpenFolder(szToDir)};
    bool ok = from.get() >= 0 && to.get() >= 0;
    if (!ok) {
        errno = from.get() < 0 ? errFrom : errno;
    }
    ok = ok && CopyIntoPlace(from.get(), szFromName, to.get(), szToName, szOwn);
    if (!ok) {
        UPDT_LOG("fail to copy %s/%s to %s/%s [%m]", szFromDir, szFromName, szToDir, szToName);
    }
    return ok;
}

bool UPDTMoveAcross(const char *szFromDir, const char *szFromName, const char *szToDir,
                    const char *szToName) {
    // The source goes only once its copy is whole at its name and on the
    // device: a power cut finds the entry on one side at least.
    return UPDTCopyAcross(szFromDir, szFromName, szToDir, szToName) &&
           UPDTRemoveEntryOf(szFromDir, szFromName);
}

bool UPDTRemoveEntryOf(const char *szDir, const char *szName) {
    UniqueFd dir{UPDTOpenFolder(szDir)};
    if (dir.get() < 0 || !UPDTRemoveAt(dir.get(), szName)) {
        UPDT_LOG("remove %s/%s fail [%m]", szDir, szName);
        return false;
    }
    return true;
}

bool UPDTMoveBack(const char *szVolume, const char *szName, const char *szPackage,
                  const char *szSource) {
    if (!UPDTOnOneFileSystem(szVolume, szPackage)) {
        return UPDTMoveAcross(szVolume, szName, szPackage, szSource);
    }
    UniqueFd volume{UPDTOpenFolder(szVolume)};
    UniqueFd package{UPDTOpenFolder(szPackage)};
    char szOwn[NAME_MAX + 1];
    if (!UPDTFormatPath(szOwn, sizeof(szOwn), "%s%s", szSource, StagedCopySuffix)) {
        UPDT_LOG("Path %s/%s is too long", szPackage, szSource);
        return false;
    }
    bool ok = volume.get() >= 0 && package.get() >= 0 && UPDTStripSetIdAt(volume.get(), szName);
    if (ok && renameat(volume.get(), szName, package.get(), szSource) != 0) {
        // A folder of root's own for what was planted at the name, made
        // only when needed.
        UniqueFd own{UPDTMakeOwnFolderAt(package.get(), szOwn)};
        ok = own.get() >= 0 &&
             UPDTRenameOver(volume.get(), szName, package.get(), szSource, own.get());
        const int err = errno;
        if (own.get() >= 0 && !UPDTRemoveAt(package.get(), szOwn)) {
            UPDT_LOG("remove %s/%s fail [%m]", szPackage, szOwn);
        }
        errno = err;
    }
    // Taken off once more where it now stands: the volume's copy could have
    // been swapped in between.
    ok = ok && UPDTStripSetIdAt(package.get(), szSource) && fsync(package.get()) == 0;
    if (!ok) {
        UPDT_LOG("fail to move %s/%s to %s/%s [%m]", szVolume, szName, szPackage, szSource);
    }
    return ok;
}

int UPDTPrivateLinkAt(int fdDir, const char *szName) {
    char szOwn[NAME_MAX + 1];
    if (!UPDTFormatPath(szOwn, sizeof(szOwn), "%s%s", szName, StagedCopySuffix)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd file{UPDTOpenRegularAt(fdDir, szName)};
    if (file.get() < 0) {
        return -1;
    }
    int own = UPDTMakeOwnFolderAt(fdDir, szOwn);
    if (own < 0) {
        return -1;
    }
    if (linkat(file.get(), "", own, szName, AT_EMPTY_PATH) == 0) {
        return own;
    }
    const int err = errno;
    close(own);
    UPDTRemoveAt(fdDir, szOwn);
    if (!UPDTKeepsOwners(fdDir)) {
        return fcntl(fdDir, F_DUPFD_CLOEXEC, 0);
    }
    errno = err;
    return -1;
}

void UPDTRemoveCopyLeftover(const char *szDir, const char *szName) {
    char szOwn[NAME_MAX + 1];
    UniqueFd dir{UPDTOpenFolder(szDir)};
    struct stat st;
    if (dir.get() < 0 || !UPDTFormatPath(szOwn, sizeof(szOwn), "%s%s", szName, StagedCopySuffix) ||
        fstatat(dir.get(), szOwn, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_uid != geteuid() && UPDTKeepsOwners(dir.get())) ||
        (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
        return;
    }
    UPDT_LOG("remove %s/%s, left by a copy that was cut off", szDir, szOwn);
    if (!UPDTRemoveAt(dir.get(), szOwn)) {
        UPDT_LOG("remove %s/%s fail [%m]", szDir, szOwn);
    }
}
