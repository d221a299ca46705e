// The BIOS update in the sandbox: the flash tool's modules placed in
// "/lib/modules/", the device nodes in the sandbox's own /dev, the module
// programs and the flash tool (stand-ins that record their runs), how the
// tool's end is judged, and the removal of the modules in every case.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_support.h"
#include "uname_seam.h"
#include "updater.h"
#include "updater_firmware.h"
#include "updater_support.h"

namespace {

// The child changes into this directory before the update, so the relative "./H2OFFT-Lx64" in
// kFlashCommand resolves inside the package.
constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kFlashCommand[] = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N";
// isfl is loaded before lfdd, each from its file in /lib/modules.
constexpr const char kInsmods[] =
    "/sbin/insmod /lib/modules/isfl_drv_x64.ko\n"
    "/sbin/insmod /lib/modules/lfdd_drv.ko\n";
// Removal is by module name and comes after every load, also when the update fails or has no
// image.
constexpr const char kRmmods[] =
    "/sbin/rmmod isfl_drv\n"
    "/sbin/rmmod lfdd_drv\n";
// Logged when the modules are not found in /lib/modules and are copied from the package instead.
constexpr const char kNoDriver[] =
    "Can't find correct isfl and lfdd driver, insert current isfl and lfdd";
// Result 0 with an unset error record; /dev/mem was made as char 1,1 and /dev/isfl as char 100,0,
// both with mode 0640.
constexpr const char kFlashed[] = "0 [0x0000 (null):0] char 1,1 0640; char 100,0 0640\n";

// A device node as "char 1,1 0640", or what stands there instead.
std::string NodeState(const char *path) {
    struct stat st;
    // lstat, so a symbolic link at the path reports as "other" instead of describing its target.
    if (lstat(path, &st) != 0) {
        return "absent";
    }
    char s[64];
    // The mode is cut to its permission bits (07777) and printed in octal; a regular file shows
    // its own rdev, here 0,0.
    snprintf(s, sizeof(s), "%s %u,%u %04o",
             S_ISCHR(st.st_mode)   ? "char"
             : S_ISREG(st.st_mode) ? "file"
                                   : "other",
             major(st.st_rdev), minor(st.st_rdev), st.st_mode & 07777);
    return s;
}

int Kernel3240(struct utsname *pName) {
    // The real uname fills every field, and its result is returned; only the release is replaced.
    int rc = uname(pName);
    snprintf(pName->release, sizeof(pName->release), "3.2.40-kest");
    return rc;
}

int UnameFails(struct utsname *) {
    // Fails as a kernel call would, with errno set and -1 returned.
    errno = EFAULT;
    return -1;
}

// In the child, after the case's own set-up: the update in the patch
// directory, printed as "result [record] node; node".
int UpdateAndReport() {
    // The error record is cleared first, so the printed record belongs to this update only.
    ResetErr();
    int rc = UPDTBiosUpdate();
    std::ostringstream record;
    record << LastErr();
    printf("%d %s %s; %s\n", rc, record.str().c_str(), NodeState("/dev/mem").c_str(),
           NodeState("/dev/isfl").c_str());
    return 0;
}

class Bios : public testing::Test {
  protected:
    // Every test starts from the demo tree with the module programs installed, which record their
    // commands in /tmp/module-commands.
    Bios() {
        sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/");
        ModuleStandIns(sb);
    }

    void Package(PackageSpec spec, bool bios = true) {
        // The flag decides whether the package carries a BIOS image.
        spec.bios = bios;
        MakePackage(pkg, spec);
        sb.CopyTree(pkg, kPatchDir);
    }
    // Runs the update; before it, in the child, the case's own steps.
    SandboxResult Update(UnameSeamHandler uname = nullptr, void (*before)() = nullptr) {
        return sb.RunFn([uname, before] {
            // Returns 99 before any update when the package directory is missing.
            if (chdir(kPatchDir) != 0) {
                return 99;
            }
            // The seam is set in the child only; nullptr keeps the kernel's answer.
            UnameSeamStandIn(uname);
            if (before != nullptr) {
                // Runs after the seam is set and after the change of directory, so its steps see
                // both.
                before();
            }
            return UpdateAndReport();
        });
    }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }
    std::string Module(const std::string &name) { return sb.Read("/lib/modules/" + name); }
    std::string ModuleCommands() {
        return sb.Exists("/tmp/module-commands") ? sb.Read("/tmp/module-commands") : "";
    }
    std::string FlashRuns() {
        return sb.Exists(FlashToolRunsFile) ? sb.Read(FlashToolRunsFile) : "";
    }
    // The record of one flash run from kPatchDir with both modules loaded, as the flash program
    // writes it.
    std::string FlashedOnce() { return FlashToolRun(kPatchDir, kFlashCommand, kInsmods); }

