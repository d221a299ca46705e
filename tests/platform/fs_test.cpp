// File systems: records of mount points from real mounts and from crafted
// mount tables, the path filter, free space, and directory paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

// Adds each path in order through &list, because an addition can replace the block with a larger
// one; the caller owns the returned list and frees it with VLIBCListFree.
StrList *ListOf(const std::vector<std::string> &paths) {
    StrList *list = VLIBCListAlloc(0);
    for (const auto &p : paths) {
        VLIBCListAdd(&list, p.c_str());
    }
    return list;
}

// "device kind rw" of a record, with "sizes" when its numbers are the ones
// statfs gives for its path; "-" for no record.
std::string Describe(const FS_INFO *p, const std::string &path) {
    // A position without a record prints "-", so a missing mount point reads differently from a
    // record whose numbers are wrong.
    if (p == nullptr) {
        return "-";
    }
    struct statfs st;
    // "sizes" holds only when statfs succeeds and all four counts match. Byte counts are block
    // counts times f_bsize, taken in 64 bits after the cast; for example, 2048 free blocks of 4096
    // bytes must read 8388608. The path check compares only the first 255 bytes, so a record whose
    // copy of a long path was cut still matches.
    bool sizes = statfs(path.c_str(), &st) == 0 &&
                 p->ullAvail == static_cast<uint64_t>(st.f_bavail) * st.f_bsize &&
                 p->ullTotal == static_cast<uint64_t>(st.f_blocks) * st.f_bsize &&
                 p->ullFreeInodes == st.f_ffree && p->ullInodes == st.f_files &&
                 path.compare(0, 255, p->szPath) == 0;
    // The kind and the read/write state are printed as raw numbers. The expected output compares
    // them as they stand.
    return std::string(p->szDevice) + " " + std::to_string(p->fsType) + " " +
           std::to_string(p->rwMode) + (sizes ? " sizes" : " wrong-sizes");
}

// FSInfoGetAll of the paths: the count, then one line per position.
std::string AllOf(const std::vector<std::string> &paths) {
    // FSInfoGetAll answers with a count of records and an array parallel to the list. The array
    // has one entry per input position, and the entry is null where a path got no record.
    StrList *list = ListOf(paths);
    FS_INFO **rg = nullptr;
    int n = FSInfoGetAll(list, &rg);
    std::string out = "count " + std::to_string(n) + "\n";
    // When FSInfoGetAll leaves rg null, only the count line is printed. Each non-null entry is
    // freed with FSInfoFree, then the array itself with free.
    for (size_t i = 0; rg != nullptr && i < paths.size(); i++) {
        out += paths[i] + ": " + Describe(rg[i], paths[i]) + "\n";
        FSInfoFree(rg[i]);
    }
    free(rg);
    VLIBCListFree(list);
    return out;
}

// The list must exist before the call because KESTFSPathEnum adds to it through &list. Its items
// are printed even after a failure, which gives output such as "-1:".
std::string Enum(const FSPathFilter *filter) {
    StrList *list = VLIBCListAlloc(0);
    int rc = KESTFSPathEnum(filter, &list);
    std::string out = std::to_string(rc) + ":";
    for (int i = 0; i < list->nItem; i++) {
        out += std::string(" ") + VLIBCListGet(list, i);
    }
    VLIBCListFree(list);
    return out;
}

// mkdir's result is ignored because the directory may already exist. It makes only the last
// component, so nested mount points must be created beforehand. Only mount's own result decides
// the answer.
bool Mount(const char *src, const char *dst, const char *type, unsigned long flags = 0,
           const char *data = nullptr) {
    mkdir(dst, 0755);
    return mount(src, dst, type, flags, data) == 0;
}

