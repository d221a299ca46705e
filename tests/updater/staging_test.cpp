// Staging of the new root file system on a real volume: the choice between
// decompressing and moving, the watch of the decompression with its
// progress, the checksum line that the library's own verifier checks, the
// companions, what a failed stage leaves, and the removal of staged files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "package_builder.h"
#include "progress_seam.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_stages.h"
#include "updater_support.h"
#include "updater_version.h"

namespace {

constexpr const char kOnVolume[] = "/volume1/upd@te";
constexpr const char kOffVolume[] = "/pkg/upd@te";

// The bytes "xz -cd" gives for a host file.
std::string Decompressed(const std::string &path) {
    std::string out;
    EXPECT_EQ(SandboxHostRun({"xz", "-cd", path}, &out), 0);
    return out;
}

// "crc size name" as the checksum program prints it for a host file.
std::string CksumFields(const std::string &dir, const std::string &name) {
    std::string out;
    std::string cmd = "cd '" + dir + "' && cksum '" + name + "'";
    EXPECT_EQ(SandboxHostRun({"sh", "-c", cmd}, &out), 0);
    return out.substr(0, out.find('\n'));
}

// The first three fields of a data line.
std::string FirstFields(const std::string &line) {
    std::smatch m;
    std::regex_search(line, m, std::regex(R"(^(\S+ \S+ \S+) -?\d+ \d+\n$)"));
    return m.empty() ? "<bad line: " + line + ">" : std::string(m[1]);
}

// What an earlier run staged on the volume, before this run's stage.
const Files kEarlierStage = {{"KestUpgrade.tar", "earlier tar\n"},
                             {"KestUpgrade.tar.gz", "earlier tar.gz\n"},
                             {"checksum.kest", "earlier line\n"}};

// Lays kEarlierStage out in the run (the volume is mounted there).
void StageOfAnEarlierRun() {
    for (const auto &[name, content] : kEarlierStage) {
        SandboxWriteFile("/volume1/" + name, content);
    }
}

// The stage in the child, with the package's own sizes: prints its result,
// the progress trail and the verdict of the checksum verifier on the volume.
int StageInChild(const char *patchDir, int blNoSpaceTest, bool copyToVolume = false) {
    if (copyToVolume && system("cp -a /pkg/upd@te /volume1/") != 0) {
        return 90;
    }
    Settings(patchDir);
    PatchVersionInfo info = {};
    int err = 0;
    if (UPDTGetPatchInfo(gPatchDir, &info, &err) != 0) {
        return 91;
    }
    int rc = UPDTStageUpgradeFiles(&info, blNoSpaceTest);
    printf("rc=%d\ntrail=%s\n", rc, ProgressTrail().c_str());
    if (access("/volume1/checksum.kest", F_OK) == 0) {
        printf("verify=%d\n", KESTChecksumVerify("/volume1"));
    }
    return 0;
}

// Cases print as their names.
template <class Case>
requires requires(const Case &c) {
    c.name;
}
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

bool TrailMatches(const std::string &out, const std::string &trailPattern) {
    return std::regex_search(out, std::regex("(^|\n)trail=" + trailPattern + "\n"));
}

class Staging : public testing::Test {
  protected:
    Staging() { sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/"); }

    // The package at "/pkg/upd@te", off the volume; a case copies it onto
    // the volume in its run when the volume is an image.
    void Package(const PackageSpec &spec) {
        MakeSmallPackage(host, pkg, spec);
        sb.CopyTree(pkg, kOffVolume);
    }
    // A stand-in placed over a program for the case.
    void StandIn(const std::string &name, const std::string &script, const std::string &inside) {
        sb.Bind(host.Write(name, "#!/bin/sh\n" + script, 0755), inside);
    }
    Files Volume() { return ReadFiles(volume = sb.DumpDevice("md2")); }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }
    // The package's top-level files as the package builder made them.
    Files PackageFiles() { return ReadFiles(pkg); }

    TestDir host;
    std::string pkg = host / "pkg";
    std::string volume;  // the last volume read back
    Sandbox sb;
};

TEST_F(Staging, DecompressesWhereThereIsRoomAndMovesTheCompanions) {
    PackageSpec spec;
    spec.packages = {{"A.spk", "first add-on\n"}, {"B.spk", "second add-on\n"}};
    Package(spec);
    sb.VolumeImage(64);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOnVolume, 0, true); });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(TrailMatches(r.out, "(C:\\d+ )*C:70 ")) << r.out;

    Files got = Volume();
    ASSERT_EQ(got.count("checksum.kest"), 1u) << Summary(got);
    EXPECT_EQ(FirstFields(got["checksum.kest"]), CksumFields(volume, "KestUpgrade.tar"));
    got.erase("checksum.kest");
    EXPECT_FILES(got, (Files{{"KestUpgrade.tar", Decompressed(pkg + "/hda1.tgz")},
                             {"KestUpgradeIndexdb.txz", PkgFile("indexdb.txz")},
                             {"KestUpgradeKesthdpackImg.txz", PkgFile("kesthdpack_img.txz")}}));
    EXPECT_FILES(ReadFiles(volume + "/KestUpgradePackages"),
                 (Files{{"A.spk", "first add-on\n"}, {"B.spk", "second add-on\n"}}));
    // The archive stays in the package; the companions left it.
    Files left = ReadFiles(volume + "/upd@te");
    EXPECT_EQ(left["hda1.tgz"], PkgFile("hda1.tgz"));
    EXPECT_EQ(left.count("indexdb.txz") + left.count("kesthdpack_img.txz"), 0u);
    std::vector<std::string> names = DirEntries(volume + "/upd@te");
    EXPECT_EQ(std::count(names.begin(), names.end(), "packages"), 0);
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{"Decompress hda1.tgz to KestUpgrade.tar",
                                        "checksum of /volume1/KestUpgrade.tar is written"}));
}