    TestDir host;
    std::string pkg = host / "pkg";
    Sandbox sb;
};

TEST_F(Bios, PlacesThePackagesModulesFlashesAndRemovesThem) {
    Package({});
    // /lib/modules starts without the modules, so the package's default copies are placed there
    // and kNoDriver is logged.
    SandboxResult r = Update();
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{kNoDriver});
    EXPECT_EQ(Module("isfl_drv_x64.ko"), PkgFile("isfl_drv_x64.ko"));
    EXPECT_EQ(Module("lfdd_drv.ko"), PkgFile("lfdd_drv.ko"));
    EXPECT_EQ(ModuleCommands(), std::string(kInsmods) + kRmmods);
    EXPECT_EQ(FlashRuns(), FlashedOnce());

    // A second run finds the modules in place.
    sb.Remove("/tmp/module-commands");
    // The module files left by the first run are found, so nothing is logged; the modules are
    // still loaded and removed.
    r = Update();
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
    EXPECT_EQ(ModuleCommands(), std::string(kInsmods) + kRmmods);
}

TEST_F(Bios, KernelOf3240TakesItsOwnCopies) {
    Package({});
    // Release 3.2.40 takes the package's _3_2_40 copies, and no line is logged for them.
    SandboxResult r = Update(Kernel3240);
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
    EXPECT_EQ(Module("isfl_drv_x64.ko"), PkgFile("isfl_drv_x64_3_2_40.ko"));
    EXPECT_EQ(Module("lfdd_drv.ko"), PkgFile("lfdd_drv_3_2_40.ko"));
    EXPECT_EQ(FlashRuns(), FlashedOnce());
}

TEST_F(Bios, OnlyTheMissingModuleIsCopied) {
    Package({});
    // An existing file is kept; only lfdd, which is missing, is copied from its 3.2.40 copy.
    sb.Write("/lib/modules/isfl_drv_x64.ko", "the appliance's own isfl\n");
    SandboxResult r = Update(Kernel3240);
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(Module("isfl_drv_x64.ko"), "the appliance's own isfl\n");
    EXPECT_EQ(Module("lfdd_drv.ko"), PkgFile("lfdd_drv_3_2_40.ko"));
}

TEST_F(Bios, PresentModulesNeedNoSpareCopies) {
    PackageSpec spec;
    // All four module files are left out of the package, yet the update succeeds because both
    // modules are already in place.
    spec.leaveOut = {"isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko",
                     "lfdd_drv_3_2_40.ko"};
    Package(spec);
    sb.Write("/lib/modules/isfl_drv_x64.ko", "own isfl\n");
    sb.Write("/lib/modules/lfdd_drv.ko", "own lfdd\n");
    SandboxResult r = Update();
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
    EXPECT_EQ(Module("isfl_drv_x64.ko"), "own isfl\n");
    EXPECT_EQ(Module("lfdd_drv.ko"), "own lfdd\n");
}

TEST_F(Bios, WithoutAnImageOnlyTheModulesAreRemoved) {
    Package({}, false);
    // Without an image no node is made and the flash tool never runs.
    SandboxResult r = Update();
    EXPECT_EQ(r.out, "0 [0x0000 (null):0] absent; absent\n") << r.Describe();
    // The message keeps its line end.
    ASSERT_EQ(r.syslog.size(), 1u) << r.Describe();
    // The "updater:<digits> " prefix is removed before comparing, and the trailing newline is
    // kept.
    EXPECT_EQ(std::regex_replace(r.syslog[0].message, std::regex(R"(^updater:\d+ )"), ""),
              "No image provided, skip BIOS updating. System updating sequence continue...\n");
    // The modules are removed although none was loaded.
    EXPECT_EQ(ModuleCommands(), kRmmods);
    EXPECT_EQ(FlashRuns(), "");
}