// Real mounts of several kinds go into the sandbox, including a read-only bind and a ramfs. Their
// records, the path filter, single lookups and free space are then checked against what statfs
// reports.
TEST(FileSystems, RealMountsGiveTheirKindsStatesAndSizes) {
    Sandbox sb;
    sb.BlockDevice("md2", {}, 32, "ext4");
    sb.BlockDevice("md3", {}, 128, "btrfs");
    sb.BlockDevice("sdb1", {}, 16, "ext2");
    sb.BlockDevice("sdc1", {}, 16, "ext3");
    // Mount's mkdir creates one level only, so the nested share directories and the never-mounted
    // /volume6 are made here first.
    for (const char *d : {"/volume2", "/volume3", "/volume4", "/volume5", "/volume6",
                          "/volumeUSB1/usbshare", "/volumeSATA1/satashare"}) {
        sb.Mkdir(d);
    }
    SandboxResult r = sb.RunFn([] {
        // The && chain stops at the first mount that fails. The bind of /volume1 onto /volume4
        // becomes read-only only through the second, MS_REMOUNT call, because a Linux bind mount
        // ignores MS_RDONLY when it is first made.
        bool ok = Mount("tmpfs", "/volume1", "tmpfs", 0, "size=8m") &&
                  Mount("/dev/md2", "/volume2", "ext4") && Mount("/dev/md3", "/volume3", "btrfs") &&
                  Mount("/dev/sdb1", "/volumeUSB1/usbshare", "ext2") &&
                  Mount("/dev/sdc1", "/volumeSATA1/satashare", "ext3") &&
                  Mount("/volume1", "/volume4", nullptr, MS_BIND) &&
                  Mount(nullptr, "/volume4", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY) &&
                  Mount("ramfs", "/volume5", "ramfs");
        if (!ok) {
            perror("mount");
            return 1;
        }
        // /volume6 is a plain directory, and "/volume1/" differs from the mount point only by its
        // trailing slash. Both get no record, so matching is by exact path. The count is 6 of the
        // 9 positions.
        printf("%s",
               AllOf({"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare",
                      "/volumeSATA1/satashare", "/volume4", "/volume5", "/volume6", "/volume1/"})
                   .c_str());
        // Both filters take the "/volume" prefix. /volume5 is listed as rw even though
        // FSInfoGetAll gives it no record. Only the read-only bind /volume4 passes the ro filter.
        FSPathFilter rw = {"/volume", FS_PATH_FILTER_RW};
        FSPathFilter ro = {"/volume", FS_PATH_FILTER_RO};
        printf("rw %s\nro %s\n", Enum(&rw).c_str(), Enum(&ro).c_str());

        FS_INFO *info = nullptr;
        // FSInfoGet returns 1 with a record; the total 8388608 is the size=8m of the tmpfs.
        int rc = FSInfoGet("/volume1", &info);
        printf("get %d %llu\n", rc, static_cast<unsigned long long>(info ? info->ullTotal : 0));
        FSInfoFree(info);
        // info is preset to a non-null value, so the output proves FSInfoGet sets it to null for a
        // path that is not a mount point, while returning 0.
        info = reinterpret_cast<FS_INFO *>(1);
        rc = FSInfoGet("/volume6", &info);
        printf("get-none %d %s\n", rc, info ? "record" : "null");

        // The whole 8 MiB tmpfs is free before the write. Writing 1 MiB (1 << 20 bytes) must lower
        // the free size by exactly 1048576, and "wrote" confirms that the full write happened.
        uint64_t before = KESTFSGetFSAvailSize("/volume1");
        int fd = open("/volume1/f", O_WRONLY | O_CREAT, 0644);
        std::string mib(1 << 20, 'x');
        bool wrote = write(fd, mib.data(), mib.size()) == static_cast<ssize_t>(mib.size());
        close(fd);
        printf("avail %llu %llu %d\n", static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(before - KESTFSGetFSAvailSize("/volume1")), wrote);
        // An unknown path and a null path both give 0. Only the null path leaves the "bad
        // parameter" message checked below.
        printf("avail-bad %llu %llu\n",
               static_cast<unsigned long long>(KESTFSGetFSAvailSize("/no/such/path")),
               static_cast<unsigned long long>(KESTFSGetFSAvailSize(nullptr)));
        return 0;
    });
    // ASSERT rather than EXPECT, so that a failed mount, which returns 1, stops the test before
    // the long output comparison.
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out,
              "count 6\n"
              "/volume1: tmpfs 1 1 sizes\n"
              "/volume2: /dev/md2 2 1 sizes\n"
              "/volume3: /dev/md3 3 1 sizes\n"
              "/volumeUSB1/usbshare: /dev/sdb1 1 1 sizes\n"
              "/volumeSATA1/satashare: /dev/sdc1 1 1 sizes\n"
              "/volume4: tmpfs 1 2 sizes\n"
              "/volume5: -\n"  // ramfs: a magic of no kind
              "/volume6: -\n"  // no mount point
              "/volume1/: -\n"
              "rw 0: /volume1 /volume2 /volume3 /volumeUSB1/usbshare /volumeSATA1/satashare "
              "/volume5\n"
              "ro 0: /volume4\n"
              "get 1 8388608\n"
              "get-none 0 null\n"
              "avail 8388608 1048576 1\n"
              "avail-bad 0 0\n")
        << r.Describe();
    EXPECT_EQ(r.Messages(), std::vector<std::string>{"fs_get_fs_avail_size(37)bad parameter"});
}

