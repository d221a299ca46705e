// Version records of the system and of a package, the version check with its
// advice and update-log line, and the dotted-version comparison.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "updater.h"
#include "updater_version.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;
// Compared by content in KvFile, since a std::string compared with a char pointer compares text.
// An override of kAbsent drops the line, while an empty override still writes "key=" as the
// MajorWithoutValue case needs.
constexpr const char kAbsent[] = "\x01";  // as a value: the key has no line

// key=value lines of base with the overrides applied (kAbsent drops a key).
std::string KvFile(const Keys &base, const Keys &overrides = {}) {
    // Works on a copy so the shared base tables stay the same from one case to the next.
    Keys keys = base;
    // An override replaces the value of its key in place, keeping the file's order. A key the base
    // lacks is appended. For example, {{"os_name", "KestOS"}} on kSysConf adds a third line after
    // "support_emmc_boot=no".
    for (const auto &[k, v] : overrides) {
        bool found = false;
        for (auto &kv : keys) {
            if (kv.first == k) {
                kv.second = v;
                found = true;
            }
        }
        if (!found) {
            keys.emplace_back(k, v);
        }
    }
    std::string text;
    for (const auto &[k, v] : keys) {
        // A dropped key leaves no line at all. KvFile(kSysConf, {{"unique", kAbsent}}) gives just
        // "support_emmc_boot=no\n".
        if (v != kAbsent) {
            text += k + "=" + v + "\n";
        }
    }
    return text;
}

// Values are quoted as in the system's own file, yet kGoodSys shows product=[6.1], so the quotes
// do not reach the record. Major 6 and minor 1 give version 601.
const Keys kSysVersion = {{"majorversion", "\"6\""},    {"minorversion", "\"1\""},
                          {"buildphase", "0"},          {"productversion", "\"6.1\""},
                          {"buildnumber", "\"15047\""}, {"smallfixnumber", "3"}};
// The conf has no os_name line, and the record then shows os=[TOVA]. The OsName cases override
// this.
const Keys kSysConf = {{"unique", "\"kest_x86_64_ks1019\""}, {"support_emmc_boot", "no"}};
// The patch values are unquoted. extractsize is above 32 bits and the last size is -1, and
// kGoodPatch expects both back unchanged.
const Keys kPatchVersion = {{"majorversion", "7"},
                            {"minorversion", "0"},
                            {"buildphase", "2"},
                            {"productversion", "7.0"},
                            {"buildnumber", "16000"},
                            {"unique", "kest_x86_64_ks1019"},
                            {"extractsize", "123456789012"},
                            {"packageextractsize", "2048"},
                            {"indexdbextractsize", "512"},
                            {"kesthdpackimgextractsize", "-1"}};

// Prints every field on one line, so a whole record is checked with one string comparison.
std::string Show(const SysVersionInfo &v) {
    char text[512];
    snprintf(text, sizeof(text),
             "major=%d minor=%d version=%d build=%d phase=%d product=[%s] unique=[%s] os=[%s]",
             v.major, v.minor, v.version, v.build, v.buildphase, v.productversion, v.unique,
             v.os_name);
    return text;
}

// The sizes are cast to long long so that %lld matches them whatever integer type the fields have.
std::string Show(const PatchVersionInfo &v) {
    char text[512];
    snprintf(text, sizeof(text),
             "major=%d minor=%d version=%d build=%d phase=%d product=[%s] unique=[%s] "
             "sizes=%lld,%lld,%lld,%lld",
             v.major, v.minor, v.version, v.build, v.buildphase, v.productversion, v.unique,
             static_cast<long long>(v.extractsize), static_cast<long long>(v.packageextractsize),
             static_cast<long long>(v.indexdbextractsize),
             static_cast<long long>(v.kesthdpackimgextractsize));
    return text;
}

// What one reader call gave: "rc=.. err=.." and the record.
struct ReadResult {
    // First line of the child's stdout: the return code and the error slot.
    std::string status;
    // Second line of stdout, without its newline.
    std::string record;
    // Lines the child logged from source "updater_util", in order.
    std::vector<std::string> logged;
};

// Fails the test unless the sandboxed child exited with 0. The record length drops the final
// newline: for out "rc=0 err=-7\nX\n", nl is 11 and the size is 14, so substr(12, 1) gives "X".
ReadResult Split(const SandboxResult &r) {
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    ReadResult res;
    size_t nl = r.out.find('\n');
    res.status = r.out.substr(0, nl);
    // Without a newline, or with nothing after it, the record stays empty.
    if (nl != std::string::npos && nl + 1 < r.out.size()) {
        res.record = r.out.substr(nl + 1, r.out.size() - nl - 2);
    }
    res.logged = SourceLogged(r, "updater_util");
    return res;
}