TEST_F(Staging, MovesTheArchiveWhenTheSizesDoNotFit) {
    PackageSpec spec;
    spec.version.extractsize = 1LL << 30;  // a TB
    spec.version.packageextractsize = 1;
    spec.version.indexdbextractsize = 1;
    spec.version.kesthdpackimgextractsize = 1;
    Package(spec);
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOnVolume, 0, true); });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(TrailMatches(r.out, "C:70 ")) << r.out;

    Files got = Volume();
    EXPECT_EQ(got["KestUpgrade.tar.gz"], PkgFile("hda1.tgz"));
    EXPECT_EQ(got.count("KestUpgrade.tar"), 0u);
    EXPECT_EQ(FirstFields(got["checksum.kest"]), CksumFields(volume, "KestUpgrade.tar.gz"));
    EXPECT_EQ(ReadFiles(volume + "/upd@te").count("hda1.tgz"), 0u);
    std::vector<std::string> logged = SourceLines(r, "updater");
    ASSERT_EQ(logged.size(), 3u) << r.Describe();
    EXPECT_TRUE(
        std::regex_match(logged[0], std::regex(R"(Require 1073752067 KB > free space \d+ KB)")))
        << logged[0];
    EXPECT_EQ(logged[1], "Move hda1.tgz to KestUpgrade.tar.gz");
    EXPECT_EQ(logged[2], "checksum of /volume1/KestUpgrade.tar.gz is written");
}

// The free space of the volume against the package's sizes, moved in its
// VERSION: the archive is decompressed only where the room exceeds the
// sizes and the margin.
struct BoundaryCase {
    const char *name;
    long long below;  // KB of free space beyond the three other sizes
    const char *staged;
};

class StagingBoundary : public Staging, public testing::WithParamInterface<BoundaryCase> {};

TEST_P(StagingBoundary, FreeSpaceAgainstTheSizes) {
    Package({});
    sb.VolumeImage(32);
    const long long below = GetParam().below;
    SandboxResult r = sb.RunFn([below] {
        struct statfs st;
        if (statfs("/volume1", &st) != 0) {
            return 92;
        }
        long long avail = static_cast<long long>((st.f_bavail * st.f_bsize) >> 10);
        PackageVersion v;
        v.packageextractsize = v.indexdbextractsize = v.kesthdpackimgextractsize = 1;
        v.extractsize = avail - below - 3;
        SandboxWriteFile(std::string(kOffVolume) + "/VERSION", PackageVersionText(v));
        return StageInChild(kOffVolume, 0);
    });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    Files got = Volume();
    EXPECT_EQ(got.count(GetParam().staged), 1u) << Summary(got);
    EXPECT_EQ(got.count("KestUpgrade.tar") + got.count("KestUpgrade.tar.gz"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingBoundary,
    testing::Values(BoundaryCase{"FreeIsNeedPlus10239", 10239, "KestUpgrade.tar.gz"},
                    BoundaryCase{"FreeIsNeedPlus10240", 10240, "KestUpgrade.tar"}),
    CaseName());

// What the package's sizes and -x make of the choice (the volume has room
// for the archive whatever the sizes say).
struct ChoiceCase {
    const char *name;
    long long extract, packages, indexdb, hdpack;
    int noSpaceTest;
    int decompress;
    const char *log;  // the one line, or ""
};

class StagingChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(StagingChoice, SizesAndOption) {
    const ChoiceCase &c = GetParam();
    Sandbox sb;
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([&c] {
        snprintf(gVolume, sizeof(gVolume), "%s", "/volume1");
        PatchVersionInfo info = {};
        info.extractsize = c.extract;
        info.packageextractsize = c.packages;
        info.indexdbextractsize = c.indexdb;
        info.kesthdpackimgextractsize = c.hdpack;
        return UPDTStageChooseDecompress(&info, c.noSpaceTest);
    });
    EXPECT_EQ(r.ExitCode(), c.decompress) << r.Describe();
    std::vector<std::string> want;
    if (*c.log != '\0') {
        want.push_back(c.log);
    }
    std::vector<std::string> logged = SourceLines(r, "updater");
    if (!logged.empty() && logged[0].rfind("Require", 0) == 0) {
        logged[0] = std::regex_replace(logged[0], std::regex("free space \\d+"), "free space F");
    }
    EXPECT_EQ(logged, want);
}

constexpr long long kHuge = 1LL << 40;
INSTANTIATE_TEST_SUITE_P(
    Cases, StagingChoice,
    testing::Values(ChoiceCase{"Fits", 1000, 1, 1, 1, 0, 1, ""},
                    ChoiceCase{"NoSizes", 0, 0, 0, 0, 0, 0, "Bad parameters 0"},
                    ChoiceCase{"NegativeSum", -5000, 1, 1, 1, 0, 0, "Bad parameters -4997"},
                    ChoiceCase{"TooLarge", kHuge, 0, 0, 0, 0, 0,
                               "Require 1099511638016 KB > free space F KB"},
                    // Sizes whose sum would overflow are too large, not negative.
                    ChoiceCase{"SumOverflows", INT64_MAX, INT64_MAX, 0, 0, 0, 0,
                               "Require 9223372036854786047 KB > free space F KB"},
                    ChoiceCase{"NoSpaceTestWithHugeSizes", kHuge, kHuge, 0, 0, 1, 1, ""},
                    ChoiceCase{"NoSpaceTestWithoutSizes", 0, 0, 0, 0, 1, 1, ""}),
    CaseName());

TEST(StagingProgress, SeventyPercentOfTheShareWritten) {
    struct {
        int64_t bytes, extractKB;
        int value;
    } cases[] = {
        {512000, 1000, 35},        // 500 KB of 1000
        {0, 1000, 0},              // nothing written yet
        {1023, 1, 0},              // below one KB
        {1000 * 1024, 1000, 70},   // all of it
        {2000 * 1024, 1000, 140},  // more than announced (the file caps it at 100)
        {512000, 0, 0},            // no size announced
        {512000, -7, 0},           // a negative size
        {1LL << 40, 1, 0},         // the share cut to 32 bits: 2^30 * 100 is 25 * 2^32
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDTStageProgress(c.bytes, c.extractKB), c.value)
            << c.bytes << " " << c.extractKB;
    }
}

TEST_F(Staging, NoSpaceTestDecompressesWithoutSizesAndReportsNoShare) {
    PackageSpec spec;
    spec.version.extractsize = 0;
    spec.version.packageextractsize = kHuge;
    spec.rootFillerBytes = 3 << 20;
    Package(spec);
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOnVolume, 1, true); });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(TrailMatches(r.out, "(C:0 )*C:70 ")) << r.out;
    EXPECT_EQ(Volume()["KestUpgrade.tar"], Decompressed(pkg + "/hda1.tgz"));
}