// The path is 5 + 150 + 1 + 150 = 306 bytes long. The record keeps 255 of them, yet its total must
// be the 4194304 bytes of the 4 MiB tmpfs at the full path, not the size of whatever lies at the
// cut path.
TEST(FileSystems, LongMountPointIsMeasuredWhole) {
    // The record's copy of the path is cut at 255 bytes; the cut path is
    // another directory on another file system.
    std::string path = "/mnt/" + std::string(150, 'a') + "/" + std::string(150, 'b');
    Sandbox sb;
    sb.Mkdir(path);
    SandboxResult r = sb.RunFn([&] {
        if (!Mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m")) {
            return 1;
        }
        FS_INFO *info = nullptr;
        int rc = FSInfoGet(path.c_str(), &info);
        printf("%d %llu %zu\n", rc, static_cast<unsigned long long>(info ? info->ullTotal : 0),
               info ? strlen(info->szPath) : 0);
        FSInfoFree(info);
        return 0;
    });
    EXPECT_EQ(r.out, "1 4194304 255\n") << r.Describe();
}

// Lines that cannot be mounted here, on directories that hold a tmpfs (but
// /.sandbox/proc, a procfs, and /volume9, which does not exist).
constexpr const char kCraftedTable[] =
    "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
    "/dev/sdq1 /volumeUSB1/usbshare fuseblk.ntfs rw,nosuid 0 0\n"
    "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
    "gvfsd-fuse /run/user/1024/gvfs fuse.gvfsd-fuse rw,nosuid 0 0\n"
    "/dev/sdr1 /volumeSATA1/satashare ext3 rw,relatime,corrupt 0 0\n"
    "gluster:/vol /volumeGluster fuse.glusterfs rw 0 0\n"
    "qorl /volume3 fuse.kestqorlvfs rw 0 0\n"
    "/dev/sdq2 /volumeUSB2/usbshare fuse.ntfs rw 0 0\n"
    "/dev/md4 /volume4 ext4 rw 0 0\n"
    "none /volume4 aufs rw 0 0\n"
    "none /volume8 aufs rw 0 0\n"
    "/dev/md5 /volume5 ext4 rw 0 0\n"
    "/dev/md6 /volume5 fuse.glusterfs ro 0 0\n"
    "gluster:/x /.sandbox/proc fuse.glusterfs rw 0 0\n"
    "sshfs#x /.sandbox/proc fuse.sshfs rw 0 0\n"
    "/dev/md9 /volume9 ext4 rw 0 0\n";