// How the flash tool's end is judged.
struct FlashEndCase {
    const char *name;
    int exitCode;
    int signal;
    bool flashed;
};

void PrintTo(const FlashEndCase &c, std::ostream *os) {
    *os << c.name;
}

class BiosFlashEnd : public Bios, public testing::WithParamInterface<FlashEndCase> {};

TEST_P(BiosFlashEnd, OnlyExitCodes0And5And7AreSuccess) {
    const FlashEndCase &c = GetParam();
    PackageSpec spec;
    spec.flashExit = c.exitCode;
    spec.flashSignal = c.signal;
    Package(spec);
    SandboxResult r = Update(Kernel3240);
    if (c.flashed) {
        EXPECT_EQ(r.out, kFlashed) << r.Describe();
        EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
    } else {
        // A refused end gives -1 and an error record; the nodes exist because they were made
        // before the flash.
        EXPECT_EQ(r.out, "-1 [0x2A00 updater:1440] char 1,1 0640; char 100,0 0640\n")
            << r.Describe();
        EXPECT_EQ(SourceLines(r, "updater"),
                  std::vector<std::string>{std::string(kFlashCommand) + " failed!"});
    }
    // The tool ran once whatever its end, and the modules were loaded and removed each time.
    EXPECT_EQ(FlashRuns(), FlashedOnce());
    EXPECT_EQ(ModuleCommands(), std::string(kInsmods) + kRmmods);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BiosFlashEnd,
    testing::Values(FlashEndCase{"Exit0", 0, 0, true}, FlashEndCase{"Exit5", 5, 0, true},
                    FlashEndCase{"Exit7", 7, 0, true}, FlashEndCase{"Exit1", 1, 0, false},
                    FlashEndCase{"Exit6", 6, 0, false}, FlashEndCase{"Exit255", 255, 0, false},
                    FlashEndCase{"Killed", 0, 9, false}, FlashEndCase{"Terminated", 0, 15, false}),
    CaseName());

// Failures before the flash: -1, nothing flashed, the modules removed.
struct EarlyFailureCase {
    const char *name;
    std::vector<std::string> leaveOut;  // package members
    const char *insmodThen;             // how the stand-in insmod ends; nullptr: well
    std::string message;
    const char *commands;  // module commands run before the removal
};

void PrintTo(const EarlyFailureCase &c, std::ostream *os) {
    *os << c.name;
}

class BiosEarlyFailure : public Bios, public testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(BiosEarlyFailure, FailsBeforeTheFlash) {
    const EarlyFailureCase &c = GetParam();
    PackageSpec spec;
    spec.leaveOut.insert(c.leaveOut.begin(), c.leaveOut.end());
    Package(spec);
    if (c.insmodThen != nullptr) {
        // The insmod program runs this file's commands, so "exit 1" or killing itself makes the
        // first load fail.
        sb.Write("/tmp/insmod.then", c.insmodThen);
    }
    SandboxResult r = Update(Kernel3240);
    // Only the result, the first word, is checked; the record and nodes differ between the cases.
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "-1") << r.Describe();
    std::vector<std::string> logs = SourceLines(r, "updater");
    EXPECT_EQ(logs, std::vector<std::string>{c.message});
    // After a failed load the second module is not tried, and both removals still run.
    EXPECT_EQ(ModuleCommands(), std::string(c.commands) + kRmmods);
    EXPECT_EQ(FlashRuns(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BiosEarlyFailure,
    testing::Values(
        EarlyFailureCase{"NoConfiguration",
                         {"platform.ini"},
                         nullptr,
                         "Bios upgrade needed file is not exist",
                         ""},
        EarlyFailureCase{
            "NoFlashTool", {"H2OFFT-Lx64"}, nullptr, "Bios upgrade needed file is not exist", ""},
        EarlyFailureCase{
            "NoSpareModule", {"lfdd_drv_3_2_40.ko"}, nullptr, "driver module copy fail", ""},
        EarlyFailureCase{"InsmodFails",
                         {},
                         "exit 1\n",
                         "insert module failed!",
                         "/sbin/insmod /lib/modules/isfl_drv_x64.ko\n"},
        EarlyFailureCase{"InsmodKilled",
                         {},
                         "kill -KILL $$\n",
                         "insert module failed!",
                         "/sbin/insmod /lib/modules/isfl_drv_x64.ko\n"}),
    CaseName());

TEST_F(Bios, ExistingNodesAreTakenAsTheyAre) {
    Package({});
    // Made before the update: /dev/mem with mode 0600 and /dev/isfl as a plain file, both left as
    // they are.
    SandboxResult r = Update(nullptr, [] {
        mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 1));
        close(creat("/dev/isfl", 0600));
    });
    EXPECT_EQ(r.out, "0 [0x0000 (null):0] char 1,1 0600; file 0,0 0600\n") << r.Describe();
    EXPECT_EQ(FlashRuns(), FlashedOnce());
}