ReadResult ReadSys(Sandbox &sb, const std::string &root) {
    // The reader runs inside the sandbox, so its file paths resolve against files the test wrote
    // there.
    return Split(sb.RunFn([&] {
        // Zeroed first, so fields a failing reader never set print as 0 or empty.
        SysVersionInfo info = {};
        int err = -7;  // written only on failure
        int rc = UPDTGetSysInfo(root.c_str(), &info, &err);
        // Status and record are printed even on failure, since some cases expect a filled record
        // together with rc=-1.
        printf("rc=%d err=%d\n%s\n", rc, err, Show(info).c_str());
        return 0;
    }));
}

ReadResult ReadPatch(Sandbox &sb, const std::string &dir) {
    // Same as ReadSys but for the package reader, which takes a directory rather than a root.
    return Split(sb.RunFn([&] {
        PatchVersionInfo info = {};
        int err = -7;
        int rc = UPDTGetPatchInfo(dir.c_str(), &info, &err);
        printf("rc=%d err=%d\n%s\n", rc, err, Show(info).c_str());
        return 0;
    }));
}

using Lines = std::vector<std::string>;

struct SysCase {
    const char *name;
    Keys version;  // overrides of kSysVersion
    Keys conf;     // overrides of kSysConf
    // Expected first output line, "rc=.. err=..".
    const char *status;
    std::string record;  // empty: not looked at
    // Expected updater_util log lines. An empty list means nothing may be logged.
    Lines logged;
};

// Makes gtest show the case name rather than the bytes of the struct when a case fails.
void PrintTo(const SysCase &c, std::ostream *os) {
    *os << c.name;
}

// The expected log paths join the root "/" with "/etc.defaults/VERSION", which gives the double
// slash.
constexpr const char kSysPath[] = "//etc.defaults/VERSION";
// The record the unchanged files give. In the table, version is major*100 + minor%100: minor 123
// gives 623, minor -5 gives 595, major 1234 gives 123400, and major 0 with minor 100 gives 0.
constexpr const char kGoodSys[] =
    "major=6 minor=1 version=601 build=15047 phase=0 product=[6.1] "
    "unique=[kest_x86_64_ks1019] os=[TOVA]";