TEST_F(Staging, ProgressWhileASlowWriterDecompresses) {
    // 500 KB at once, then a pause of three seconds, then the rest.
    StandIn("xz", "head -c 512000 /dev/zero\nsleep 3\nhead -c 1000 /dev/zero\n", "/usr/bin/xz");
    PackageSpec spec;
    spec.version.extractsize = 1000;
    Package(spec);
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOnVolume, 0, true); });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(TrailMatches(r.out, "(C:0 )*(C:35 )+C:70 ")) << r.out;
    EXPECT_EQ(Volume()["KestUpgrade.tar"].size(), 513000u);
}

TEST_F(Staging, WithoutARootArchiveOnlyTheCompanionsMove) {
    PackageSpec spec;
    spec.leaveOut = {"hda1.tgz"};
    Package(spec);
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOnVolume, 0, true); });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(TrailMatches(r.out, "C:70 ")) << r.out;
    Files got = Volume();
    EXPECT_EQ(
        got.count("checksum.kest") + got.count("KestUpgrade.tar") + got.count("KestUpgrade.tar.gz"),
        0u)
        << Summary(got);
    EXPECT_EQ(got.count("KestUpgradeIndexdb.txz"), 1u);
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
}

// A second update before the reboot: its stage takes the place of the
// earlier one whole, whichever form the earlier archive had, and its add-ons
// are not put inside the earlier add-on directory.
TEST_F(Staging, ReplacesWhatAnEarlierRunStaged) {
    PackageSpec spec;
    spec.packages = {{"A.spk", "first add-on\n"}};
    Package(spec);
    sb.VolumeImage(64);
    SandboxResult r = sb.RunFn([] {
        StageOfAnEarlierRun();
        SandboxWriteFile("/volume1/KestUpgradePackages/Old.spk", "earlier add-on\n");
        SandboxWriteFile("/volume1/KestUpgradeIndexdb.txz", "earlier index\n");
        return StageInChild(kOnVolume, 0, true);
    });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    Files got = Volume();
    EXPECT_EQ(FirstFields(got["checksum.kest"]), CksumFields(volume, "KestUpgrade.tar"));
    got.erase("checksum.kest");
    EXPECT_FILES(got, (Files{{"KestUpgrade.tar", Decompressed(pkg + "/hda1.tgz")},
                             {"KestUpgradeIndexdb.txz", PkgFile("indexdb.txz")},
                             {"KestUpgradeKesthdpackImg.txz", PkgFile("kesthdpack_img.txz")}}));
    EXPECT_EQ(DirEntries(volume + "/KestUpgradePackages"), std::vector<std::string>{"A.spk"});
}