// One directory for each mount point in the crafted table, each listed once although /volume4 and
// /volume5 appear twice in the table. /.sandbox/proc and /volume9 are left out on purpose.
const char *const kCraftedDirs[] = {
    "/volume1",
    "/volume2",
    "/volume3",
    "/volume4",
    "/volume5",
    "/volume8",
    "/volumeGluster",
    "/run/user/1024/gvfs",
    "/volumeUSB1/usbshare",
    "/volumeUSB2/usbshare",
    "/volumeSATA1/satashare",
};

// The messages show the records come from /proc/mounts. The crafted table therefore decides the
// device, kind and state of each record, while statfs still measures the tmpfs that QuietDirs puts
// on each directory.
class CraftedMountTable : public testing::Test {
  protected:
    // Runs before each test, outside the sandboxed function: it installs the table and creates
    // every directory.
    CraftedMountTable() {
        sb.MountTable(kCraftedTable);
        for (const char *d : kCraftedDirs) {
            sb.Mkdir(d);
        }
    }
    // A quiet tmpfs on each directory (a magic of kind 1), so that its free
    // counts stay as they are while other tests write to the host's disk.
    static bool QuietDirs() {
        // Runs inside the sandboxed function and stops at the first mount that fails, so the
        // caller returns 1.
        for (const char *d : kCraftedDirs) {
            if (!Mount("tmpfs", d, "tmpfs", 0, "size=1m")) {
                return false;
            }
        }
        return true;
    }
    Sandbox sb;
};