// clang-format off
const SysCase kSysCases[] = {
    {"Good", {}, {}, "rc=0 err=-7", kGoodSys, {}},
    {"MinorAbove99", {{"minorversion", "123"}}, {}, "rc=0 err=-7",
     "major=6 minor=123 version=623 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
    {"NegativeMinor", {{"minorversion", "-5"}}, {}, "rc=0 err=-7",
     "major=6 minor=-5 version=595 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
    {"MajorTooLongForFiveBytes", {{"majorversion", "12345"}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read major version in ") + kSysPath}},
    {"LongestMajor", {{"majorversion", "1234"}, {"minorversion", "0"}}, {}, "rc=0 err=-7",
     "major=1234 minor=0 version=123400 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
    {"Version99IsInvalidButFilled", {{"majorversion", "0"}, {"minorversion", "99"}}, {},
     "rc=-1 err=6",
     "major=0 minor=99 version=99 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]",
     {"bad buildnumber or version of system in [/]: 15047, 0, 99"}},
    {"Minor100GivesVersion0", {{"majorversion", "0"}, {"minorversion", "100"}}, {},
     "rc=-1 err=6", "", {"bad buildnumber or version of system in [/]: 15047, 0, 100"}},
    {"Build0IsInvalid", {{"buildnumber", "0"}}, {}, "rc=-1 err=6", "",
     {"bad buildnumber or version of system in [/]: 0, 6, 1"}},
    {"BuildWithoutDigits", {{"buildnumber", "x1"}}, {}, "rc=-1 err=6", "",
     {"bad buildnumber or version of system in [/]: x1, 6, 1"}},
    {"NoMinor", {{"minorversion", kAbsent}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read minor version in ") + kSysPath}},
    {"NoBuildphase", {{"buildphase", kAbsent}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read buildphase in ") + kSysPath}},
    {"NoBuildnumber", {{"buildnumber", kAbsent}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read buildnumber in ") + kSysPath}},
    {"BuildnumberOfNineDigits", {{"buildnumber", "123456789"}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read buildnumber in ") + kSysPath}},
    {"MajorWithoutValue", {{"majorversion", ""}}, {}, "rc=-1 err=6", "",
     {std::string("fail to read major version in ") + kSysPath}},
    {"BuildphaseKeepsLow32Bits", {{"buildphase", "4294967297"}, {"buildnumber", " 99999999"}},
     {}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=99999999 phase=1 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
    {"NumbersStopAtTheFirstNonDigit", {{"majorversion", "+6x"}, {"buildnumber", "15047b"}}, {},
     "rc=0 err=-7", kGoodSys, {}},
    {"NoUnique", {}, {{"unique", kAbsent}}, "rc=-1 err=8", "",
     {"fail to read company in //etc.defaults/kestinfo.conf"}},
    {"UniqueOf128Fits", {}, {{"unique", std::string(128, 'u')}}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[6.1] unique=[" +
         std::string(128, 'u') + "] os=[TOVA]", {}},
    {"UniqueOf129DoesNot", {}, {{"unique", std::string(129, 'u')}}, "rc=-1 err=8", "",
     {"fail to read company in //etc.defaults/kestinfo.conf"}},
    {"OsName", {}, {{"os_name", "KestOS"}}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[KestOS]", {}},
    {"OsNameOfEight", {}, {{"os_name", "ABCDEFGH"}}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[ABCDEFGH]", {}},
    {"OsNameOfNineGivesTova", {}, {{"os_name", "ABCDEFGHI"}}, "rc=0 err=-7", kGoodSys, {}},
    {"EmptyOsNameIsPresent", {}, {{"os_name", "\"\""}}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[6.1] "
     "unique=[kest_x86_64_ks1019] os=[]", {}},
    {"ProductOf32", {{"productversion", std::string(32, 'p')}}, {}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[" + std::string(32, 'p') +
         "] unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
    {"ProductOf33IsLoggedAndLeftEmpty", {{"productversion", std::string(33, 'p')}}, {},
     "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]",
     {std::string("fail to read porduct version in ") + kSysPath}},
    {"NoProductIsSilent", {{"productversion", kAbsent}}, {}, "rc=0 err=-7",
     "major=6 minor=1 version=601 build=15047 phase=0 product=[] "
     "unique=[kest_x86_64_ks1019] os=[TOVA]", {}},
};
// clang-format on

class SysInfo : public testing::TestWithParam<SysCase> {
  protected:
    // Each parameterised case gets a fresh sandbox, so no files carry over between rows.
    Sandbox sb;
};

// The table expects these limits. Major takes at most four characters, since "12345" fails and
// "1234" works. Buildnumber takes at most eight, since nine digits fail while " 99999999" passes.
// unique fits up to 128, os_name up to 8 (nine falls back to TOVA), and productversion up to 32
// (33 is logged and left empty). Numbers stop at the first non-digit ("+6x" reads 6), buildphase
// keeps the low 32 bits (4294967297 gives 1), and versions 0 and 99 or build 0 give err 6.
TEST_P(SysInfo, ReadsTheRunningSystem) {
    const SysCase &c = GetParam();
    sb.Write("/etc.defaults/VERSION", KvFile(kSysVersion, c.version));
    sb.Write("/etc.defaults/kestinfo.conf", KvFile(kSysConf, c.conf));
    ReadResult r = ReadSys(sb, "/");
    EXPECT_EQ(r.status, c.status);
    // The record is compared only when the case gives one, because after some failures the fields
    // are partly set.
    if (!c.record.empty()) {
        EXPECT_EQ(r.record, c.record);
    }
    // The log is always compared, so a silent case must log nothing.
    EXPECT_EQ(r.logged, c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysInfo, testing::ValuesIn(kSysCases), CaseName());

TEST(SysInfoFiles, MissingFilesAndOtherRoots) {
    Sandbox sb;
    // With no files at all the conf file is the one reported, with err 8, so it is read before
    // VERSION.
    ReadResult r = ReadSys(sb, "/");
    EXPECT_EQ(r.status, "rc=-1 err=8");
    EXPECT_EQ(r.logged, Lines{"fail to read company in //etc.defaults/kestinfo.conf"});

    // With the conf present, the missing VERSION becomes the failure: err 6 and the major-version
    // line.
    sb.Write("/etc.defaults/kestinfo.conf", KvFile(kSysConf));
    r = ReadSys(sb, "/");
    EXPECT_EQ(r.status, "rc=-1 err=6");
    EXPECT_EQ(r.logged, Lines{"fail to read major version in //etc.defaults/VERSION"});

    // A system partition mounted elsewhere; the running system's files are not read.
    sb.Write("/tmpRoot/etc.defaults/kestinfo.conf", KvFile(kSysConf, {{"os_name", "disk"}}));
    // Build 0 makes this root fail. The record still carries os=[disk], which proves the reader
    // took both files from /tmpRoot, and the log names that root in brackets.
    sb.Write("/tmpRoot/etc.defaults/VERSION", KvFile(kSysVersion, {{"buildnumber", "0"}}));
    r = ReadSys(sb, "/tmpRoot");
    EXPECT_EQ(r.status, "rc=-1 err=6");
    EXPECT_EQ(r.logged, Lines{"bad buildnumber or version of system in [/tmpRoot]: 0, 6, 1"});
    EXPECT_EQ(r.record,
              "major=6 minor=1 version=601 build=0 phase=0 product=[6.1] "
              "unique=[kest_x86_64_ks1019] os=[disk]");
}

// The paths have 128 bytes: a root that does not leave room for them is
// refused rather than read under a shorter name.
TEST(SysInfoFiles, RootTooLongForThePath) {
    Sandbox sb;
    // A 100-byte root plus the 27 bytes of "/etc.defaults/kestinfo.conf" makes 127, which leaves
    // the terminating NUL inside 128 bytes. over adds one byte, making 128.
    std::string fits = "/" + std::string(99, 'r');  // + "/etc.defaults/kestinfo.conf" = 127
    std::string over = "/" + std::string(100, 'r');
    // Both roots get complete, valid files, so only the root's length can make the reads differ.
    for (const std::string &root : {fits, over}) {
        sb.Write(root + "/etc.defaults/VERSION", KvFile(kSysVersion));
        sb.Write(root + "/etc.defaults/kestinfo.conf", KvFile(kSysConf));
    }
    EXPECT_EQ(ReadSys(sb, fits).status, "rc=0 err=-7");
    ReadResult r = ReadSys(sb, over);
    // The over-long root fails like a missing conf file, with err 8, because the conf path is the
    // first one built.
    EXPECT_EQ(r.status, "rc=-1 err=8");
    ASSERT_EQ(r.logged.size(), 1u);
    // rfind(..., 0) == 0 is a prefix test, so only the start of the logged line is checked.
    EXPECT_EQ(r.logged[0].rfind("fail to read company in " + over, 0), 0u) << r.logged[0];
}

struct PatchCase {
    const char *name;
    Keys version;  // overrides of kPatchVersion
    // Expected first output line, as for SysCase.
    const char *status;
    std::string record;  // empty: not looked at
    // Expected updater_util log lines, in order.
    Lines logged;
};

// Gives gtest the case name for failure output.
void PrintTo(const PatchCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr const char kPatchDir[] = "/volume1/upd@te";
// Version 700 is 7*100 + 0. The sizes match kPatchVersion, including the value above 32 bits and
// the -1.
constexpr const char kGoodPatch[] =
    "major=7 minor=0 version=700 build=16000 phase=2 product=[7.0] unique=[kest_x86_64_ks1019] "
    "sizes=123456789012,2048,512,-1";

// clang-format off
const PatchCase kPatchCases[] = {
    {"Good", {}, "rc=0 err=-7", kGoodPatch, {}},
    {"NoUniqueIsSilent", {{"unique", kAbsent}}, "rc=-1 err=9", "", {}},
    {"UniqueOf129", {{"unique", std::string(129, 'u')}}, "rc=-1 err=9", "", {}},
    {"NoMajor", {{"majorversion", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to read new major version"}},
    {"MajorTooLongForFiveBytes", {{"majorversion", "12345"}}, "rc=-1 err=7", "",
     {"Fail to read new major version"}},
    {"NoMinor", {{"minorversion", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to read new minor version"}},
    {"NoBuildphase", {{"buildphase", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to read new build phase"}},
    {"NoBuildnumber", {{"buildnumber", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to read new build number"}},
    {"NoExtractsize", {{"extractsize", kAbsent}}, "rc=-1 err=7", "", {"Fail to get patch size"}},
    {"ExtractsizeOf128", {{"extractsize", std::string(128, '1')}}, "rc=-1 err=7", "",
     {"Fail to get patch size"}},
    {"NoPackageSize", {{"packageextractsize", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to get package size"}},
    {"NoIndexdbSize", {{"indexdbextractsize", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to get indexdb size"}},
    {"NoHdpackSize", {{"kesthdpackimgextractsize", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to get kesthdpack size"}},
    {"FirstMissingKeyIsReported", {{"minorversion", kAbsent}, {"extractsize", kAbsent}},
     "rc=-1 err=7", "", {"Fail to read new minor version"}},
    {"ProductOf33IsLoggedAndLeftEmpty", {{"productversion", std::string(33, 'p')}},
     "rc=0 err=-7",
     "major=7 minor=0 version=700 build=16000 phase=2 product=[] unique=[kest_x86_64_ks1019] "
     "sizes=123456789012,2048,512,-1",
     {"Fail to read new product version"}},
    {"ProductLoggedBeforeAMissingBuild",
     {{"productversion", std::string(33, 'p')}, {"buildnumber", kAbsent}}, "rc=-1 err=7", "",
     {"Fail to read new product version", "Fail to read new build number"}},
    {"ZeroSizesAccepted",
     {{"extractsize", "0"}, {"packageextractsize", "x"}, {"indexdbextractsize", "\"\""},
      {"kesthdpackimgextractsize", "-0"}},
     "rc=0 err=-7",
     "major=7 minor=0 version=700 build=16000 phase=2 product=[7.0] unique=[kest_x86_64_ks1019] "
     "sizes=0,0,0,0", {}},
    {"Build0IsInvalidButFilled", {{"buildnumber", "0"}}, "rc=-1 err=7",
     "major=7 minor=0 version=700 build=0 phase=2 product=[7.0] unique=[kest_x86_64_ks1019] "
     "sizes=123456789012,2048,512,-1",
     {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 7, 0"}},
    {"Version99IsInvalid", {{"majorversion", "0"}, {"minorversion", "99"}}, "rc=-1 err=7", "",
     {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 16000, 0, 99"}},
};
// clang-format on

class PatchVersionRecord : public testing::TestWithParam<PatchCase> {
  protected:
    // A fresh sandbox for each row.
    Sandbox sb;
};

// The table expects a missing or 129-byte unique to fail silently with err 9. Each other missing
// key gives err 7 and logs only the first key found missing: a missing minor is reported ahead of
// a missing extractsize. An overlong product is logged, its field is left empty, and reading goes
// on, so that line comes before a later missing-build line. Sizes of "x", a quoted empty value, or
// "-0" read as 0 and are accepted.
TEST_P(PatchVersionRecord, ReadsThePackage) {
    const PatchCase &c = GetParam();
    // The reader gets only the directory and looks for VERSION inside it.
    sb.Write(std::string(kPatchDir) + "/VERSION", KvFile(kPatchVersion, c.version));
    ReadResult r = ReadPatch(sb, kPatchDir);
    EXPECT_EQ(r.status, c.status);
    if (!c.record.empty()) {
        EXPECT_EQ(r.record, c.record);
    }
    EXPECT_EQ(r.logged, c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchVersionRecord, testing::ValuesIn(kPatchCases), CaseName());

// The package's VERSION must be a non-empty regular file its owner may read.
TEST(PatchInfoFile, MustBeAReadableRegularFile) {
    // One valid text, reused by every case that needs a readable file.
    const std::string good = KvFile(kPatchVersion);
    struct Case {
        const char *name;
        // Sets up the sandbox for the case: a file, a directory, a link, or nothing.
        std::function<void(Sandbox &)> make;
        // Whether the reader should succeed and return kGoodPatch.
        bool usable;
    } const cases[] = {
        {"Missing", [](Sandbox &) {}, false},
        {"Empty", [](Sandbox &sb) { sb.Write("/volume1/upd@te/VERSION", ""); }, false},
        {"Directory", [](Sandbox &sb) { sb.Mkdir("/volume1/upd@te/VERSION"); }, false},
        {"NoOwnerRead", [&](Sandbox &sb) { sb.Write("/volume1/upd@te/VERSION", good, 044); },
         false},
        {"OwnerReadOnly", [&](Sandbox &sb) { sb.Write("/volume1/upd@te/VERSION", good, 0400); },
         true},
        {"LinkToAFile",
         [&](Sandbox &sb) {
             // The link target holds the valid text, so the link case differs from OwnerReadOnly
             // only in being a link.
             sb.Write("/volume1/real", good);
             // The reader follows the link at the VERSION path to a regular file and accepts it. A
             // link to a missing file is refused.
             sb.Symlink("/volume1/real", "/volume1/upd@te/VERSION");
         },
         true},
        {"DanglingLink",
         [](Sandbox &sb) { sb.Symlink("/volume1/none", "/volume1/upd@te/VERSION"); }, false},
    };
    // A fresh sandbox per case keeps one case's file from leaking into the next. SCOPED_TRACE adds
    // the case name to each failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        // The directory always exists, so "Missing" lacks only the file. Mode 044 gives read
        // access to group and others but not to the owner, and it is refused, while 0400 is
        // accepted.
        sb.Mkdir(kPatchDir);
        c.make(sb);
        ReadResult r = ReadPatch(sb, kPatchDir);
        // Each usable form must give the whole good record and log nothing.
        if (c.usable) {
            EXPECT_EQ(r.status, "rc=0 err=-7");
            EXPECT_EQ(r.record, kGoodPatch);
            EXPECT_EQ(r.logged, Lines{});
        } else {
            // Every unusable form gives the same err 7 and the same log line, whatever the reason.
            EXPECT_EQ(r.status, "rc=-1 err=7");
            EXPECT_EQ(r.logged, Lines{"the file [/volume1/upd@te/VERSION]"});
        }
    }
}

TEST(PatchInfoFile, DirectoryTooLongForThePath) {
    Sandbox sb;
    // 503 bytes; with "/VERSION" 511
    std::string fits = "/volume1/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                       std::string(92, 'c');
    // One byte longer, so the path with "/VERSION" reaches 512.
    std::string over = fits + "d";
    sb.Write(fits + "/VERSION", KvFile(kPatchVersion));
    EXPECT_EQ(ReadPatch(sb, fits).status, "rc=0 err=-7");
    ReadResult r = ReadPatch(sb, over);
    EXPECT_EQ(r.status, "rc=-1 err=7");
    ASSERT_EQ(r.logged.size(), 1u);
    // Checks the prefix only: the line starts with the directory that was passed.
    EXPECT_EQ(r.logged[0].rfind("the file [" + over, 0), 0u) << r.logged[0];
}

// Each null argument gives -1 and one "bad parameters" line, and err keeps -7, so no error code is
// written.
TEST(VersionReaders, MissingArgumentsSetNoError) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        SysVersionInfo sys;
        PatchVersionInfo patch;
        int err = -7;
        // Six calls with one argument null each, three per reader, which gives the six log lines
        // expected below.
        int rcs[] = {UPDTGetSysInfo(nullptr, &sys, &err),  UPDTGetSysInfo("/", nullptr, &err),
                     UPDTGetSysInfo("/", &sys, nullptr),   UPDTGetPatchInfo(nullptr, &patch, &err),
                     UPDTGetPatchInfo("/", nullptr, &err), UPDTGetPatchInfo("/", &patch, nullptr)};
        for (int rc : rcs) {
            printf("%d ", rc);
        }
        printf("err=%d\n", err);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1 -1 -1 err=-7\n");
    EXPECT_EQ(SourceLogged(r, "updater_util"), Lines(6, "bad parameters"));
}

// The version check, with the files it writes.
struct Sys {
    // Only the fields UPDTCheckVersion is fed; RunCheck derives the rest.
    int major, minor, buildphase, build;
    const char *product;
};
struct Patch {
    int major, build;
    // The patch minor is not given, so RunCheck leaves it 0.
    const char *product;
};

struct CheckCase {
    const char *name;
    Sys sys;
    Patch patch;
    // Both are passed straight to UPDTCheckVersion.
    int net, allowEqual;
    const char *status;
    Lines logged;
    const char *extramsg;   // the message file's whole text; NULL: no file
    const char *updateLog;  // the update log's message; NULL: no log
};

void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.name;
}

// The exact text the message file should hold when the check gives advice: one extramsg line with
// the text in quotes.
std::string Advice(const char *text) {
    return std::string("extramsg=\"") + text + "\"\n";
}

// clang-format off
const CheckCase kCheckCases[] = {
    // The upgrade path, row by row.
    {"Version200", {2, 0, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=200"}, "Please upgrade to TOVA 2.1 first.", nullptr},
    {"Version201", {2, 1, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=201"}, "Please upgrade to TOVA 4.3 first.", nullptr},
    {"Version402", {4, 2, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=402"}, "Please upgrade to TOVA 4.3 first.", nullptr},
    {"Version403", {4, 3, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=403"}, "Please upgrade to TOVA 5.0 first.", nullptr},
    {"Version499", {4, 99, 0, 5000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=499"}, "Please upgrade to TOVA 5.0 first.", nullptr},
    {"Build5564", {5, 2, 0, 5564, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=502"}, "Please upgrade to TOVA 5.2-5565 first.", nullptr},
    {"Build5565", {5, 2, 0, 5565, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=502"}, "Please upgrade to TOVA 6.0-7321 first.", nullptr},
    {"Build7320", {6, 0, 0, 7320, "6.0"}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=20",
     {"orgTOVAVersion=600"}, "Please upgrade to TOVA 6.0-7321 first.", nullptr},
    {"Build7321GoesOn", {6, 0, 0, 7321, ""}, {7, 7322, "7.0"}, 0, 0, "rc=0 err=-7",
     {"orgBuildNumber = 7321, newBuildNumber=7322"}, nullptr,
     "Upgrade from version 6.0.0.7321 to version 7.0.7322"},
    // The major versions come first.
    {"SystemMajor1", {1, 9, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0, "rc=-1 err=13",
     {"orgMajorVersion=1, patch version: 7"}, nullptr, nullptr},
    {"PatchMajor1", {6, 1, 0, 15047, ""}, {1, 16000, "1.0"}, 1, 1, "rc=-1 err=13",
     {"orgMajorVersion=6, patch version: 1"}, nullptr, nullptr},
    // The build order.
    {"NewerBuild", {6, 1, 2, 15047, ""}, {7, 16000, "7.0"}, 0, 0, "rc=0 err=-7",
     {"orgBuildNumber = 15047, newBuildNumber=16000"}, nullptr,
     "Upgrade from version 6.1.2.15047 to version 7.0.16000"},
    {"ProductVersionNamesTheSystem", {6, 1, 2, 15047, "6.1.2"}, {7, 16000, ""}, 0, 0,
     "rc=0 err=-7", {"orgBuildNumber = 15047, newBuildNumber=16000"}, nullptr,
     "Upgrade from version 6.1.2.15047 to version .16000"},
    {"EqualBuildRefused", {6, 1, 0, 15047, "6.1"}, {7, 15047, "7.0"}, 0, 0, "rc=-1 err=10",
     {"orgBuildNumber = 15047, newBuildNumber=15047"}, nullptr, nullptr},
    {"EqualBuildAllowed", {6, 1, 0, 15047, "6.1"}, {7, 15047, "7.0"}, 0, 1, "rc=0 err=-7",
     {"orgBuildNumber = 15047, newBuildNumber=15047"}, nullptr,
     "Upgrade from version 6.1.15047 to version 7.0.15047"},
    {"EqualBuildInNetworkInstall", {6, 1, 0, 15047, "6.1"}, {7, 15047, "7.0"}, 1, 0,
     "rc=0 err=-7", {"orgBuildNumber = 15047, newBuildNumber=15047"}, nullptr,
     "Upgrade from version 6.1.15047 to version 7.0.15047"},
    {"OlderBuildRefusedEvenWithBoth", {6, 1, 0, 15047, "6.1"}, {7, 15046, "7.0"}, 1, 1,
     "rc=-1 err=10", {"orgBuildNumber = 15047, newBuildNumber=15046"}, nullptr, nullptr},
    // A network install skips the upgrade path: a system of any age goes.
    {"NetworkInstallOfAnOldSystem", {4, 2, 0, 3000, ""}, {7, 3000, "7.0"}, 1, 0, "rc=0 err=-7",
     {"orgBuildNumber = 3000, newBuildNumber=3000"}, nullptr,
     "Upgrade from version 4.2.0.3000 to version 7.0.3000"},
    {"NetworkInstallOfAVeryOldSystem", {2, 0, 0, 1000, ""}, {7, 16000, "7.0"}, 1, 0,
     "rc=0 err=-7", {"orgBuildNumber = 1000, newBuildNumber=16000"}, nullptr,
     "Upgrade from version 2.0.0.1000 to version 7.0.16000"},
};
// clang-format on

SandboxResult RunCheck(Sandbox &sb, const Sys &s, const Patch &p, int net, int allowEqual) {
    // Builds the records by hand rather than reading files, so a row can set any combination of
    // values.
    return sb.RunFn([&] {
        SysVersionInfo sys = {};
        sys.major = s.major;
        sys.minor = s.minor;
        // Same derivation as the reader for minor values below 100: 6 and 1 give 601.
        sys.version = s.major * 100 + s.minor;
        sys.buildphase = s.buildphase;
        sys.build = s.build;
        // A product longer than the field is cut down rather than overrunning it.
        snprintf(sys.productversion, sizeof(sys.productversion), "%s", s.product);
        PatchVersionInfo patch = {};
        patch.major = p.major;
        // The patch minor stays 0, so version is the major times 100.
        patch.version = p.major * 100;
        patch.build = p.build;
        snprintf(patch.productversion, sizeof(patch.productversion), "%s", p.product);
        int err = -7;
        int rc = UPDTCheckVersion(&sys, &patch, net, allowEqual, &err);
        printf("rc=%d err=%d\n", rc, err);
        return 0;
    });
}

// regex_match must cover the whole log, so it has to be exactly one line: a date and time, a tab,
// the message, and a newline. Group 1 is the message.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*)\n)");

class CheckVersion : public testing::TestWithParam<CheckCase> {
  protected:
    Sandbox sb;
};

// The table expects a system or patch major of 1 to give err 13, even with both flags set. Older
// systems get err 20 and advice for the next step: version 200 goes to 2.1, versions below 403 to
// 4.3, versions below 500 to 5.0, build 5564 to 5.2-5565, and builds 5565 through 7320 to
// 6.0-7321. An equal build gives err 10 unless allowEqual or net is set, an older build always
// gives err 10, and net skips the step advice.
TEST_P(CheckVersion, DecidesAndReports) {
    const CheckCase &c = GetParam();
    SandboxResult r = RunCheck(sb, c.sys, c.patch, c.net, c.allowEqual);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    // Only the status line is compared, because RunCheck prints nothing else.
    EXPECT_EQ(r.out, std::string(c.status) + "\n");
    EXPECT_EQ(SourceLogged(r, "updater"), c.logged);
    if (c.extramsg != nullptr) {
        // When advice is expected, the file's whole text must be exactly that line.
        EXPECT_EQ(sb.Read("/tmp/update.message"), Advice(c.extramsg));
    } else {
        // Rows with no advice must not create the message file at all.
        EXPECT_FALSE(sb.Exists("/tmp/update.message"));
    }
    if (c.updateLog != nullptr) {
        std::string log = sb.Read("/var/log/kestupdate.log");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log, m, kLogLine)) << log;
        // A system with a product is named product.build ("6.1.15047"), and one without is named
        // major.minor.phase.build ("6.1.2.15047"). The patch is always product.build, so an empty
        // product gives ".16000".
        EXPECT_EQ(m[1], c.updateLog);
    } else {
        // A refused check writes no update log.
        EXPECT_FALSE(sb.Exists("/var/log/kestupdate.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckVersion, testing::ValuesIn(kCheckCases), CaseName());

TEST(CheckVersionMessage, ReplacesAnEarlierAdviceAndKeepsOtherLines) {
    Sandbox sb;
    // The advice line sits between two other lines, to show that it is replaced where it stands.
    sb.Write("/tmp/update.message", "other=1\nextramsg=\"old advice\"\nlast=2\n");
    SandboxResult r = RunCheck(sb, {4, 2, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0);
    EXPECT_EQ(r.out, "rc=-1 err=20\n");
    // The other lines stay in their places and only the extramsg value changes.
    EXPECT_EQ(sb.Read("/tmp/update.message"),
              "other=1\nextramsg=\"Please upgrade to TOVA 4.3 first.\"\nlast=2\n");
}

TEST(CheckVersionMessage, FailedWriteIsOnlyLogged) {
    Sandbox sb;
    // A directory at the message path makes the write fail.
    sb.Mkdir("/tmp/update.message");
    SandboxResult r = RunCheck(sb, {4, 2, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0);
    // The refusal code is unchanged even though the advice could not be written, and the failure
    // shows only as a second log line.
    EXPECT_EQ(r.out, "rc=-1 err=20\n");
    EXPECT_EQ(SourceLogged(r, "updater"),
              (Lines{"orgTOVAVersion=402",
                     "Failed to VLIBCFileSetKeyValue[0x0900 file_set_key_value:69]"}));
}

TEST(CheckVersionMessage, LinkPlantedInTmpIsNotFollowed) {
    Sandbox sb;
    // The message path is a link to a file that does not exist yet.
    sb.Symlink("/etc/made-by-link", "/tmp/update.message");
    SandboxResult r = RunCheck(sb, {4, 2, 0, 3000, ""}, {7, 16000, "7.0"}, 0, 0);
    EXPECT_EQ(r.out, "rc=-1 err=20\n");
    // The link's target must not be created by the advice write.
    EXPECT_FALSE(sb.Exists("/etc/made-by-link"));
    // Only the number of lines is checked: the version line plus one more.
    ASSERT_EQ(SourceLogged(r, "updater").size(), 2u) << r.Describe();
}

TEST(CheckVersionArguments, MissingRecordsSetNoError) {
    Sandbox sb;
    // Each of the three calls passes one null pointer, so each must return -1 without writing err.
    SandboxResult r = sb.RunFn([] {
        SysVersionInfo sys = {};
        PatchVersionInfo patch = {};
        int err = -7;
        printf("%d %d %d err=%d\n", UPDTCheckVersion(nullptr, &patch, 0, 0, &err),
               UPDTCheckVersion(&sys, nullptr, 0, 0, &err),
               UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), err);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 -1 -1 err=-7\n");
    // One "bad parameters" line per call.
    EXPECT_EQ(SourceLogged(r, "updater"), Lines(3, "bad parameters"));
}

// The readers and the check together, as the disk check and the analysis use them.
TEST(CheckVersionRecords, FromTheFiles) {
    Sandbox sb;
    // Unchanged base files: system 6.1 build 15047 and package 7.0 build 16000.
    sb.Write("/etc.defaults/VERSION", KvFile(kSysVersion));
    sb.Write("/etc.defaults/kestinfo.conf", KvFile(kSysConf));
    sb.Write("/volume1/upd@te/VERSION", KvFile(kPatchVersion));
    SandboxResult r = sb.RunFn([] {
        SysVersionInfo sys;
        PatchVersionInfo patch;
        int err = -7;
        // The records come from the readers here, not from RunCheck, so the check sees the values
        // the files produce.
        int rc = UPDTGetSysInfo("/", &sys, &err);
        // rc adds up the three returns. With the returns seen in this file, 0 and -1, a sum of 0
        // means all three succeeded.
        rc += UPDTGetPatchInfo("/volume1/upd@te", &patch, &err);
        rc += UPDTCheckVersion(&sys, &patch, 0, 0, &err);
        printf("rc=%d err=%d\n", rc, err);
        return 0;
    });
    EXPECT_EQ(r.out, "rc=0 err=-7\n");
    std::smatch m;
    std::string log = sb.Read("/var/log/kestupdate.log");
    ASSERT_TRUE(std::regex_match(log, m, kLogLine)) << log;
    // The system product "6.1" from the file gives "6.1.15047", and the patch gives "7.0.16000".
    EXPECT_EQ(m[1], "Upgrade from version 6.1.15047 to version 7.0.16000");
}

TEST(CompareVersionString, ComparesPartByPart) {
    // Compared equal to "1.", so only the first 31 characters take part.
    std::string cut = "1." + std::string(29, '0') + "5";  // the 5 lies past 31 characters
    struct Case {
        const char *first, *second;
        int result;
    } const cases[] = {
        {"1.2", "1.10", -1},
        {"1.10", "1.2", 1},
        {"2", "10", -1},
        {"1.0.rc", "1.0.beta", 1},
        {"1.0.beta", "1.0.alpha", 1},
        {"1.0.alpha", "1.0.beta", -1},
        {"1.0.RC", "1.0.rc", 0},
        {"1.0.Beta", "1.0.rc", -1},
        {"1.0.rc", "1.0.0", -1},
        {"1.0.x", "1.0.0", 0},
        {"1", "1.0", -1},
        {"1.0", "1", 1},
        {"1.", "1.0", 0},
        {"1.0", "1.", 0},
        {"1.2.", "1.2", 0},
        {"1.2", "1.2.", 0},
        {"1.", "1.1", -1},
        {"1..2", "1.0.2", 0},
        {"6.1.2", "6.1.2", 0},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        {cut.c_str(), "1.", 0},
        {"1.0.0", "1.0", 1},
    };
    // The table expects exactly -1, 0 or 1. Numbers compare by value, so 1.2 is below 1.10. Words
    // rank alpha, beta, rc regardless of case, and all rank below 0, while an unknown word such as
    // "x" equals 0. A missing part ranks below an empty part, which equals 0: "1" is below "1.0",
    // yet "1." equals "1.0". A null on either side gives 0.
    for (const Case &c : cases) {
        EXPECT_EQ(UPDTCompareVersionString(c.first, c.second), c.result)
            << (c.first ? c.first : "NULL") << " vs " << (c.second ? c.second : "NULL");
    }
}

}  // namespace