TEST_F(Staging, AFailedCompanionMoveFailsTheStage) {
    // mv refuses the add-on directory: a staged set is one update, whole, or
    // none. What the stage staged goes, what an earlier run staged under a
    // companion's name comes back, and the package stays whole.
    StandIn("mv",
            "case \"$2\" in */packages) exit 1;; esac\n"
            "/bin/cp -a \"$2\" \"$3\" && /bin/rm -rf \"$2\"\n",
            "/bin/mv");
    Package({});
    const Files package = ReadTree(sb.Path("/pkg/upd@te"));
    sb.Write("/volume1/KestUpgradePackages", "an earlier run's\n");
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 0); });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/volume1")), (std::vector<std::string>{"KestUpgradePackages"}));
    EXPECT_EQ(sb.Read("/volume1/KestUpgradePackages"), "an earlier run's\n");
    EXPECT_TREE(ReadTree(sb.Path("/pkg/upd@te")), package);
    EXPECT_TRUE(
        InOrder(SourceLines(r, "updater"), {"mv packages to /volume1/KestUpgradePackages fail.",
                                            "Fail to move/extract hda1 and packages!!"}))
        << r.Describe();
}

// A decompression that does not finish: the stage fails, removes the
// archive it was writing and leaves the package whole, and what an earlier
// run staged as it was.
struct DecompressionFailure {
    const char *name;
    const char *xz;  // the stand-in's script; "" the real one
    bool ignoreChildren;
    const char *log;  // the line before the stage's last one
};

class StagingFailure : public Staging, public testing::WithParamInterface<DecompressionFailure> {};

TEST_P(StagingFailure, LeavesThePackageWhole) {
    const DecompressionFailure &c = GetParam();
    if (*c.xz != '\0') {
        StandIn("xz", c.xz, "/usr/bin/xz");
    }
    Package({});
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([&c] {
        if (system("cp -a /pkg/upd@te /volume1/") != 0) {
            return 90;
        }
        StageOfAnEarlierRun();
        if (c.ignoreChildren) {
            signal(SIGCHLD, SIG_IGN);
        }
        return StageInChild(kOnVolume, 1);
    });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(TrailMatches(r.out, "(C:\\d+ )*")) << r.out;
    EXPECT_EQ(r.out.find("C:70"), std::string::npos) << r.out;
    EXPECT_FILES(Volume(), kEarlierStage);
    EXPECT_FILES(ReadFiles(volume + "/upd@te"), PackageFiles());
    std::vector<std::string> logged = SourceLines(r, "updater");
    ASSERT_GE(logged.size(), 3u) << r.Describe();
    EXPECT_EQ(logged.front(), "Decompress hda1.tgz to KestUpgrade.tar");
    EXPECT_EQ(logged[logged.size() - 2], c.log);
    EXPECT_EQ(logged.back(), "Fail to move/extract hda1 and packages!!");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingFailure,
    testing::Values(
        DecompressionFailure{"XzFails", "head -c 3000 /dev/zero\nexit 1\n", false,
                             "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
                             "/volume1/KestUpgrade.tar) fail."},
        DecompressionFailure{"XzKilled", "head -c 3000 /dev/zero\nkill -KILL $$\n", false,
                             "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > "
                             "/volume1/KestUpgrade.tar) fail."},
        // The stage's own child, two generations up (system() runs the
        // shell, which runs xz).
        DecompressionFailure{"ChildKilled",
                             "head -c 3000 /dev/zero\n"
                             "kill -KILL $(cut -d' ' -f4 /proc/$PPID/stat)\nsleep 1\n",
                             false, "the decompression was ended by signal 9"},
        DecompressionFailure{"WaitFails", "", true,
                             "failed to wait for the decompression [No child processes]"}),
    CaseName());

TEST_F(Staging, AMovedArchiveGoesBackWhenItsChecksumCannotBeWritten) {
    StandIn("cksum", "exit 1\n", "/usr/bin/cksum");
    PackageSpec spec;
    spec.version.extractsize = kHuge;
    Package(spec);
    sb.VolumeImage(32);
    SandboxResult r = sb.RunFn([] {
        StageOfAnEarlierRun();
        return StageInChild(kOnVolume, 0, true);
    });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Volume(), kEarlierStage);
    EXPECT_FILES(ReadFiles(volume + "/upd@te"), PackageFiles());
    std::vector<std::string> logged = SourceLines(r, "updater");
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[logged.size() - 2],
              "Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1");
    EXPECT_EQ(logged.back(), "Fail to move/extract hda1 and packages!!");
}

TEST_F(Staging, AFailedMoveFailsTheStage) {
    PackageSpec spec;
    spec.version.extractsize = kHuge;
    Package(spec);
    sb.Tmpfs("/volume1", 1024, true);
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 0); });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(ReadFiles(sb.Path(kOffVolume)), PackageFiles());
    std::vector<std::string> logged = SourceLines(r, "updater");
    ASSERT_GE(logged.size(), 2u);
    // Between two file systems the move is a copy first, into a folder of
    // root's own beside the target, which the read-only volume refuses.
    EXPECT_EQ(logged[logged.size() - 2],
              "fail to copy /pkg/upd@te/hda1.tgz to /volume1/KestUpgrade.tar.gz [Read-only file "
              "system]");
}