TEST_F(CraftedMountTable, KindsStatesAndDuplicates) {
    SandboxResult r = sb.RunFn([] {
        if (!QuietDirs()) {
            return 1;
        }
        // The positions follow the table's order. Ten of the thirteen get a record: the aufs-only
        // /volume8, the procfs under a fuse line, and /volume9, which statfs cannot reach, get
        // none.
        printf("%s", AllOf({"/volume1", "/volumeUSB1/usbshare", "/volume2", "/run/user/1024/gvfs",
                            "/volumeSATA1/satashare", "/volumeGluster", "/volume3",
                            "/volumeUSB2/usbshare", "/volume4", "/volume8", "/volume5",
                            "/.sandbox/proc", "/volume9"})
                         .c_str());
        // The search resumes at the last match: of two positions with one
        // path, the one met first from there gets the record.
        printf("%s", AllOf({"/volume2", "/volume1", "/volume2"}).c_str());
        // An empty list gives count 0, and the loop never reads the array.
        printf("%s", AllOf({}).c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "count 10\n"
              "/volume1: /dev/md2 2 1 sizes\n"
              "/volumeUSB1/usbshare: /dev/sdq1 5 1 sizes\n"
              "/volume2: /dev/md3 1 2 sizes\n"  // kind from the magic (tmpfs)
              "/run/user/1024/gvfs: gvfsd-fuse 12 1 sizes\n"
              "/volumeSATA1/satashare: /dev/sdr1 1 2 sizes\n"  // corrupt
              "/volumeGluster: gluster:/vol 10 1 sizes\n"
              "/volume3: qorl 20 1 sizes\n"
              "/volumeUSB2/usbshare: /dev/sdq2 5 1 sizes\n"
              "/volume4: /dev/md4 2 1 sizes\n"  // its aufs line is skipped
              "/volume8: -\n"
              "/volume5: /dev/md6 10 2 sizes\n"  // the later line wins
              "/.sandbox/proc: -\n"              // so even when it gives no record
              "/volume9: -\n"
              "count 2\n"
              "/volume2: -\n"
              "/volume1: /dev/md2 2 1 sizes\n"
              "/volume2: /dev/md3 1 2 sizes\n"
              "count 0\n")
        << r.Describe();
    // Only the statfs failure for /volume9 is logged, and it is logged at error priority. Skipped
    // and duplicate lines log nothing.
    EXPECT_EQ(r.Messages(), std::vector<std::string>{"fs_info_get:112 Failed to statfs /volume9"});
    EXPECT_EQ(r.syslog.at(0).priority, LOG_USER | LOG_ERR);
}

// The filter reads only the rw/ro option of each line and the path prefix. /volumeSATA1/satashare
// passes as rw although its record's state is 2, and aufs lines are the only lines never listed.
TEST_F(CraftedMountTable, PathFilter) {
    SandboxResult r = sb.RunFn([] {
        const FSPathFilter filters[] = {
            {"/volume", FS_PATH_FILTER_RW},
            {"/volume", FS_PATH_FILTER_RO},
            {"/volumeUSB", FS_PATH_FILTER_RW | FS_PATH_FILTER_RO},
            {nullptr, FS_PATH_FILTER_RO},
        };
        for (const FSPathFilter &f : filters) {
            printf("%s\n", Enum(&f).c_str());
        }
        // With no prefix and no flags, every table line except the two aufs lines is listed,
        // duplicates included: 14 of 16. A null filter gives the same list.
        FSPathFilter all = {nullptr, 0};
        printf("%s\n%s\n", Enum(&all).c_str(), Enum(nullptr).c_str());
        // A null output list returns -1. It is the only call here that logs, and it logs at debug
        // priority.
        printf("%d\n", KESTFSPathEnum(&all, nullptr));
        return 0;
    });
    std::string every =
        "0: /volume1 /volumeUSB1/usbshare /volume2 /run/user/1024/gvfs /volumeSATA1/satashare "
        "/volumeGluster /volume3 /volumeUSB2/usbshare /volume4 /volume5 /volume5 /.sandbox/proc "
        "/.sandbox/proc /volume9\n";
    EXPECT_EQ(r.out,
              "0: /volume1 /volumeUSB1/usbshare /volumeSATA1/satashare /volumeGluster /volume3 "
              "/volumeUSB2/usbshare /volume4 /volume5 /volume9\n"
              "0: /volume2 /volume5\n"
              "0: /volumeUSB1/usbshare /volumeUSB2/usbshare\n"
              "0: /volume2 /volume5\n" +
                  every + every + "-1\n")
        << r.Describe();
    ASSERT_EQ(r.syslog.size(), 1u) << r.Describe();
    EXPECT_EQ(r.syslog[0].message, "fs_path_enum:19 bad parameter");
    EXPECT_EQ(r.syslog[0].priority, LOG_USER | LOG_DEBUG);
}

// After /proc/mounts is unlinked, every reader fails. Out-pointers are preset to non-null values
// to show which calls reset them: FSInfoGetAll sets its array to null, while FSInfoGet leaves info
// as it was.
TEST_F(CraftedMountTable, UnreadableTableAndBadArguments) {
    SandboxResult r = sb.RunFn([] {
        if (unlink("/proc/mounts") != 0) {
            return 1;
        }
        FS_INFO **rg = reinterpret_cast<FS_INFO **>(1);
        StrList *list = ListOf({"/volume1"});
        int rc = FSInfoGetAll(list, &rg);
        printf("all %d %s\n", rc, rg ? "array" : "null");
        FS_INFO *info = reinterpret_cast<FS_INFO *>(1);
        rc = FSInfoGet("/volume1", &info);
        printf("get %d %s\n", rc, info ? "untouched" : "null");
        printf("enum %s\n", Enum(nullptr).c_str());
        // Preset again, so the output shows that a null list also sets the array to null before -1
        // is returned.
        rg = reinterpret_cast<FS_INFO **>(1);
        int noList = FSInfoGetAll(nullptr, &rg);
        int noOut = FSInfoGetAll(list, nullptr);
        int noPath = FSInfoGet(nullptr, &info);
        printf("bad %d %s %d %d\n", noList, rg ? "array" : "null", noOut, noPath);
        VLIBCListFree(list);
        return 0;
    });
    EXPECT_EQ(r.out, "all -1 null\nget -1 untouched\nenum -1:\nbad -1 null -1 -1\n")
        << r.Describe();
    EXPECT_EQ(r.Messages(),
              (std::vector<std::string>{
                  "fs_info_get:37 Failed to open /proc/mounts, errno=No such file or directory",
                  "fs_info_get:37 Failed to open /proc/mounts, errno=No such file or directory",
                  "fs_info_get:186 FSInfoGetAll(): rgpFSInfo is NULL",
                  "fs_path_enum:24 Failed to open /proc/mounts, errno=No such file or directory",
                  "fs_info_get:30 null input found in FSInfoGetAll()",
                  "fs_info_get:30 null input found in FSInfoGetAll()",
                  "fs_info_get:176 bad parameter",
              }));
}

// ---------------------------------------------------------------- KESTFSMkdirP

struct MkdirCase {
    const char *name;
    // A relative path, joined to /tmp/t in the sandbox.
    const char *path;  // below /tmp/t, which holds a/file and a/dir
    // When non-zero, a file that stands where a directory is needed gives way to a directory, so
    // the call succeeds.
    int force;
    int rc;
    // The code and place that LastErr must hold after the call; 0 when nothing is recorded.
    int code;
    int line;
    // errno expected after a failure; compared only when rc is non-zero.
    int err;
    int pos;  // offset of the error position in the path
};

// gtest prints the case by its name in failure messages.
void PrintTo(const MkdirCase &c, std::ostream *os) {
    *os << c.name;
}

// For "/tmp/t/a/file/c" without force, the call stops at "file": pos 13 is the length of
// "/tmp/t/a/file", and errno is ENOTDIR. On success pos ends at the path's end, for example 12 for
// "/tmp/t/x/y/z", but a trailing slash stops it at that slash (10), and "/" gives 0. The read-only
// case fails at the 15-byte first missing component with EROFS.
const MkdirCase kMkdirCases[] = {
    {"CreatesEveryMissingDirectory", "/tmp/t/x/y/z", 0, 0, 0, 0, 0, 12},
    {"TrailingSlashEndsAtIt", "/tmp/t/x/y/", 0, 0, 0, 0, 0, 10},
    {"DoubleSlashesAreHarmless", "/tmp//t//x//y", 0, 0, 0, 0, 0, 13},
    {"ExistingPath", "/tmp/t/a/dir", 0, 0, 0, 0, 0, 12},
    {"RootAlone", "/", 0, 0, 0, 0, 0, 0},
    {"InnerFileWithoutForce", "/tmp/t/a/file/c", 0, -1, 0xa100, 76, ENOTDIR, 13},
    {"LastFileWithoutForce", "/tmp/t/a/file", 0, -1, 0x0800, 73, EEXIST, 13},
    {"LastFileWithTrailingSlash", "/tmp/t/a/file/", 0, -1, 0x0800, 73, EEXIST, 13},
    {"InnerFileWithForce", "/tmp/t/a/file/c", 1, 0, 0, 0, 0, 15},
    {"LastFileWithForce", "/tmp/t/a/file", 1, 0, 0, 0, 0, 13},
    {"ReadOnlyFileSystem", "/usr/tova-mkdir/x", 0, -1, 0x3c00, 95, EROFS, 15},
};

class MkdirP : public testing::TestWithParam<MkdirCase> {};

// The umask is 077, yet the created directory must have exactly 0755, and the umask printed after
// the call must still be 77. On failure, "ok" comes from rc alone.
TEST_P(MkdirP, CreatesOrStopsAtTheFailedComponent) {
    const MkdirCase &c = GetParam();
    Sandbox sb;
    sb.Write("/tmp/t/a/file", "f");
    sb.Mkdir("/tmp/t/a/dir");
    SandboxResult r = sb.RunFn([&] {
        umask(077);
        ResetErr();
        const char *pos = nullptr;
        // Cleared so that a stale errno cannot pass for one set by the call.
        errno = 0;
        int rc = KESTFSMkdirP(c.path, &pos, c.force, -1, -1, 0755);
        int err = errno;
        struct stat st;
        bool made = stat(c.path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755;
        ErrRecord e = LastErr();
        printf("%d %d %d %d %ld %s %o\n", rc, e.code, e.line, rc ? err : 0,
               pos ? static_cast<long>(pos - c.path) : -1, made || rc ? "ok" : "not-made",
               umask(0));
        return 0;
    });
    char want[128];
    snprintf(want, sizeof(want), "%d %d %d %d %d ok 77\n", c.rc, c.code, c.line, c.err, c.pos);
    EXPECT_EQ(r.out, want) << r.Describe();
    // Neither success nor failure here writes to the system log.
    EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
}

// CaseName names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Paths, MkdirP, testing::ValuesIn(kMkdirCases), CaseName());

// /tmp/own is given to 1025:1025 before the sandbox runs, and it must keep that owner and its 755
// mode. The call for a/b re-owns both a and a/b as 1024:0 with 0750. A mode of -1 gives 0777 less
// the 022 umask, that is 755. A gid alone gives 0:100.
TEST(MkdirPOwnerAndMode, OnlyCreatedDirectoriesAreReowned) {
    Sandbox sb;
    sb.Mkdir("/tmp/own");
    ASSERT_EQ(chown(sb.Path("/tmp/own").c_str(), 1025, 1025), 0);
    SandboxResult r = sb.RunFn([] {
        umask(022);
        auto show = [](const char *p) {
            struct stat st;
            if (stat(p, &st) != 0) {
                return std::string("missing");
            }
            char b[64];
            snprintf(b, sizeof(b), "%u:%u %o", st.st_uid, st.st_gid, st.st_mode & 07777);
            return std::string(b);
        };
        // uid given, gid not: the caller's effective group.
        int a = KESTFSMkdirP("/tmp/own/a/b", nullptr, 0, 1024, -1, 0750);
        // Neither: not re-owned; no mode: 0777 under the umask.
        int b = KESTFSMkdirP("/tmp/own/c", nullptr, 0, -1, -1, -1);
        // gid given, uid not.
        int c = KESTFSMkdirP("/tmp/own/d", nullptr, 0, -1, 100, 0700);
        printf("%d %d %d|%s|%s|%s|%s|%s|%o\n", a, b, c, show("/tmp/own").c_str(),
               show("/tmp/own/a").c_str(), show("/tmp/own/a/b").c_str(), show("/tmp/own/c").c_str(),
               show("/tmp/own/d").c_str(), umask(0));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0|1025:1025 755|1024:0 750|1024:0 750|0:0 755|0:100 700|22\n")
        << r.Describe();
}

// A relative path resolves against the working directory. A null path and an empty path both fail
// with code 3328 (0x0d00, the code the list refusals also record) and leave pos null.
TEST(MkdirPOwnerAndMode, RelativePathAndBadArguments) {
    Sandbox sb;
    sb.Mkdir("/tmp/rel");
    SandboxResult r = sb.RunFn([] {
        if (chdir("/tmp/rel") != 0) {
            return 1;
        }
        struct stat st;
        int rc = KESTFSMkdirP("a/b", nullptr, 0, -1, -1, -1);
        printf("%d %d\n", rc, stat("/tmp/rel/a/b", &st) == 0 && S_ISDIR(st.st_mode));
        const char *pos = nullptr;
        ResetErr();
        rc = KESTFSMkdirP(nullptr, &pos, 0, -1, -1, -1);
        printf("%d %d %d %s\n", rc, LastErr().code, LastErr().line, pos ? "pos" : "no-pos");
        ResetErr();
        rc = KESTFSMkdirP("", &pos, 0, -1, -1, 0755);
        printf("%d %d %d\n", rc, LastErr().code, LastErr().line);
        return 0;
    });
    EXPECT_EQ(r.out, "0 1\n-1 3328 24 no-pos\n-1 3328 24\n") << r.Describe();
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{
                                "fs_mkdir_p:24 Invaild Argument (((void *)0) != szPath)=[0]\n",
                                "fs_mkdir_p:24 Invaild Argument (0 != *szPath)=[0]\n"}));
}

}  // namespace