TEST_F(Bios, NodeThatCannotBeMadeFails) {
    Package({});
    SandboxResult r = Update(nullptr, [] {
        // /dev is remounted read-only, so making /dev/mem fails with errno 30 (EROFS) after the
        // modules were already copied.
        mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr);
    });
    EXPECT_EQ(r.out, "-1 [0x0000 (null):0] absent; absent\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{kNoDriver, "fail to mknod /dev/mem, errno=30"}));
    EXPECT_EQ(ModuleCommands(), kRmmods);
}

TEST_F(Bios, RemovalFailuresAreIgnored) {
    Package({});
    // rmmod now exits 1, and the result is still 0.
    sb.Write("/tmp/rmmod.then", "exit 1\n");
    SandboxResult r = Update(Kernel3240);
    EXPECT_EQ(r.out, kFlashed) << r.Describe();
    EXPECT_EQ(ModuleCommands(), std::string(kInsmods) + kRmmods);
}

TEST_F(Bios, KernelNameUnreadable) {
    Package({});
    // With no release to read, nothing is copied, loaded or made; only the removals run.
    SandboxResult r = Update(UnameFails);
    EXPECT_EQ(r.out, "-1 [0x0000 (null):0] absent; absent\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{"fail to get architecture type"});
    EXPECT_EQ(ModuleCommands(), kRmmods);
}

// The spare modules are named from the patch directory; one whose path
// does not fit is not cut short.
TEST_F(Bios, PatchDirectoryThatCannotBeNamedFails) {
    Package({});
    SandboxResult r = Update(nullptr, [] {
        // Deeper than getcwd's buffer, holding the package.
        if (chdir("/tmp") != 0) {
            _exit(98);
        }
        // 24 levels of 200-character names are over 4800 characters below /tmp, reached one short
        // step at a time by relative chdir.
        std::string name(200, 'd');
        for (int i = 0; i < 24; i++) {
            if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) {
                _exit(98);
            }
        }
        // The package is copied into the deep directory, so only the naming of the directory can
        // fail.
        if (system("cp -a /volume1/upd@te/. .") != 0) {
            _exit(97);
        }
    });
    EXPECT_EQ(r.out, "-1 [0x0000 (null):0] absent; absent\n") << r.Describe();
    // errno 34 is ERANGE, and no module file is placed.
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{"fail to get current directory, errno=34"});
    EXPECT_EQ(ModuleCommands(), kRmmods);
    EXPECT_FALSE(sb.Exists("/lib/modules/isfl_drv_x64.ko"));
}

// -b flashes alone and exits 0, or 21 after a failure; no progress is
// written.
TEST_F(Bios, CommandLineServesTheBios) {
    Package({});
    std::string updater = std::string(kPatchDir) + "/updater";
    // The updater program itself with -b and the package directory; exit 0 after a good flash.
    SandboxResult r = sb.Run({updater, "-b", kPatchDir});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(FlashRuns(), FlashedOnce());

    PackageSpec spec;
    // A flash that exits 1 makes -b exit 21 and log the three lines below.
    spec.flashExit = 1;
    Package(spec);
    r = sb.Run({updater, "-b", kPatchDir});
    EXPECT_EQ(r.ExitCode(), 21) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), (std::vector<std::string>{
                                             "Start of the updater...",
                                             std::string(kFlashCommand) + " failed!",
                                             "fail to upgrade BIOS",
                                         }));
    // -b writes no progress file, also after a failure.
    EXPECT_FALSE(sb.Exists("/tmp/update.progress"));
}

}  // namespace