// ---------------------------------------------------------------- a share

// The stage onto a share that a user writes ("-v /volumeUSB1/usbshare"),
// over what an earlier update staged there: while it works, the user
// plants a link to a file of root's own at a name the stage is about to
// write, taking away what stood there. Nothing is written through the
// link: the file it names stays as it was, and the stage makes its own.
struct PlantedLink {
    const char *name;
    const char *at;  // the staged name the link is planted at
    // When: at the first read of the package's archive (the decompression
    // has begun), else once the stage has set the earlier archive aside
    // (when it looks for the earlier one of the other form).
    bool whileDecompressing;
};

class StagingOntoAShare : public Staging, public testing::WithParamInterface<PlantedLink> {};

constexpr uid_t kShareUser = 1000;
constexpr char kShare[] = "/volumeUSB1/usbshare";

// Plants the link at the share's path as the share's user would, what
// stood there moved aside to aside: true when planted. Only this thread
// takes the user's file-system identity, and nothing is allocated: the
// stage may be held at its fork, holding the allocator's locks.
bool PlantLink(const char *path, const char *aside) {
    syscall(SYS_setfsgid, kShareUser);
    syscall(SYS_setfsuid, kShareUser);
    (void)!rename(path, aside);
    const bool planted = symlink("/etc/victim", path) == 0;
    syscall(SYS_setfsuid, 0);
    syscall(SYS_setfsgid, 0);
    return planted;
}

