// The pre-check end to end: `updater -p` started by its path inside a
// package that brings its translated texts, on an appliance with real
// volumes of chosen free space, iSCSI configurations, high-availability
// markers, enabled packages and the LDAP service's configuration. Each case
// reads back the reason file the update interface gets.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_support.h"
#include "updater.h"
#include "updater_precheck.h"

namespace {

using Lines = std::vector<std::string>;

// Every expected log line below that names a package path starts with this directory, for example
// the strings-missing line and the prefix StringsPathMustFit checks, so changing it means changing
// those strings too.
constexpr const char kPkgDir[] = "/root/upd@te";
// PreCheck execs the updater by this full path. ProgramPathWithoutDirectory covers the start by a
// bare name in the working directory instead.
constexpr const char kSelf[] = "/root/upd@te/updater";
// ReasonFile returns this marker when no reason file exists. It can never equal a Reason() result,
// since those always start with "can_continue=".
constexpr const char kAbsent[] = "<absent>";

// The English texts that Appliance packages under texts/enu/strings. not_enough_version holds one
// "%s" followed by more percent sequences. The too-old cases expect only that first "%s" to become
// the target and everything after it to stay literal, for example "(100% sure, %d %n %s)".
constexpr const char kStrings[] =
    "not_enough_version=\"Please update to %s first (100% sure, %d %n %s).\"\n"
    "full_volume_desc=\"Volume nearly full\"\n"
    "ldap_with_sha_desc=\"LDAP server with SHA\"\n"
    "incompatible_desc=\"Incompatible:\"\n"
    "never_support_desc=\"No longer supported:\"\n";

// One package entry as the reason file lists it. Expected package reasons are a heading, these
// entries back to back, then "<br>".
std::string Item(const std::string &name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The exact reason file: two key=value lines, each ending in a newline. In the cases, "no" goes
// with blocking findings and "yes" with soft ones or with nothing found.
std::string Reason(const std::string &canContinue, const std::string &reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// Quoted key=value lines with buildphase fixed at 0. For example, (6, 1, 7320) writes major "6",
// minor "1" and build "7320", which the updater logs as orgTOVAVersion=601.
std::string VersionFile(int major, int minor, int build) {
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\n";
}

// The section name starts with iSCSI_LUN. ConfigurationWithoutSection shows that the same file
// without this header line is not a finding.
constexpr const char kLunConf[] = "[iSCSI_LUN1]\nname=lun1\n";
// A single volume table row: /dev/md2 mounted at /volume1 and marked internal.
constexpr const char kVolumeRow[] = "/dev/md2 /volume1 normal none loc-internal cnr-internal\n";
// 100 MiB and one page for the configuration file.
constexpr unsigned kNearlyFullKiB = 102400 + 4;

// One appliance (the demo system, build 25426, no high availability) with
// the package in kPkgDir.
struct Appliance {
    // The demo appliance is copied over the sandbox root first. Cases may still replace spec.files
    // afterwards, because nothing is built until Package().
    Appliance() {
        sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/");
        spec.files = {{"texts/enu/strings", kStrings}};
    }
    // Builds on the host, then copies into the sandbox. This must be the last setup step: spec
    // changes made after it never reach the copied package.
    void Package() {
        MakePackage(host / "pkg", spec);
        sb.CopyTree(host / "pkg", kPkgDir);
    }
    // Replaces the demo's version record, which otherwise gives build 25426.
    void RunningSystem(int major, int minor, int build) {
        sb.Write("/etc.defaults/VERSION", VersionFile(major, minor, build));
    }
    // The running marker alone makes a passive node. PassiveNodeLeavesTheOldFile shows that such a
    // node exits 0, logs nothing from updater_util, and leaves an existing reason file untouched.
    void HighAvailability(bool active) {
        sb.Write("/tmp/.ha.running", "");
        if (active) {
            sb.Write("/tmp/ha_role_active", "");
        }
    }
    // The marker is an empty regular file. EnabledMarkerMustBeAFile shows that a directory at this
    // path does not count as enabled.
    void Enabled(const std::string &id) { sb.Write("/var/packages/" + id + "/enabled", ""); }
    // In the cases, "yes" and "pause" both count as a running LDAP server on an old cluster, while
    // "no" passes.
    void LdapServer(const char *autoStart) {
        sb.Write("/usr/kest/etc/kestservice.d/ldap-server.cfg",
                 std::string("{\"auto_start\":\"") + autoStart +
                     "\",\"init_job_map\":{\"upstart\":[\"slapd\"]}}");
    }
    // A volume of the table at that mount point, nearly full, with the iSCSI
    // configuration file at the path below it (none when empty).
    void LunVolume(const std::string &conf = "@iSCSITrg/iscsi_lun.conf",
                   const std::string &content = kLunConf, unsigned sizeKiB = kNearlyFullKiB) {
        // Replaces the whole table, so /volume1 is the only volume listed.
        sb.Write(KESTVolumeTableFile, kVolumeRow);
        // With 102404 KiB and the configuration file's one page, exactly 25600 pages of 4096 bytes
        // (100 MiB) stay free, as NearlyFullMeansAtMost100MiB asserts.
        sb.Tmpfs("/volume1", sizeKiB);
        // An empty path gives a nearly full volume with no configuration file at all.
        if (!conf.empty()) {
            // Only queued here. The tmpfs belongs to the run, so PreCheck's script writes the file
            // once the volume is mounted.
            files.push_back({"/volume1/" + conf, content});
        }
    }
    // Runs the package's updater with -p (and the arguments), after writing
    // the files that must lie on the run's own mounts; prints the free bytes
    // of "/volume1" first when it is mounted.
    SandboxResult PreCheck(const Lines &args = {}) {
        // One shell script does the file writes, the free-space print and the updater start, so
        // all of them see the same mounts.
        std::string script;
        for (const auto &[path, content] : files) {
            // Everything before the last '/', for example "/volume1/@iSCSITrg" for the default
            // configuration path.
            std::string dir = path.substr(0, path.rfind('/'));
            // printf '%s' writes the content without expanding percent signs or backslashes. The
            // single quotes mean the content must not contain a single quote. Exit 99 marks a
            // setup failure, distinct from the updater's 0 and 62.
            script += "mkdir -p '" + dir + "' && printf '%s' '" + content + "' > '" + path +
                      "' || exit 99\n";
        }
        // %a times %S is the free space available in bytes. It comes first, so
        // NearlyFullMeansAtMost100MiB can read it from the first output line; with no volume
        // mounted, the updater's output starts the stream.
        script += "if mountpoint -q /volume1; then stat -f -c 'free=%a*%S' /volume1; fi\n";
        // exec replaces the shell, so the run's exit code and later output are the updater's own.
        script += std::string("exec ") + kSelf + " -p";
        for (const std::string &a : args) {
            script += " " + a;
        }
        script += "\n";
        // Sandbox::Run receives the shell invocation; the script text is its last argument.
        return sb.Run({"/bin/sh", "-c", script});
    }
    // A missing file and an empty one stay distinguishable: the first yields kAbsent, the second
    // "".
    std::string ReasonFile() const {
        return sb.Exists(CustomizedReasonFile) ? sb.Read(CustomizedReasonFile) : kAbsent;
    }

    // Host directory where MakePackage builds the package before it is copied in.
    TestDir host;
    PackageSpec spec;
    Sandbox sb;
    // Pairs of absolute sandbox path and content, written by PreCheck's script in insertion order.
    std::vector<std::pair<std::string, std::string>> files;
};

// One parameterized case: how to set up the appliance and what the run must leave behind.
struct PrecheckCase {
    const char *name;
    std::function<void(Appliance &)> setup;
    // 0 or 62 in every case below.
    int exitCode;
    // Either a full Reason() text, a literal old file, or kAbsent.
    std::string reasonFile;
    Lines lines;  // of the source "updater_util"
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const PrecheckCase &c, std::ostream *os) {
    *os << c.name;
}

class PreCheck : public testing::TestWithParam<PrecheckCase> {};

// Every case checks the exit status, the reason file, updater_util's lines, updater's single start
// line, and that no progress file remains.
TEST_P(PreCheck, ReasonFileExitStatusAndLines) {
    const PrecheckCase &c = GetParam();
    Appliance a;
    // Setup must run before PreCheck, since it decides what Package() builds and what lies on the
    // volumes.
    c.setup(a);
    SandboxResult r = a.PreCheck();
    EXPECT_EQ(r.ExitCode(), c.exitCode) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), c.reasonFile);
    EXPECT_EQ(SourceLines(r, "updater_util"), c.lines) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), Lines{"Start of the updater..."});
    // The pre-check never leaves an update progress file behind, whatever the outcome.
    EXPECT_FALSE(a.sb.Exists(UpdateProgressFile));
}