TEST_P(StagingOntoAShare, WritesNothingThroughALinkPlantedThere) {
    const PlantedLink &c = GetParam();
    Package({});
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / "usbshare"});
    for (const auto &[name, content] : kEarlierStage) {
        seed.Write("usbshare/" + name, content);
    }
    SandboxHostRun({"chown", "1000:1000", seed / "usbshare"});
    sb.VolumeImage(64, "/volumeUSB1", "md4", seed.Path());
    sb.Write("/etc/victim", "root's own\n", 0600);
    SandboxResult r = sb.RunFn([&c] {
        Settings(kOffVolume, kShare);
        PatchVersionInfo info = {};
        int err = 0;
        if (UPDTGetPatchInfo(gPatchDir, &info, &err) != 0) {
            return 91;
        }
        bool planted = false;
        int rc = -1;
        const std::string path = std::string(kShare) + "/" + c.at;
        const std::string aside = path + ".mine";
        if (c.whileDecompressing) {
            FirstReadHold hold(std::string(kOffVolume) + "/hda1.tgz",
                               [&] { planted = PlantLink(path.c_str(), aside.c_str()); });
            if (!hold.Ok()) {
                return 92;
            }
            rc = UPDTStageUpgradeFiles(&info, 1);
        } else {
            // The second look at it: the first is the stage's note of what
            // stood staged before it.
            const std::string other = std::string(kShare) + "/" + StagedRootTarGz;
            int looks = 0;
            SyscallWatch watch(
                {SYS_newfstatat, SYS_statx, SYS_lstat}, [&](const seccomp_data &call) {
                    const auto arg = call.nr == SYS_lstat ? call.args[0] : call.args[1];
                    if (strcmp(reinterpret_cast<const char *>(arg), other.c_str()) == 0 &&
                        ++looks == 2) {
                        planted = PlantLink(path.c_str(), aside.c_str());
                    }
                    return 0;
                });
            if (!watch.Ok()) {
                return 93;
            }
            rc = UPDTStageUpgradeFiles(&info, 1);
        }
        printf("rc=%d planted=%d\n", rc, planted ? 1 : 0);
        if (rc == 0) {
            printf("verify=%d\n", KESTChecksumVerify(kShare));
        }
        return 0;
    });
    ASSERT_NE(r.out.find("planted=1"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("rc=0 "), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.Describe();
    const std::string victim = sb.Read("/etc/victim");
    EXPECT_TRUE(victim == "root's own\n") << victim.size() << " bytes: " << victim.substr(0, 48);
    const std::string share = sb.DumpDevice("md4") + "/usbshare";
    struct stat st = {};
    ASSERT_EQ(lstat((share + "/" + c.at).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    Files staged = ReadFiles(share);
    EXPECT_EQ(staged[StagedRootTar], Decompressed(pkg + "/hda1.tgz"));
    EXPECT_EQ(staged.count("KestUpgrade.tar.prev") + staged.count("checksum.kest.prev"), 0u)
        << Summary(staged);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingOntoAShare,
                         testing::Values(
                             // The line is written once the archive is whole: a link planted
                             // meanwhile is removed, and the line made afresh.
                             PlantedLink{"TheLineWhileTheArchiveIsMade", "checksum.kest", true},
                             // The archive's name, once the earlier archive is set aside: the
                             // decompression writes to a file the stage made afresh there.
                             PlantedLink{"TheArchiveOnceTheEarlierOneIsSetAside", "KestUpgrade.tar",
                                         false}),
                         CaseName());

// ---------------------------------------------------------------- checksum writer

class StagedChecksum : public testing::Test {
  protected:
    StagedChecksum() {
        sb.Write("/volume1/KestUpgrade.tar", SandboxBytes(70000, 3));
        sb.Write("/volume1/checksum.kest", "1 1 a 1 1\n2 2 b 2 2\n");
    }
    void StandIn(const std::string &script) {
        sb.Bind(host.Write("cksum", "#!/bin/sh\n" + script, 0755), "/usr/bin/cksum");
    }
    // The writer from "/tmp": its result and the directory it ends in.
    SandboxResult Write(const char *path = "/volume1/KestUpgrade.tar") {
        return sb.RunFn([path] {
            if (chdir("/tmp") != 0) {
                return 90;
            }
            int rc = UPDTWriteStagedChecksum(path);
            char cwd[256] = {};
            printf("%d %s\n", rc, getcwd(cwd, sizeof(cwd)));
            return 0;
        });
    }
    TestDir host;
    Sandbox sb;
};

TEST_F(StagedChecksum, OneLineThatTheVerifierAccepts) {
    SandboxResult r = Write();
    EXPECT_EQ(r.out, "1 /tmp\n") << r.Describe();
    std::string line = sb.Read("/volume1/checksum.kest");
    EXPECT_EQ(FirstFields(line), CksumFields(sb.Path("/volume1"), "KestUpgrade.tar"));
    SandboxResult v = sb.RunFn([] { return KESTChecksumVerify("/volume1") == 0 ? 0 : 1; });
    EXPECT_EQ(v.ExitCode(), 0) << line;
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{"checksum of /volume1/KestUpgrade.tar is written"});
}

struct WriterFailure {
    const char *name;
    const char *cksum;  // the stand-in's script; "" the appliance's
    const char *path;
    const char *log;
};

class StagedChecksumFailure : public StagedChecksum,
                              public testing::WithParamInterface<WriterFailure> {};

TEST_P(StagedChecksumFailure, WritesNothingAndReturnsToItsDirectory) {
    if (*GetParam().cksum != '\0') {
        StandIn(GetParam().cksum);
    }
    SandboxResult r = Write(GetParam().path);
    EXPECT_EQ(r.out, "0 /tmp\n") << r.Describe();
    EXPECT_EQ(sb.Read("/volume1/checksum.kest"), "1 1 a 1 1\n2 2 b 2 2\n");
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{GetParam().log});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagedChecksumFailure,
    testing::Values(WriterFailure{"NoFile", "", "/volume1/KestUpgrade.tar.gz",
                                  "/volume1/KestUpgrade.tar.gz not exists!"},
                    WriterFailure{"NoDirectory", "", "/volume9/KestUpgrade.tar",
                                  "Failed to chdir [No such "
                                  "file or directory]"},
                    WriterFailure{"ProgramPrintsNothing", "exit 0\n", "/volume1/KestUpgrade.tar",
                                  "cksum gave no line for /volume1/KestUpgrade.tar"},
                    WriterFailure{"ProgramFails", "/.sandbox/real/cksum \"$3\"\nexit 1\n",
                                  "/volume1/KestUpgrade.tar",
                                  "cksum failed for /volume1/KestUpgrade.tar, status 256"},
                    WriterFailure{"ProgramKilled", "/.sandbox/real/cksum \"$3\"\nkill -KILL $$\n",
                                  "/volume1/KestUpgrade.tar",
                                  "cksum failed for /volume1/KestUpgrade.tar, status 9"}),
    CaseName());

TEST(StagedChecksumFullVolume, AFailedCloseFails) {
    Sandbox sb;
    sb.Tmpfs("/volume1", 64);
    SandboxResult r = sb.RunFn([] {
        // The archive, then filler up to the last byte the volume holds.
        FILE *fp = fopen("/volume1/KestUpgrade.tar", "w");
        fputs("a staged archive\n", fp);
        fclose(fp);
        fp = fopen("/volume1/filler", "w");
        char block[512] = {};
        while (fwrite(block, 1, sizeof(block), fp) == sizeof(block) && fflush(fp) == 0) {
        }
        fclose(fp);
        return UPDTWriteStagedChecksum("/volume1/KestUpgrade.tar");
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{
                  "Failed to close file /volume1/checksum.kest [No space left on device]"});
}

// ---------------------------------------------------------------- cut off

// What a stage that was cut off left: the earlier run's staged files set
// aside under ".prev" names, its own half made under the plain names. The
// next stage (and the next run) gives the earlier ones back unless its own
// verify, and never lets a set-aside file be replaced.
struct CutOffCase {
    const char *name;
    Files volume;  // on the volume, besides the earlier set's ".prev" files
    bool earlierAside;
    bool givenBack;  // else the plain names are kept, the ".prev" files dropped
};

void PrintTo(const CutOffCase &c, std::ostream *os) {
    *os << c.name;
}

// An earlier run's staged set that verifies: its archive and its line.
Files EarlierStagedSet(const TestDir &host) {
    host.Write("KestUpgrade.tar", "the tar of an earlier update\n");
    return {{"KestUpgrade.tar", "the tar of an earlier update\n"},
            {"checksum.kest", ChecksumWriterLine(host.Path(), "KestUpgrade.tar")}};
}

Files Aside(const Files &files) {
    Files aside;
    for (const auto &[name, content] : files) {
        aside[name + ".prev"] = content;
    }
    return aside;
}

const CutOffCase kCutOff[] = {
    // Cut off while decompressing: a partial archive, no line.
    {"WhileDecompressing", {{"KestUpgrade.tar", "partial"}}, true, true},
    // Cut off while moving the archive of another form, no line yet.
    {"WithAnArchiveOfTheOtherForm", {{"KestUpgrade.tar.gz", "partial"}}, true, true},
    // Cut off while writing the line: half a line.
    {"WhileWritingTheLine",
     {{"KestUpgrade.tar", "partial"}, {"checksum.kest", "1234 7 KestUpgrade.t"}},
     true,
     true},
    // Cut off while setting aside: the checksum file goes first, the archive
    // it names still stands.
    {"WhileSettingAside", {}, false, true},
    // Cut off after its own line was written, before the drop: its own
    // staged set verifies and takes the place of the earlier one.
    {"BeforeTheDrop", {}, true, false},
};

class StagingCutOff : public Staging, public testing::WithParamInterface<CutOffCase> {};

TEST_P(StagingCutOff, ResolvesWhatItLeftAside) {
    const CutOffCase &c = GetParam();
    Files earlier = EarlierStagedSet(host);
    Files laidOut = c.volume;
    Files want = earlier;
    if (std::string(c.name) == "WhileSettingAside") {
        laidOut = {{"KestUpgrade.tar", earlier["KestUpgrade.tar"]},
                   {"checksum.kest.prev", earlier["checksum.kest"]}};
    } else if (std::string(c.name) == "BeforeTheDrop") {
        host.Write("new/KestUpgrade.tar", "the tar of this update\n");
        laidOut = {{"KestUpgrade.tar", "the tar of this update\n"},
                   {"checksum.kest", ChecksumWriterLine(host / "new", "KestUpgrade.tar")}};
        want = laidOut;
    }
    if (c.earlierAside) {
        laidOut.merge(Aside(earlier));
    }
    for (const auto &[name, content] : laidOut) {
        sb.Write("/volume1/" + name, content);
    }
    // The package still has its archive: a cut-off stage moves it whole.
    Package({});
    SandboxResult r = sb.RunFn([] {
        Settings(kOffVolume);
        UPDTStageResolveInterrupted();
        return KESTChecksumVerify("/volume1") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_FILES(ReadFiles(sb.Path("/volume1")), want);
    std::vector<std::string> lines = SourceLines(r, "updater");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string(c.givenBack ? "give back" : "drop") +
                                 " /volume1/checksum.kest.prev, left by a stage that was cut off");
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingCutOff, testing::ValuesIn(kCutOff), CaseName());

// With nothing set aside, what a stage that was cut off left without any
// checksum file is half made: it goes, and takes no more of the volume.
TEST_F(Staging, AHalfMadeArchiveOfACutOffStageGoes) {
    Package({});
    sb.Write("/volume1/KestUpgrade.tar", "partial");
    sb.Write("/volume1/KestUpgradeIndexdb.txz", "an index staged before");
    SandboxResult r = sb.RunFn([] {
        Settings(kOffVolume);
        UPDTStageResolveInterrupted();
        return 0;
    });
    EXPECT_FILES(ReadFiles(sb.Path("/volume1")),
                 (Files{{"KestUpgradeIndexdb.txz", "an index staged before"}}));
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{
                  "remove /volume1/KestUpgrade.tar, left half made by a stage that was cut off"});
}

// A stage after one that was cut off and that fails in turn gives back the
// earlier run's files, not the half-made ones the cut-off stage left.
TEST_F(Staging, AFailedStageAfterACutOffOneGivesBackTheEarlierFiles) {
    StandIn("xz", "head -c 3000 /dev/zero\nexit 1\n", "/usr/bin/xz");
    Package({});
    Files earlier = EarlierStagedSet(host);
    for (const auto &[name, content] : Aside(earlier)) {
        sb.Write("/volume1/" + name, content);
    }
    sb.Write("/volume1/KestUpgrade.tar", "partial");
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 1); });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    EXPECT_FILES(ReadFiles(sb.Path("/volume1")), earlier);
}

// The archive a cut-off stage moved out of the package, before it wrote its
// line: the package has nothing to stage it again from, so the archive gets
// its line and the earlier run's files, superseded, go.
TEST_F(Staging, AnArchiveMovedByACutOffStageGetsItsLine) {
    PackageSpec spec;
    spec.version.extractsize = kHuge;
    Package(spec);
    Files earlier = EarlierStagedSet(host);
    for (const auto &[name, content] : Aside(earlier)) {
        sb.Write("/volume1/" + name, content);
    }
    sb.Write("/volume1/KestUpgrade.tar.gz", PkgFile("hda1.tgz"));
    sb.Remove(std::string(kOffVolume) + "/hda1.tgz");
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 0); });
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    Files got = ReadFiles(sb.Path("/volume1"));
    EXPECT_EQ(got["KestUpgrade.tar.gz"], PkgFile("hda1.tgz"));
    EXPECT_EQ(FirstFields(got["checksum.kest"]),
              CksumFields(sb.Path("/volume1"), "KestUpgrade.tar.gz"));
    EXPECT_EQ(got.count("KestUpgrade.tar.prev") + got.count("checksum.kest.prev"), 0u)
        << Summary(got);
    EXPECT_EQ(got.count("KestUpgradeIndexdb.txz"), 1u);
    EXPECT_EQ(got["checksum.kest"],
              Renamed(ChecksumLinesOf(pkg, "hda1.tgz"), "hda1.tgz", "KestUpgrade.tar.gz"));
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{
                  "complete /volume1/KestUpgrade.tar.gz, moved there by a stage that was cut off",
                  "drop /volume1/checksum.kest.prev, left by a stage that was cut off",
                  "drop /volume1/KestUpgrade.tar.prev, left by a stage that was cut off"}));
}