// The target "TOVA 6.0-7321" replaces the first "%s" of kStrings' text; the rest is kept
// literally.
const std::string kTooOld = "Please update to TOVA 6.0-7321 first (100% sure, %d %n %s).";
// Logged once for each text key missing from the strings file, so HeadingsMissing expects it
// twice.
const std::string kNoKey = "Failed to find key [0x2000 file_get_key_value:81]";
// Closes every failed or impossible iSCSI space check, including those that write no reason file.
const std::string kLunClosing =
    "Failed to pass free volume space hard check for iSCSI LUN updater.";
const std::string kLunFound = "Out of free space for iSCSI LUN updater. root path: /volume1";
// Nothing found still writes a reason file, with an empty reason and exit 0.
const std::string kNothing = Reason("yes", "");
const std::string kNeverHeading = "No longer supported:";
const std::string kSpaceOk = "CheckPackageSizeFullVolume, err=0";

// The untouched demo appliance (build 25426) with the default package.
void Default(Appliance &a) {
    a.Package();
}

// clang-format off
const PrecheckCase kCases[] = {
    {"NothingFound", Default, 0, kNothing, {kSpaceOk}},
    {"PassiveNodeLeavesTheOldFile",
     [](Appliance &a) { a.HighAvailability(false); a.RunningSystem(6, 1, 7000);
                        // An old reason file on a passive node survives, even with a version that
                        // would otherwise be too old.
                        a.sb.Write(CustomizedReasonFile, "can_continue=old\n"); a.Package(); },
     0, "can_continue=old\n", {}},
    {"StringsMissing",
     [](Appliance &a) { a.spec.files = {}; a.sb.Write(CustomizedReasonFile, "old\n");
                        // Without the strings file, the reason file written here must be gone
                        // afterwards.
                        a.Package(); },
     62, kAbsent, {"Failed to get strings! /root/upd@te/texts/enu/strings[0x2000 file_get_key_value:81]"}},
    {"SystemRecordUnreadable",
     [](Appliance &a) { a.sb.Remove("/etc.defaults/VERSION"); a.Package(); },
     62, kAbsent,
     {"fail to read major version in //etc.defaults/VERSION",
      "Failed to get system info, errorNum = 6", "Failed to parse version to update"}},
    // The system is too old: the text with the target in place of its
    // first "%s", everything else as it stands.
    {"Build7320",
     [](Appliance &a) { a.RunningSystem(6, 1, 7320); a.Package(); },
     62, Reason("no", kTooOld), {"orgTOVAVersion=601", "Version not enough"}},
    {"Version502Build5564",
     [](Appliance &a) { a.RunningSystem(5, 2, 5564); a.Package(); },
     62, Reason("no", "Please update to TOVA 5.2-5565 first (100% sure, %d %n %s)."),
     {"orgTOVAVersion=502", "Version not enough"}},
    {"Version402",
     [](Appliance &a) { a.RunningSystem(4, 2, 3000); a.Package(); },
     62, Reason("no", "Please update to TOVA 4.3 first (100% sure, %d %n %s)."),
     {"orgTOVAVersion=402", "Version not enough"}},
    {"OwnOsName",
     [](Appliance &a) {
         // Version 2.0 yields the target "2.1", with no build part.
         a.RunningSystem(2, 0, 1000);
         // os_name replaces "TOVA" in the target text.
         a.sb.Write("/etc.defaults/kestinfo.conf",
                    "os_name=\"KestOS\"\nunique=\"kest_x86_64_ks1019p\"\nsupportraid=\"yes\"\n");
         a.Package(); },
     62, Reason("no", "Please update to KestOS 2.1 first (100% sure, %d %n %s)."),
     {"orgTOVAVersion=200", "Version not enough"}},
    // Without its text the old system is still blocked, by the target alone.
    {"TooOldWithoutText",
     [](Appliance &a) {
         // Build 7320 is one short of the 7321 needed on 6.1.
         a.RunningSystem(6, 1, 7320);
         // The strings file lacks not_enough_version, so the reason is the target alone and kNoKey
         // is logged.
         a.spec.files = {{"texts/enu/strings", "full_volume_desc=\"x\"\n"}};
         a.Package(); },
     62, Reason("no", "TOVA 6.0-7321"), {"orgTOVAVersion=601", kNoKey, "Version not enough"}},
    {"TextWithoutConversion",
     [](Appliance &a) {
         // A text with no "%s" is used unchanged, with no target inserted.
         a.RunningSystem(6, 1, 7320);
         a.spec.files = {{"texts/enu/strings", "not_enough_version=\"Too old.\"\n"}};
         a.Package(); },
     62, Reason("no", "Too old."), {"orgTOVAVersion=601", "Version not enough"}},
    {"Build7321Passes",
     [](Appliance &a) { a.RunningSystem(6, 1, 7321); a.Package(); }, 0, kNothing, {kSpaceOk}},
    // iSCSI LUNs on a volume with at most 100 MiB free.
    {"LunsOnANearlyFullVolume",
     [](Appliance &a) { a.LunVolume(); a.Package(); },
     62, Reason("no", "Volume nearly full<br>[/volume1]"), {kLunFound, kLunClosing}},
    {"LunsInTheOtherPlace",
     [](Appliance &a) { a.LunVolume("@iSCSI/LUN/iscsi_lun.conf"); a.Package(); },
     62, Reason("no", "Volume nearly full<br>[/volume1]"), {kLunFound, kLunClosing}},
    {"LunsWithoutTheText",
     [](Appliance &a) { a.LunVolume(); a.spec.files = {{"texts/enu/strings", "x=y\n"}};
                        // Without full_volume_desc, only the "<br>" and the volume part of the
                        // reason remain.
                        a.Package(); },
     62, Reason("no", "<br>[/volume1]"), {kLunFound, kNoKey, kLunClosing}},
    {"LunsOnAVolumeWithOnePageMore",
     [](Appliance &a) { a.LunVolume("@iSCSITrg/iscsi_lun.conf", kLunConf, kNearlyFullKiB + 4);
                        // 4 KiB more gives 25601 pages free, above 100 MiB, so the iSCSI check
                        // passes and the package space check runs.
                        a.Package(); },
     0, kNothing,
     {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSizeFullVolume, err=0"}},
    {"ConfigurationWithoutSection",
     [](Appliance &a) { a.LunVolume("@iSCSITrg/iscsi_lun.conf", "name=lun1\n"); a.Package(); },
     0, kNothing,
     {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSizeFullVolume, err=0"}},
    // The volume table cannot be turned into a volume list: the test cannot
    // be made, which is no pass.
    {"VolumeListFails",
     [](Appliance &a) {
         // The enumeration rejects this mount point. The run then fails with 62 but writes no
         // reason file.
         a.sb.Write(KESTVolumeTableFile, "/dev/md2 /mnt/data normal none loc-internal cnr-internal\n");
         a.Package(); },
     62, kAbsent,
     {"Failed to enumerate volumes. [0x8300 volume_mount_vol_info_enum:23]", kLunClosing}},
    // The LDAP server on a high-availability system up to build 15016.
    {"LdapServerOnAnOldCluster",
     [](Appliance &a) { a.HighAvailability(true); a.RunningSystem(6, 2, 15016);
                        // An active node with build 15016 and the server on blocks the update; the
                        // enable-state line is logged anyway.
                        a.LdapServer("yes"); a.Package(); },
     62, Reason("no", "LDAP server with SHA<br>"),
     {"Failed to check ldap server enable state."}},
    {"PausedLdapServerCounts",
     [](Appliance &a) { a.HighAvailability(true); a.RunningSystem(6, 2, 15016);
                        // A paused server blocks just as an enabled one does.
                        a.LdapServer("pause"); a.Package(); },
     62, Reason("no", "LDAP server with SHA<br>"),
     {"Failed to check ldap server enable state."}},
    {"StoppedLdapServer",
     [](Appliance &a) { a.HighAvailability(true); a.RunningSystem(6, 2, 15016);
                        // A stopped server passes.
                        a.LdapServer("no"); a.Package(); },
     0, kNothing, {kSpaceOk}},
    {"LdapServerOnANewerCluster",
     [](Appliance &a) { a.HighAvailability(true); a.RunningSystem(6, 2, 15017);
                        // Build 15017 is past the limit, so even an enabled server passes.
                        a.LdapServer("yes"); a.Package(); },
     0, kNothing, {kSpaceOk}},
    {"LdapServerWithoutHighAvailability",
     [](Appliance &a) { a.RunningSystem(6, 2, 15016); a.LdapServer("yes"); a.Package(); },
     0, kNothing, {kSpaceOk}},
    // Soft findings.
    {"QuindleAlone",
     [](Appliance &a) { a.Enabled("Quindle"); a.Package(); },
     62, Reason("yes", kNeverHeading + Item("Quindle Vault") + "<br>"),
     {kSpaceOk, "Inform user or block update flow"}},
    {"OmbrelAndCorvane",
     [](Appliance &a) { a.Enabled("Corvane"); a.Enabled("Ombrel"); a.Package(); },
     62,
     Reason("yes", "Incompatible:" + Item("Ombrel") + "<br>" + kNeverHeading + Item("Corvane") +
                       "<br>"),
     {kSpaceOk, "Inform user or block update flow"}},
    {"EveryPackageInTableOrder",
     [](Appliance &a) {
         // Enabled in exactly the reverse of the expected list order, so the order shown comes
         // from the updater, not from the markers' creation order.
         for (const char *id : {"Sentrel", "Varrow", "Quindle", "Brimlet", "Corvane", "Tessaly",
                                "Ombrel"}) {
             // Each marker is a separate empty file under /var/packages.
             a.Enabled(id);
         }
         a.Package(); },
     62,
     Reason("yes", "Incompatible:" + Item("Ombrel") + Item("Tessaly") + "<br>" + kNeverHeading +
                       Item("Corvane") + Item("Brimlet") + Item("Quindle Vault") +
                       Item("Varrow Vault") + Item("Sentrel Shield") + "<br>"),
     {kSpaceOk, "Inform user or block update flow"}},
    {"EnabledMarkerMustBeAFile",
     [](Appliance &a) { a.sb.Mkdir("/var/packages/Ombrel/enabled"); a.Package(); },
     0, kNothing, {kSpaceOk}},
    {"HeadingsMissing",
     [](Appliance &a) { a.Enabled("Tessaly"); a.spec.files = {{"texts/enu/strings", "x=y\n"}};
                        // Both headings are missing, giving two kNoKey lines, but the package
                        // entry is still listed.
                        a.Package(); },
     62, Reason("yes", Item("Tessaly") + "<br>"),
     {kNoKey, kNoKey, kSpaceOk, "Inform user or block update flow"}},
    // Twice the add-on packages (2 MiB) must be free on an internal volume.
    {"InternalVolumeShort",
     [](Appliance &a) { a.spec.version.packageextractsize = 1024; a.sb.Tmpfs("/volume1", 2048);
                        // Add-on packages of 1024 KiB need twice that free. A 2048 KiB volume is
                        // short, while 2052 KiB passes (InternalVolumeWithSpace).
                        a.Package(); },
     62, Reason("yes", "Volume nearly full<br>"),
     {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSizeFullVolume, err=-1", "Inform user or block update flow"}},
    {"PackagesAndShortVolume",
     [](Appliance &a) { a.spec.version.packageextractsize = 1024; a.sb.Tmpfs("/volumeUSB1", 4096);
                        // The USB volume counts as external and its space does not help. The
                        // reason lists the package finding first, then the space finding.
                        a.sb.Tmpfs("/volume1", 2048); a.Enabled("Brimlet"); a.Package(); },
     62, Reason("yes", kNeverHeading + Item("Brimlet") + "<br>Volume nearly full<br>"),
     {"[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]",
      "CheckPackageSizeFullVolume, err=-1", "Inform user or block update flow"}},
    {"InternalVolumeWithSpace",
     [](Appliance &a) { a.spec.version.packageextractsize = 1024; a.sb.Tmpfs("/volume1", 2052);
                        // 4 KiB more than InternalVolumeShort is enough.
                        a.Package(); },
     0, kNothing,
     {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSizeFullVolume, err=0"}},
    {"OnlyUsbVolumes",
     [](Appliance &a) { a.spec.version.packageextractsize = 1024; a.sb.Tmpfs("/volumeUSB1", 1024);
                        // With only an external volume, no internal volume is counted and the
                        // check passes, even though the volume is smaller than 2048 KiB.
                        a.Package(); },
     0, kNothing, {"CheckPackageSizeFullVolume, err=0"}},
    {"NegativeAddOnSize",
     [](Appliance &a) { a.spec.version.keys = {{"packageextractsize", "-1"}};
                        a.sb.Tmpfs("/volume1", 2048); a.Package(); },
     62, Reason("yes", "Volume nearly full<br>"),
     {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSizeFullVolume, err=-1", "Inform user or block update flow"}},
    {"PackageRecordUnreadable",
     [](Appliance &a) { a.spec.leaveOut = {"VERSION"}; a.Enabled("Quindle"); a.Package(); },
     62, kAbsent,
     {"the file [/root/upd@te/VERSION]", "Failed to get patch info, errorNum = 7",
      "soft check failed"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PreCheck, testing::ValuesIn(kCases), CaseName());

// The volume free space the iSCSI cases rely on: exactly 100 MiB with the
// configuration file, one page more for the other case.
TEST(PreCheckVolumes, NearlyFullMeansAtMost100MiB) {
    // 0 gives exactly 100 MiB free; 4 gives one page more.
    for (unsigned extra : {0u, 4u}) {
        Appliance a;
        a.LunVolume("@iSCSITrg/iscsi_lun.conf", kLunConf, kNearlyFullKiB + extra);
        a.Package();
        SandboxResult r = a.PreCheck();
        // The first output line is the stat line from PreCheck's script.
        ASSERT_EQ(r.out.substr(0, r.out.find('\n')),
                  extra == 0 ? "free=25600*4096" : "free=25601*4096")
            << r.Describe();
    }
}

// A mount point longer than the volume record holds is not measured and
// searched under its cut name: the test cannot be made.
TEST(PreCheckVolumes, LongMountPointIsNotCut) {
    Appliance a;
    // 9 + 30 = 39 characters; the expected log shows only the first 31.
    std::string mountPoint = "/volume1/" + std::string(30, 'm');
    a.sb.Write(KESTVolumeTableFile,
               "/dev/md2 " + mountPoint + " normal none loc-internal cnr-internal\n");
    a.sb.Tmpfs(mountPoint, kNearlyFullKiB);
    // Queued directly because LunVolume only writes files under /volume1.
    a.files.push_back({mountPoint + "/@iSCSITrg/iscsi_lun.conf", kLunConf});
    a.Package();
    SandboxResult r = a.PreCheck();
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), kAbsent);
    EXPECT_EQ(SourceLines(r, "updater_util"),
              (Lines{"Mount point of volume 1 may be cut short: [" + mountPoint.substr(0, 31) + "]",
                     kLunClosing}));
}

// Without a volume table there are no volumes to test.
TEST(PreCheckVolumes, NoVolumeTable) {
    Appliance a;
    a.Package();
    // The demo appliance has no volume table of its own.
    ASSERT_FALSE(a.sb.Exists(KESTVolumeTableFile));
    SandboxResult r = a.PreCheck();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), kNothing);
}

// The texts of the language asked for; one without texts stops the check.
TEST(PreCheckTexts, LanguageOfTheCommandLine) {
    Appliance a;
    a.RunningSystem(6, 1, 7320);
    a.spec.files = {{"texts/enu/strings", kStrings},
                    {"texts/ger/strings", "not_enough_version=\"Zu alt: %s\"\n"}};
    a.Package();
    // "-l ger" selects texts/ger/strings instead of the English texts.
    SandboxResult r = a.PreCheck({"-l", "ger"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), Reason("no", "Zu alt: TOVA 6.0-7321"));
    // A language with no texts stops the check, and the reason file from the first run is gone
    // afterwards.
    r = a.PreCheck({"-l", "fre"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), kAbsent);
}

// A strings path that would not fit its buffer is not looked up cut short.
TEST(PreCheckTexts, StringsPathMustFit) {
    Appliance a;
    a.RunningSystem(6, 1, 7320);  // blocked by the text, when it is found
    a.Package();
    // Each "/." adds 2 bytes without changing the directory it names.
    auto self = [](int dots) {  // kPkgDir, dots times "/.", "/updater"
        std::string path = kPkgDir;
        for (int i = 0; i < dots; i++) {
            path += "/.";
        }
        return path + "/updater";
    };
    // The directory and "/texts/enu/strings" take 1023 bytes, then 1025.
    SandboxResult r = a.sb.Run({self(496), "-p"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), Reason("no", kTooOld));
    // Two bytes more no longer fit, so the strings file is not read and no reason file is written.
    r = a.sb.Run({self(497), "-p"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), kAbsent);
    Lines lines = SourceLines(r, "updater_util");
    ASSERT_EQ(lines.size(), 1u) << r.Describe();
    // Only the prefix is compared, since the logged path is over a thousand characters long.
    EXPECT_TRUE(lines[0].starts_with("Failed to get strings! path too long: /root/upd@te/./."))
        << lines[0];
}

// Started by a bare name in the package's directory: the texts and the
// package's record are looked up in the working directory.
TEST(PreCheckTexts, ProgramPathWithoutDirectory) {
    Appliance a;
    a.Enabled("Varrow");
    a.Package();
    SandboxResult r = a.sb.Run(
        {"/bin/bash", "-c", std::string("cd ") + kPkgDir + " && exec -a updater ./updater -p"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(a.ReasonFile(), Reason("yes", kNeverHeading + Item("Varrow Vault") + "<br>"));
    // With the package's record removed, the logged path "./VERSION" shows the lookup is relative
    // to the working directory.
    a.sb.Remove(kPkgDir + std::string("/VERSION"));
    r = a.sb.Run(
        {"/bin/bash", "-c", std::string("cd ") + kPkgDir + " && exec -a updater ./updater -p"});
    EXPECT_EQ(r.ExitCode(), 62) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater_util"),
              (Lines{"the file [./VERSION]", "Failed to get patch info, errorNum = 7",
                     "soft check failed"}));
}

// text is the template, cb the output buffer size passed in, and want the expected result.
struct ReplaceCase {
    const char *text;
    size_t cb;
    const char *want;
};

TEST(PreCheckTexts, FirstStringReplacedAndTheRestCopied) {
    // "%%s" shows that "%%" is not an escape here. The last case's 14 bytes hold 13 characters
    // plus the terminator.
    const ReplaceCase cases[] = {
        {"Update to %s first.", 64, "Update to TOVA 6.0 first."},
        {"%s", 64, "TOVA 6.0"},
        {"%s and %s, %d%% %n %", 64, "TOVA 6.0 and %s, %d%% %n %"},
        {"100%s", 64, "100TOVA 6.0"},
        {"%%s", 64, "%TOVA 6.0"},
        {"no conversion %d", 64, "no conversion %d"},
        {"", 64, ""},
        {"Update to %s first.", 14, "Update to TOV"},
    };
    for (const ReplaceCase &c : cases) {
        char out[64];
        // Prefilled, so any byte the function fails to write inside the compared string shows up
        // as 'x'.
        memset(out, 'x', sizeof(out));
        // The output buffer is 64 bytes; each case passes its own size through c.cb.
        UPDTReplaceFirstString(out, c.cb, c.text, "TOVA 6.0");
        EXPECT_EQ(std::string(out), c.want) << c.text;
    }
}

}  // namespace