// ... but one that does not match the package's line of its archive (a move
// across file systems whose copy did not reach the device) is no staged
// system: no line is made up for it.
TEST_F(Staging, AMovedArchiveThatDoesNotMatchThePackagesLineIsNoStagedSystem) {
    PackageSpec spec;
    spec.version.extractsize = kHuge;
    Package(spec);
    std::string moved = PkgFile("hda1.tgz");
    moved[moved.size() / 2] ^= 1;
    sb.Write("/volume1/KestUpgrade.tar.gz", moved);
    sb.Remove(std::string(kOffVolume) + "/hda1.tgz");
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 0); });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(ReadFiles(sb.Path("/volume1")), (Files{{"KestUpgrade.tar.gz", moved}}));
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{
                  "complete /volume1/KestUpgrade.tar.gz, moved there by a stage that was cut off",
                  "fail to complete /volume1/KestUpgrade.tar.gz: it does not match the line of "
                  "/pkg/upd@te/hda1.tgz",
                  "/volume1 holds a staged archive that its checksum file does not verify",
                  "Fail to move/extract hda1 and packages!!"}));
}

// ... and a package (a user's folder) whose checksum file is a FIFO does
// not block the run that looks for that line: nothing is made up either.
TEST_F(Staging, APackagesChecksumFileThatIsAFifoBlocksNothing) {
    PackageSpec spec;
    spec.version.extractsize = kHuge;
    Package(spec);
    sb.Write("/volume1/KestUpgrade.tar.gz", PkgFile("hda1.tgz"));
    sb.Remove(std::string(kOffVolume) + "/hda1.tgz");
    sb.Remove(std::string(kOffVolume) + "/checksum.kest");
    ASSERT_EQ(mkfifo(sb.Path(std::string(kOffVolume) + "/checksum.kest").c_str(), 0644), 0);
    SandboxResult r = sb.RunFn(
        [] {
            Settings(kOffVolume);
            UPDTStageResolveInterrupted();
            return 0;
        },
        std::chrono::seconds(20));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_FILES(ReadFiles(sb.Path("/volume1")),
                 (Files{{"KestUpgrade.tar.gz", PkgFile("hda1.tgz")}}));
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{
                  "complete /volume1/KestUpgrade.tar.gz, moved there by a stage that was cut off",
                  "fail to complete /volume1/KestUpgrade.tar.gz: it does not match the line of "
                  "/pkg/upd@te/hda1.tgz"}));
}

// A package without a root archive, and a staged archive without a line
// that verifies it on the volume: nothing is reported staged.
TEST_F(Staging, AStagedArchiveWithoutItsLineIsNoStagedSystem) {
    PackageSpec spec;
    spec.leaveOut = {"hda1.tgz"};
    Package(spec);
    sb.Write("/volume1/KestUpgrade.tar", "a tar without its line");
    SandboxResult r = sb.RunFn([] { return StageInChild(kOffVolume, 0); });
    EXPECT_NE(r.out.find("rc=26\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{
                  "/volume1 holds a staged archive that its checksum file does not verify",
                  "Fail to move/extract hda1 and packages!!"}));
    EXPECT_EQ(sb.Read("/volume1/KestUpgrade.tar"), "a tar without its line");
}

// ---------------------------------------------------------------- removal

TEST(StagedFiles, RemovesWhatExistsButTheChecksumFile) {
    Sandbox sb;
    sb.Write("/volume1/KestUpgrade.tar", "tar");
    sb.Write("/volume1/KestUpgradePackages/A.spk", "a");
    sb.Write("/volume1/KestUpgradePackages/sub/B.spk", "b");
    sb.Write("/volume1/KestUpgradeKesthdpackImg.txz", "img");
    sb.Write("/volume1/checksum.kest", "line\n");
    sb.Write("/volume1/other", "kept");
    // Not removable with unlink: logged, the others still go.
    sb.Write("/volume1/KestUpgrade.tar.gz/inside", "x");
    SandboxResult r = sb.RunFn([] {
        snprintf(gVolume, sizeof(gVolume), "%s", "/volume1");
        UPDTRemoveStagedFiles();
        return 0;
    });
    EXPECT_EQ(DirEntries(sb.Path("/volume1")),
              (std::vector<std::string>{"KestUpgrade.tar.gz", "checksum.kest", "other"}));
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{"unlink /volume1/KestUpgrade.tar.gz fail [Is a directory]"});
}

}  // namespace
