// Service configuration files: the paths of the layers, the rules of a base
// file, loading and merging the layers, writing a layer, and the listing of
// the configured services with the moving aside of invalid base files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "list_support.h"
#include "platform.h"
#include "service_support.h"
#include "syscall_seam.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// Sorts a copy (the parameter is by value) and joins it one line per entry, so two logs compare
// regardless of the order of their lines.
std::string Sorted(Lines v) {
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string &l : v) {
        s += l + "\n";
    }
    return s;
}

// ------------------------------------------------------------ layer paths

TEST(ServiceCfgPath, LayersArgumentsAndBuffers) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        std::string out;
        char buf[64];
        // Resets the error before each call so Rec() reports only that call. On success it prints
        // the path, on failure the record.
        auto get = [&](int layer, const char *serv, char *p, int cb) {
            ResetErr();
            int rc = KESTServiceCfgConfigPathGet(layer, serv, p, cb);
            out += std::to_string(rc) + " " + (rc == 0 ? std::string(p) : Rec()) + "\n";
        };
        get(0, "smb", buf, sizeof(buf));
        get(1, "smb", buf, sizeof(buf));
        get(2, "smb", buf, sizeof(buf));
        get(3, "smb", buf, sizeof(buf));
        get(-1, "smb", buf, sizeof(buf));
        get(0, nullptr, buf, sizeof(buf));
        get(0, "smb", nullptr, sizeof(buf));
        get(0, "smb", buf, 0);
        // "/run/kestservice/service/smb.cfg" is 32 bytes: a cut path is none.
        get(2, "smb", buf, 33);
        get(2, "smb", buf, 32);
        printf("%s", out.c_str());
        return 0;
    });
    // Layers 0, 1 and 2 give the base, override and runtime paths. Layer 3 or -1, a null name, a
    // null buffer and a zero size all give -1 with 0x0D00. A 33-byte buffer holds the 32
    // characters plus the terminator; 32 bytes gives -1 with 0x0100 instead of a cut path.
    EXPECT_EQ(r.out,
              "0 /usr/kest/etc/kestservice.d/smb.cfg\n"
              "0 /usr/kest/etc/kestservice.override/smb.cfg\n"
              "0 /run/kestservice/service/smb.cfg\n"
              "-1 0x0D00 servicecfg_config_path_get\n"
              "-1 0x0D00 servicecfg_config_path_get\n"
              "-1 0x0D00 servicecfg_config_path_get\n"
              "-1 0x0D00 servicecfg_config_path_get\n"
              "-1 0x0D00 servicecfg_config_path_get\n"
              "0 /run/kestservice/service/smb.cfg\n"
              "-1 0x0100 servicecfg_config_path_get\n")
        << r.Describe();
    // Only the pointer and size checks log; a layer out of range fails without a log line.
    EXPECT_EQ(Logged(r),
              (Lines{"servicecfg_config_path_get: Invaild Argument (((void *)0) != szServ)=[0]\n",
                     "servicecfg_config_path_get: Invaild Argument (((void *)0) != szPath)=[0]\n",
                     "servicecfg_config_path_get: Invaild Argument (0 < cbPath)=[0]\n"}));
}

// ------------------------------------------------------------- validation

struct ValidateCase {
    const char *name;
    const char *text;    // the base file
    const char *failed;  // the rule's log line; "" when the file passes, NULL for no JSON
};

// Names each parameter by its case name in GoogleTest output.
void PrintTo(const ValidateCase &c, std::ostream *os) {
    *os << c.name;
}

// Base-layer file of service "s", written by each validation case and checked back unchanged.
constexpr char kPath[] = "/usr/kest/etc/kestservice.d/s.cfg";

// Rules in order: "auto_start" must be a string, and null counts as missing. "init_job_map" must
// be an object holding a non-empty "upstart" array; "sysv" must be an array. Other known members
// may be null but not of another type. "required_resource" must be an object of non-empty arrays,
// and "firewall_section_map" non-empty. The top level must be an object. Unknown members pass.
const ValidateCase kValidateCases[] = {
    {"minimal", kMinimalBase, ""},
    {"every_rule_and_unnamed_members",
     R"({"service_name":"s","user_controllable":"yes","support_one_click_enable":"no",
         "auto_start":"no","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
         "init_job_map":{"upstart":["u"],"sysv":["v"]},"required_kestservice":["a"],
         "conflict_kestservice":["b"],"firewall_section_map":["f"],"status_hook":"h",
         "start_hook":"h","stop_hook":"h","restart_hook":"h","reload_hook":"h",
         "display_name":"S","skip_bootup_check":"yes","request_service":["r"],
         "set_start_on_bootup":"yes","set_stop_on_bootup":"yes","is_package":"yes",
         "pause":"yes","anything":{"else":[]}})",
     ""},
    {"null_optional_member", R"({"service_name":null,"auto_start":"yes",
                                 "init_job_map":{"upstart":["u"]}})",
     ""},
    {"auto_start_missing", R"({"init_job_map":{"upstart":["u"]}})",
     "required key [auto_start] not exist"},
    {"auto_start_null", R"({"auto_start":null,"init_job_map":{"upstart":["u"]}})",
     "required key [auto_start] not exist"},
    {"auto_start_number", R"({"auto_start":1,"init_job_map":{"upstart":["u"]}})",
     "[auto_start] json type is not correct"},
    {"optional_member_of_wrong_type",
     R"({"display_name":["x"],"auto_start":"yes","init_job_map":{"upstart":["u"]}})",
     "[display_name] json type is not correct"},
    {"init_job_map_missing", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
    {"init_job_map_empty", R"({"auto_start":"yes","init_job_map":{}})",
     "required key [upstart] not exist"},
    {"init_job_map_array", R"({"auto_start":"yes","init_job_map":["u"]})",
     "[init_job_map] json type is not correct"},
    {"upstart_empty", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
     "[upstart] json array is empty"},
    {"sysv_string", R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":"x"}})",
     "[sysv] json type is not correct"},
    {"required_resource_string",
     R"({"required_resource":"x","auto_start":"yes","init_job_map":{"upstart":["u"]}})",
     "[required_resource] is not a json type object"},
    {"required_resource_volume_empty",
     R"({"required_resource":{"volume":[]},"auto_start":"yes","init_job_map":{"upstart":["u"]}})",
     "[volume] json array is empty"},
    {"firewall_section_map_empty",
     R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"firewall_section_map":[]})",
     "[firewall_section_map] json array is empty"},
    {"top_level_array", R"([{"auto_start":"yes"}])", "[(null)] is not a json type object"},
    {"top_level_string", R"("text")", "[(null)] is not a json type object"},
    {"not_json", R"({"auto_start":"yes",)", nullptr},
    {"empty_file", "", nullptr},
};

class ServiceCfgValidate : public testing::TestWithParam<ValidateCase> {};

// A passing file gives 0 with an empty record and no log. A broken rule gives -1 with 0x4000, the
// rule's line, then the file's failure line. Text that is no JSON gives -1 and a single line
// naming the file.
TEST_P(ServiceCfgValidate, RulesInOrder) {
    const ValidateCase &c = GetParam();
    Sandbox sb;
    sb.Write(kPath, c.text);
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        int rc = KESTServiceCfgValidate(kPath);
        printf("%d %s\n", rc, Rec().c_str());
        return 0;
    });
    Lines logged;
    std::string out = "0 0x0000 (null)\n";
    // Null means no JSON at all: one log line naming the file and no rule line.
    if (c.failed == nullptr) {
        logged = {"servicecfg_validate: [" + std::string(kPath) + "] is not a json format file."};
        out = "-1 0x4000 servicecfg_validate\n";
    } else if (*c.failed != '\0') {
        logged = {"servicecfg_validate: " + std::string(c.failed),
                  "servicecfg_validate: [" + std::string(kPath) + "] CheckFromat failed"};
        out = "-1 0x4000 servicecfg_validate\n";
    }
    EXPECT_EQ(r.out, out) << r.Describe();
    EXPECT_EQ(Logged(r), logged);
    EXPECT_EQ(Canon(sb.Read(kPath)), Canon(std::string(c.text)));  // a check writes nothing
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgValidate, testing::ValuesIn(kValidateCases), CaseName());

TEST(ServiceCfgValidateFile, FilesThatCannotBeRead) {
    Sandbox sb;
    sb.Mkdir("/usr/kest/etc/kestservice.d/dir.cfg");
    sb.Write("/usr/kest/etc/kestservice.d/mem.cfg", kMinimalBase);
    sb.Write("/usr/kest/etc/plain", "");
    SandboxResult r = sb.RunFn([] {
        // Binds mem.cfg so every read of it fails; if that cannot be set up, the run exits 1.
        if (!UnreadableBind("/usr/kest/etc/kestservice.d/mem.cfg")) {
            return 1;
        }
        for (const char *p :
             {"/usr/kest/etc/kestservice.d/none.cfg", "/usr/kest/etc/plain/s.cfg",
              "/usr/kest/etc/kestservice.d/dir.cfg", "/usr/kest/etc/kestservice.d/mem.cfg"}) {
            ResetErr();
            int rc = KESTServiceCfgValidate(p);
            // The record is saved before ServiceCfgValidateFile runs, since printf's argument
            // order is unspecified and that call could change it.
            std::string rec = Rec();
            printf("%d %s %d\n", rc, rec.c_str(), ServiceCfgValidateFile(p));
        }
        ResetErr();
        int rc = KESTServiceCfgValidate(nullptr);
        printf("%d %s\n", rc, Rec().c_str());
        return 0;
    });
    // Only the absent file has its own code; the other three unreadable forms share 0x8100.
    // ServiceCfgValidateFile gives -1 for all four.
    EXPECT_EQ(r.out,
              "-1 0x0700 servicecfg_validate -1\n"  // absent
              "-1 0x8100 servicecfg_validate -1\n"  // a file in place of a folder: ENOTDIR
              "-1 0x8100 servicecfg_validate -1\n"  // a folder: read fails
              "-1 0x8100 servicecfg_validate -1\n"  // read fails
              "-1 0x0D00 servicecfg_validate\n")
        << r.Describe();
    EXPECT_EQ(Logged(r), Lines{"servicecfg_validate: Bad Parameters."});
}

// ------------------------------------------------------------ layer loading

class ServiceCfgLayers : public testing::Test {
  protected:
    // One sandbox per test, holding the layer folders each test writes into.
    Sandbox sb;
};

TEST_F(ServiceCfgLayers, OverrideThenRuntimeLaidOverTheBaseMemberByMember) {
    sb.Write(BaseFile("s"),
             R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["v"]},
                 "display_name":"base","x":"base"})");
    sb.Write(OverrideFile("s"), R"({"auto_start":"no","init_job_map":{"upstart":["o"]}})");
    sb.Write(RuntimeFile("s"), R"({"display_name":"runtime","custom":["c"]})");
    SandboxResult r = sb.RunFn([] {
        // The merge lays the override and then the runtime layer over the base. The per-layer
        // reads that follow show each file unchanged by the merge: the base still has "auto_start"
        // "yes".
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("s")).c_str());
        for (int layer : {0, 1, 2}) {
            printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", layer)).c_str());
        }
        return 0;
    });
    // Shallow: the override's "init_job_map" replaces the base's whole; a
    // replaced member moves to the end.
    EXPECT_EQ(r.out, R"({"x":"base","auto_start":"no","init_job_map":{"upstart":["o"]},)"
                     R"("display_name":"runtime","custom":["c"]})"
                     "\n"
                     R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["v"]},)"
                     R"("display_name":"base","x":"base"})"
                     "\n"
                     R"({"auto_start":"no","init_job_map":{"upstart":["o"]}})"
                     "\n"
                     R"({"display_name":"runtime","custom":["c"]})"
                     "\n")
        << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
}

// Missing override and runtime layers read as {}, and a folder in a layer's place counts as
// missing. A missing base gives NULL for both its own layer and the merge, each logged. Layer 3
// fails in the path lookup, whose record the read passes on while logging its own line. A null
// name gives NULL and an argument log.
TEST_F(ServiceCfgLayers, MissingLayersAreEmptyButTheBaseMustExist) {
    sb.Write(BaseFile("only"), kMinimalBase);
    sb.Write(OverrideFile("nobase"), R"({"auto_start":"yes"})");
    sb.Mkdir(RuntimeFile("only"));  // a folder is no layer file
    SandboxResult r = sb.RunFn([] {
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("only")).c_str());
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("only", 1)).c_str());
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("only", 2)).c_str());
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("nobase", 0)).c_str());
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("nobase")).c_str());
        ResetErr();
        std::string got = Took(KESTServiceCfgRootObjectGet("only", 3));
        printf("%s %s\n", got.c_str(), Rec().c_str());
        printf("%s\n", Took(KESTServiceCfgRootObjectGet(nullptr, 0)).c_str());
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet(nullptr)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              std::string(kMinimalBase) +
                  "\n{}\n{}\nNULL\nNULL\nNULL 0x0D00 servicecfg_config_path_get\nNULL\nNULL\n")
        << r.Describe();
    EXPECT_EQ(
        Logged(r),
        (Lines{"servicecfg_root_object_get: service config for service [nobase] is not exist",
               "servicecfg_root_object_get: service config for service [nobase] is not exist",
               "servicecfg_root_object_get: Fail to get config for service [only]",
               "servicecfg_root_object_get: Invaild Argument (((void *)0) != szServ)=[0]\n",
               "servicecfg_root_object_get: Invaild Argument (((void *)0) != szServ)=[0]\n"}));
}

// A base file the reader must reject. The validator's lines come first, then the reader's.
struct BadBaseCase {
    const char *name;
    const char *text;
    Lines logged;  // after the prefix of the source
};

void PrintTo(const BadBaseCase &c, std::ostream *os) {
    *os << c.name;
}

const BadBaseCase kBadBases[] = {
    {"array", "[1]", {"servicecfg_root_object_get: Incorrect object format on service [s]"}},
    {"failing_a_rule",
     R"({"init_job_map":{"upstart":["u"]}})",
     {"servicecfg_validate: required key [auto_start] not exist",
      "servicecfg_validate: [/usr/kest/etc/kestservice.d/s.cfg] CheckFromat failed",
      "servicecfg_root_object_get: Failed to validate service file "
      "[/usr/kest/etc/kestservice.d/s.cfg]"}},
    {"not_json",
     "{",
     {"servicecfg_validate: [/usr/kest/etc/kestservice.d/s.cfg] is not a json format file.",
      "servicecfg_root_object_get: Failed to validate service file "
      "[/usr/kest/etc/kestservice.d/s.cfg]"}},
};

class ServiceCfgBadBase : public testing::TestWithParam<BadBaseCase> {};

// A base file that is no object, breaks a rule or is no JSON yields NULL and stays as written. A
// valid override beside it does not rescue the read.
TEST_P(ServiceCfgBadBase, NoConfigurationAndTheFileKept) {
    const BadBaseCase &c = GetParam();
    Sandbox sb;
    sb.Write(BaseFile("s"), c.text);
    sb.Write(OverrideFile("s"), R"({"auto_start":"yes"})");
    SandboxResult r = sb.RunFn([] {
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 0)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "NULL\n") << r.Describe();
    EXPECT_EQ(Logged(r), c.logged);
    EXPECT_EQ(sb.Read(BaseFile("s")), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgBadBase, testing::ValuesIn(kBadBases), CaseName());

// For s, the override parses but is an array, so it is deleted with a log and the merge takes only
// base and runtime. For t, the override is broken text, kept and left out without a log. The
// runtime "text" parses to a string and is deleted.
TEST_F(ServiceCfgLayers, NonObjectLayersAreDeletedBrokenTextIsKept) {
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), R"(["not", "an", "object"])");
    sb.Write(RuntimeFile("s"), R"({"display_name":"runtime"})");
    sb.Write(BaseFile("t"), kMinimalBase);
    sb.Write(OverrideFile("t"), R"({"display_name":)");
    sb.Write(RuntimeFile("t"), R"("text")");
    SandboxResult r = sb.RunFn([] {
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("s")).c_str());
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("t")).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)") +
                         R"("display_name":"runtime"})" + "\n" + kMinimalBase + "\n")
        << r.Describe();
    EXPECT_EQ(Logged(r),
              (Lines{"servicecfg_root_object_get: Incorrect object format on service [s] type [1] "
                     "config, remove file [/usr/kest/etc/kestservice.override/s.cfg]",
                     "servicecfg_root_object_get: Incorrect object format on service [t] type [2] "
                     "config, remove file [/run/kestservice/service/t.cfg]"}));
    EXPECT_FALSE(sb.Exists(OverrideFile("s")));
    EXPECT_FALSE(sb.Exists(RuntimeFile("t")));
    EXPECT_EQ(sb.Read(OverrideFile("t")), R"({"display_name":)");
    EXPECT_EQ(sb.Read(RuntimeFile("s")), R"({"display_name":"runtime"})");
}

// An unreadable runtime layer is left out of the merge but still logged; it is not read as {} the
// way a missing one is. The direct read gives NULL with 0x8100, so the line is logged once per
// call.
TEST_F(ServiceCfgLayers, UnreadableLayerIsLeftOutNotTakenForEmpty) {
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), R"({"display_name":"override"})");
    sb.Write(RuntimeFile("s"), "");
    SandboxResult r = sb.RunFn([] {
        if (!UnreadableBind(RuntimeFile("s").c_str())) {
            return 1;
        }
        printf("%s\n", Took(KESTServiceCfgMergedObjectGet("s")).c_str());
        ResetErr();
        std::string got = Took(KESTServiceCfgRootObjectGet("s", 2));
        printf("%s %s\n", got.c_str(), Rec().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)") +
                         R"("display_name":"override"})" + "\n" +
                         "NULL 0x8100 servicecfg_root_object_get\n")
        << r.Describe();
    const std::string line =
        "servicecfg_root_object_get: Failed to read service [s] type [2] config "
        "[/run/kestservice/service/s.cfg] (Input/output error)";
    EXPECT_EQ(Logged(r), (Lines{line, line}));
}

// A writer renames a good file over the layer while the reader still reads
// the bad one it opened: the reader leaves the new file alone.
TEST_F(ServiceCfgLayers, FileRenamedInWhileReadingIsNotDeleted) {
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), "[1]");
    SandboxResult r = sb.RunFn([] {
        const std::string path = OverrideFile("s");
        std::string got;
        int holds = 0;
        {
            // Holds every read of the old file until the new one is in place.
            FirstReadHold hold(path, [&] { RenameIn(path, R"({"display_name":"new"})"); });
            if (!hold.Ok()) {
                perror("fanotify");
                return 1;
            }
            got = Took(KESTServiceCfgRootObjectGet("s", 1));
            // Holds() above 0 shows the reader really was held while the good file came in;
            // otherwise the result would prove nothing.
            holds = hold.Holds();
        }
        printf("%s %s\n", got.c_str(), holds > 0 ? "swapped" : "not-swapped");
        // A second read with no hold finds the writer's file at its name and returns it.
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 1)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "NULL swapped\n{\"display_name\":\"new\"}\n") << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    EXPECT_EQ(Canon(sb.Read(OverrideFile("s"))), R"({"display_name":"new"})");
}

// Kernels before 3.15 (and some file systems) refuse the flags of renameat2.
struct RenameFlags {
    const char *name;
    int refusal;  // the error of renameat2, 0 for none
};

void PrintTo(const RenameFlags &c, std::ostream *os) {
    *os << c.name;
}

// Each race runs once with renameat2 working and once with it failing with ENOSYS, so the path
// without it is covered too.
const RenameFlags kRenameFlags[] = {{"WithRenameFlags", 0}, {"WithoutRenameFlags", ENOSYS}};

// Cuts the run off (every thread killed at once) right after it took the
// file at path away from its name: the rename done, nothing after it. A
// writer renames its own file in just before when renamedIn is given.
SyscallWatch::Judge CutOffAfterTheTake(const std::string &path, const char *renamedIn) {
    return [=](const seccomp_data &call) {
        const char *from = SyscallSourcePath(call);
        const char *to = SyscallTargetPath(call);
        // Calls naming no source and target, or another file, pass through: 0 lets a call go on.
        if (from == nullptr || to == nullptr || path != from) {
            return 0;
        }
        if (renamedIn != nullptr) {
            RenameIn(path, renamedIn);
        }
        rename(from, to);
        kill(getpid(), SIGKILL);
        pause();
        return 0;
    };
}

// The log lines with the six characters of a take's name masked.
Lines Masked(Lines lines) {
    // Built once; the static regex is reused on every call.
    static const std::regex taken(R"(\.taken-[A-Za-z0-9]{6})");
    for (std::string &l : lines) {
        l = std::regex_replace(l, taken, ".taken-XXXXXX");
    }
    return lines;
}

// Adds the rename-flags parameter to the fixture's sandbox.
class ServiceCfgLayerRace : public ServiceCfgLayers,
                            public testing::WithParamInterface<RenameFlags> {};

// The same writer, when the reader has found the file it read still in place
// and is removing it: the new file stays.
TEST_P(ServiceCfgLayerRace, FileRenamedInWhileTheReadOneIsRemovedStays) {
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), "[1]");
    const int refusal = GetParam().refusal;
    SandboxResult r = sb.RunFn([refusal] {
        const std::string path = OverrideFile("s");
        bool swapped = false;
        std::string got;
        {
            // Every call that would take the file from its name waits until the
            // new one is in place.
            SyscallWatch watch({SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat, SYS_renameat2},
                               [&](const seccomp_data &call) {
                                   const char *from = SyscallSourcePath(call);
                                   // swapped lets the writer act only at the first call on the
                                   // path; the reader's later calls on it pass untouched.
                                   if (!swapped && from != nullptr && path == from) {
                                       swapped = true;
                                       RenameIn(path, R"({"display_name":"new"})");
                                   }
                                   // Only renameat2 gets the injected error; every other watched
                                   // call goes ahead.
                                   return call.nr == SYS_renameat2 ? refusal : 0;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 1;
            }
            got = Took(KESTServiceCfgRootObjectGet("s", 1));
        }
        printf("%s %s\n", got.c_str(), swapped ? "swapped" : "not-swapped");
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 1)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "NULL swapped\n{\"display_name\":\"new\"}\n") << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    EXPECT_EQ(Canon(sb.Read(OverrideFile("s"))), R"({"display_name":"new"})");
    // Only s.cfg is left, so the removal leaves no take folder or suffixed name behind.
    EXPECT_EQ(DirEntries(sb.Path("/usr/kest/etc/kestservice.override")), Lines{"s.cfg"});
}

// The same writer, at the moment the read file is taken from its name, and
// the writer's file then cannot go back: logged, and the next read takes it up.
TEST_P(ServiceCfgLayerRace, FileThatCannotGoBackIsTakenUpByTheNextRead) {
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), "[1]");
    const int refusal = GetParam().refusal;
    SandboxResult r = sb.RunFn([refusal] {
        const std::string path = OverrideFile("s");
        std::string got;
        {
            SyscallWatch watch({SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat},
                               [&](const seccomp_data &call) {
                                   const char *from = SyscallSourcePath(call);
                                   if (from != nullptr && path == from) {
                                       RenameIn(path, R"({"display_name":"new"})");
                                       // The writer's file goes in just before the take runs, so
                                       // the take grabs the file the writer put there.
                                       return 0;
                                   }
                                   // Every way back refused.
                                   if (call.nr == SYS_renameat2 && refusal != 0) {
                                       return refusal;
                                   }
                                   return EACCES;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 1;
            }
            got = Took(KESTServiceCfgRootObjectGet("s", 1));
        }
        printf("%s\n", got.c_str());
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 1)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "NULL\n{\"display_name\":\"new\"}\n") << r.Describe();
    const std::string path = OverrideFile("s");
    EXPECT_EQ(Masked(Logged(r)),
              Lines{"servicecfg_root_object_get: Failed to move file "
                    "[/usr/kest/etc/kestservice.override/.taken-XXXXXX/s.cfg] to [" +
                    path + "] errno=13/Permission denied"});
    EXPECT_EQ(Canon(sb.Read(path)), R"({"display_name":"new"})");
    EXPECT_EQ(DirEntries(sb.Path("/usr/kest/etc/kestservice.override")), Lines{"s.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgLayerRace, testing::ValuesIn(kRenameFlags), CaseName());

struct LayerCutOff {
    const char *name;
    const char *renamedIn;  // a writer's file renamed in just before the take; NULL none
    const char *next;       // what the next read gives
    Lines left;             // the layer's folder afterwards
};

void PrintTo(const LayerCutOff &c, std::ostream *os) {
    *os << c.name;
}

// When the take grabbed the writer's valid file, the next read puts it back and returns it. When
// it grabbed the read file "[1]", the next read puts it back, finds it no object and removes it,
// leaving the folder empty.
const LayerCutOff kLayerCutOffs[] = {
    {"writers_file_taken", R"({"display_name":"new"})", R"({"display_name":"new"})", {"s.cfg"}},
    // Back at its name, then removed as it would have been.
    {"read_file_taken", nullptr, "NULL", {}},
};

class ServiceCfgLayerCutOff : public ServiceCfgLayers,
                              public testing::WithParamInterface<LayerCutOff> {};

// A read cut off while it had the layer file away from its name leaves
// nothing that the next read does not take up.
TEST_P(ServiceCfgLayerCutOff, NextReadTakesUpWhatWasLeft) {
    const LayerCutOff &c = GetParam();
    sb.Write(BaseFile("s"), kMinimalBase);
    sb.Write(OverrideFile("s"), "[1]");
    SandboxResult r = sb.RunFn([&c] {
        SyscallWatch watch({SYS_rename, SYS_renameat, SYS_renameat2},
                           CutOffAfterTheTake(OverrideFile("s"), c.renamedIn));
        if (!watch.Ok()) {
            perror("seccomp");
            return 1;
        }
        Took(KESTServiceCfgRootObjectGet("s", 1));
        return 0;
    });
    ASSERT_TRUE(r.Signaled()) << r.Describe();
    r = sb.RunFn([] {
        printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 1)).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.next) + "\n") << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/usr/kest/etc/kestservice.override")), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgLayerCutOff, testing::ValuesIn(kLayerCutOffs),
                         CaseName());

// Each member of src replaces dst's member whole: "a" becomes null rather than going away.
// Replaced or added members follow the kept "c". dst's "b" is the very object in src, and dst
// stays intact after src is released, so the merge took its own references. Non-objects, null and
// a merge into itself change nothing.
TEST(ServiceCfgMerge, SharesValuesAndIgnoresWhatIsNoObject) {
    json_object *dst = json_tokener_parse(R"({"a":1,"b":{"x":1},"c":3})");
    json_object *src = json_tokener_parse(R"({"b":{"y":2},"a":null,"d":[4]})");
    ServiceCfgObjectMerge(src, dst);
    EXPECT_EQ(Canon(dst), R"({"c":3,"b":{"y":2},"a":null,"d":[4]})");
    json_object *b = nullptr;
    json_object *srcB = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(dst, "b", &b));
    ASSERT_TRUE(json_object_object_get_ex(src, "b", &srcB));
    EXPECT_EQ(b, srcB);
    json_object_put(src);  // dst keeps its own references
    EXPECT_EQ(Canon(dst), R"({"c":3,"b":{"y":2},"a":null,"d":[4]})");

    json_object *array = json_tokener_parse("[1]");
    ServiceCfgObjectMerge(array, dst);
    ServiceCfgObjectMerge(dst, array);
    ServiceCfgObjectMerge(nullptr, dst);
    ServiceCfgObjectMerge(dst, nullptr);
    ServiceCfgObjectMerge(dst, dst);
    EXPECT_EQ(Canon(dst), R"({"c":3,"b":{"y":2},"a":null,"d":[4]})");
    EXPECT_EQ(Canon(array), "[1]");
    json_object_put(array);
    json_object_put(dst);
}

// ------------------------------------------------------------ layer writes

// The object written, its file's mode and owner, the modes of its folders,
// and what else lies beside it.
std::string Written(const Sandbox &sb, const std::string &file) {
    struct stat st = {};
    std::string s = lstat(sb.Path(file).c_str(), &st) == 0 ? Canon(sb.Read(file)) : "<none>";
    char mode[64];
    snprintf(mode, sizeof(mode), " %o %d:%d", st.st_mode & 07777, static_cast<int>(st.st_uid),
             static_cast<int>(st.st_gid));
    s += mode;
    std::string dir = file.substr(0, file.rfind('/'));
    for (const std::string &n : DirEntries(sb.Path(dir))) {
        s += " " + n;
    }
    return s;
}

// Despite umask 077 the files come out 644 and the created folders 755, all owned 0:0. The 0600
// file also ends at 644, so it was replaced rather than rewritten in place.
TEST(ServiceCfgWrite, CreatesFoldersAndReplacesTheFileWhole) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        umask(077);  // neither the folders' nor the file's mode depends on it
        JsonObjectRef obj(json_tokener_parse(R"({"auto_start":"no","custom":["a","b"]})"));
        std::string out;
        for (int layer : {1, 2}) {
            out += std::to_string(KESTServiceCfgRootObjectSetByType("s", obj.get(), layer)) + " ";
        }
        // Over a file of another mode.
        SandboxWriteFile(RuntimeFile("old"), R"({"old":true})", 0600);
        out += std::to_string(KESTServiceCfgRootObjectSet(RuntimeFile("old").c_str(), obj.get()));
        // The writer keeps its reference.
        out += " " + std::to_string(json_object_get_type(obj.get()));
        printf("%s\n", out.c_str());
        return 0;
    });
    // The last 4 is json-c's json_type_object: obj is still intact after all three writes.
    EXPECT_EQ(r.out, "0 0 0 4\n") << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    const std::string json = R"({"auto_start":"no","custom":["a","b"]})";
    EXPECT_EQ(Written(sb, OverrideFile("s")), json + " 644 0:0 s.cfg");
    // Only the two layer files lie beside each other: no temporary file is left.
    EXPECT_EQ(Written(sb, RuntimeFile("s")), json + " 644 0:0 old.cfg s.cfg");
    EXPECT_EQ(Written(sb, RuntimeFile("old")), json + " 644 0:0 old.cfg s.cfg");
    for (const char *dir : {"/usr/kest/etc", "/usr/kest/etc/kestservice.override",
                            "/run/kestservice", "/run/kestservice/service"}) {
        struct stat st = {};
        ASSERT_EQ(stat(sb.Path(dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
        EXPECT_EQ(st.st_uid, 0u) << dir;
        EXPECT_EQ(st.st_gid, 0u) << dir;
    }
}

// provoke returns false when its setup fails; the run then reports it through perror and exits 1.
struct WriteFailure {
    const char *name;
    std::function<bool()> provoke;  // inside the run, before the write
    const char *rec;
    Lines logged;
};

void PrintTo(const WriteFailure &c, std::ostream *os) {
    *os << c.name;
}

// The runtime folder as a full file system: a small tmpfs with one good
// layer file and a filler up to the last byte.
bool FullFolder() {
    const std::string dir = "/run/kestservice/service";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        return false;
    }
    SandboxWriteFile(RuntimeFile("s"), R"({"old":true})");
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// Each failure gives -1 with its own record. Only the folder that cannot be made logs, carrying
// the record of fs_mkdir_p.
const WriteFailure kWriteFailures[] = {
    {"read_only_folder",
     [] { return ReadOnlyBind("/run/kestservice/service"); },
     "0x0900 servicecfg_root_object_set",
     {}},
    {"folder_in_place_of_the_file",
     [] {
         return unlink(RuntimeFile("s").c_str()) == 0 && mkdir(RuntimeFile("s").c_str(), 0755) == 0;
     },
     "0x2800 servicecfg_root_object_set",
     {}},
    {"full_file_system", FullFolder, "0x0B00 servicecfg_root_object_set", {}},
    {"folder_cannot_be_made",
     [] {
         return rename("/run/kestservice", "/run/kestservice.gone") == 0 && ReadOnlyBind("/run");
     },
     "0x3C00 fs_mkdir_p",
     {"servicecfg_root_object_set: KESTFSMkdirP(/run/kestservice/service) failed. [0x3C00 "
      "fs_mkdir_p:95] (Read-only file system)"}},
};

class ServiceCfgWriteFailure : public testing::TestWithParam<WriteFailure> {};

// A failed write leaves the old layer file as it was and nothing beside it.
TEST_P(ServiceCfgWriteFailure, OldFileKeptNoTemporaryLeft) {
    const WriteFailure &c = GetParam();
    Sandbox sb;
    sb.Write(RuntimeFile("s"), R"({"old":true})");
    sb.Write(RuntimeFile("t"), R"({"other":true})");
    auto listing = [](const std::string &dir) {
        std::string s;
        for (const std::string &n : DirEntries(dir)) {
            s += n +
                 (VLIBCFileIsRegular((dir + "/" + n).c_str())
                      ? "=" + Canon(SandboxReadFile(dir + "/" + n))
                      : "/") +
                 " ";
        }
        return s;
    };
    SandboxResult r = sb.RunFn([&] {
        if (!c.provoke()) {
            perror(c.name);
            return 1;
        }
        // Taken after provoke, so the setup's own changes are part of the baseline.
        const std::string before = listing("/run/kestservice/service");
        JsonObjectRef obj(json_tokener_parse(R"({"new":[1,2,3]})"));
        ResetErr();
        int rc = KESTServiceCfgRootObjectSetByType("s", obj.get(), 2);
        printf("%d %s\n", rc, Rec().c_str());
        const std::string after = listing("/run/kestservice/service");
        printf("%s\n", before == after ? "unchanged" : (before + "-> " + after).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string("-1 ") + c.rec + "\nunchanged\n") << r.Describe();
    EXPECT_EQ(Logged(r), c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgWriteFailure, testing::ValuesIn(kWriteFailures),
                         CaseName());

// KESTServiceCfgRootObjectSet logs its null-pointer checks; the by-type form refuses the same
// nulls with 0x0D00 but without a log line. Layer 3 fails in the path lookup, whose record is
// kept.
TEST(ServiceCfgWrite, BadArguments) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        JsonObjectRef obj(json_object_new_object());
        std::string out;
        auto add = [&](int rc) { out += std::to_string(rc) + " " + Rec() + "\n"; };
        ResetErr();
        add(KESTServiceCfgRootObjectSet(nullptr, obj.get()));
        add(KESTServiceCfgRootObjectSet("/run/x.cfg", nullptr));
        ResetErr();
        add(KESTServiceCfgRootObjectSetByType(nullptr, obj.get(), 1));
        add(KESTServiceCfgRootObjectSetByType("s", nullptr, 1));
        add(KESTServiceCfgRootObjectSetByType("s", obj.get(), 3));
        printf("%s", out.c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "-1 0x0D00 servicecfg_root_object_set\n"
              "-1 0x0D00 servicecfg_root_object_set\n"
              "-1 0x0D00 servicecfg_root_object_set\n"
              "-1 0x0D00 servicecfg_root_object_set\n"
              "-1 0x0D00 servicecfg_config_path_get\n")
        << r.Describe();
    EXPECT_EQ(Logged(r),
              (Lines{"servicecfg_root_object_set: Invaild Argument (((void *)0) != szPath)=[0]\n",
                     "servicecfg_root_object_set: Invaild Argument (NULL != pObj)=[0]\n"}));
}

// ------------------------------------------------------------- enumeration

constexpr char kBaseDir[] = "/usr/kest/etc/kestservice.d";
// Folder the listing moves invalid base files into; it is made with mode 0755.
constexpr char kErrorDir[] = "/usr/kest/etc/kestservice.d/error";

// The listing appends the full paths of valid ".cfg" base files after what the list held. Files
// that break a rule or are no JSON go to "error". Other endings, folders, "cfg" and unreadable
// files are skipped without a log. The long path is 252 characters but would be 258 in "error", so
// it stays, logged with errno 36. The longer path is 255 characters and is skipped without being
// checked.
TEST(ServiceCfgEnum, ValidFilesListedInvalidOnesMovedAside) {
    Sandbox sb;
    const std::string dir = kBaseDir;
    const std::string invalid = R"({"init_job_map":{"upstart":["u"]}})";
    sb.Write(dir + "/good.cfg", kMinimalBase);
    sb.Write(dir + "/bad.cfg", invalid);
    sb.Write(dir + "/broken.cfg", "{");
    sb.Write(dir + "/other.txt", invalid);
    sb.Mkdir(dir + "/folder.cfg");
    sb.Write(dir + "/cfg", invalid);        // shorter than the ending
    sb.Write(dir + "/unreadable.cfg", "");  // every read fails
    // The path fits, but its place in "error" would not: it stays, logged.
    const std::string longName = std::string(220, 'l') + ".cfg";
    sb.Write(dir + "/" + longName, invalid);
    // Not even its path fits.
    const std::string longerName = std::string(223, 'm') + ".cfg";
    sb.Write(dir + "/" + longerName, invalid);
    SandboxResult r = sb.RunFn([] {
        if (!UnreadableBind("/usr/kest/etc/kestservice.d/unreadable.cfg")) {
            return 1;
        }
        List list;
        list.Add("kept");
        ResetErr();
        int rc = KESTServiceCfgEnum(list.ref());
        printf("%d", rc);
        for (const std::string &item : list.Items()) {
            printf(" %s", item.c_str());
        }
        printf("\n");
        return 0;
    });
    EXPECT_EQ(r.out, "0 kept /usr/kest/etc/kestservice.d/good.cfg\n") << r.Describe();
    const std::string bad = dir + "/bad.cfg";
    const std::string broken = dir + "/broken.cfg";
    const std::string longPath = dir + "/" + longName;
    // Whichever of the two is moved second finds the folder there.
    EXPECT_EQ(Sorted(Logged(r)),
              Sorted({"servicecfg_validate: required key [auto_start] not exist",
                      "servicecfg_validate: [" + bad + "] CheckFromat failed",
                      "servicecfg_validate: [" + broken + "] is not a json format file.",
                      "servicecfg_validate: required key [auto_start] not exist",
                      "servicecfg_validate: [" + longPath + "] CheckFromat failed",
                      "servicecfg_enum: Failed to move file [" + longPath + "] to [" +
                          std::string(kErrorDir) + "/" + longName + "] errno=36/File name too long",
                      "servicecfg_enum: Failed to mkdir [" + std::string(kErrorDir) +
                          "] errno=17/File exists"}));
    EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), (Lines{"bad.cfg", "broken.cfg"}));
    EXPECT_EQ(sb.Read(std::string(kErrorDir) + "/bad.cfg"), invalid);
    std::vector<std::string> left = {"cfg",    "error",    "folder.cfg", "good.cfg",
                                     longName, longerName, "other.txt",  "unreadable.cfg"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(DirEntries(sb.Path(kBaseDir)), left);
    struct stat st = {};
    ASSERT_EQ(stat(sb.Path(kErrorDir).c_str(), &st), 0);
    // The "error" folder is made with mode 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

class ServiceCfgEnumRace : public testing::TestWithParam<RenameFlags> {};

// A valid file renamed over an invalid one while that one is checked: the
// valid one stays, and is listed; only the file that was read goes aside.
TEST_P(ServiceCfgEnumRace, ValidFileRenamedInWhileCheckedStays) {
    Sandbox sb;
    const std::string path = std::string(kBaseDir) + "/s.cfg";
    sb.Write(path, R"({"init_job_map":{"upstart":["u"]}})");
    sb.Mkdir(kErrorDir);
    sb.Write(std::string(kErrorDir) + "/s.cfg", "an earlier invalid file");
    const int refusal = GetParam().refusal;
    SandboxResult r = sb.RunFn([&] {
        // Exit 2 marks a failed setup of the injected refusal, apart from exit 1 for the hold.
        if (refusal != 0 && !SyscallsRefuse({SYS_renameat2}, refusal)) {
            return 2;
        }
        List list;
        int rc = -9;
        int holds = 0;
        {
            FirstReadHold hold(path, [&] { RenameIn(path, kMinimalBase); });
            if (!hold.Ok()) {
                perror("fanotify");
                return 1;
            }
            rc = KESTServiceCfgEnum(list.ref());
            holds = hold.Holds();
        }
        printf("%d %s", rc, holds > 0 ? "swapped" : "not-swapped");
        for (const std::string &item : list.Items()) {
            printf(" %s", item.c_str());
        }
        printf("\n");
        return 0;
    });
    EXPECT_EQ(r.out, "0 swapped " + path + "\n") << r.Describe();
    EXPECT_EQ(Logged(r), (Lines{"servicecfg_validate: required key [auto_start] not exist",
                                "servicecfg_validate: [" + path + "] CheckFromat failed",
                                "servicecfg_enum: Failed to mkdir [" + std::string(kErrorDir) +
                                    "] errno=17/File exists"}));
    // The valid file renamed in stays at its name and is listed. The earlier invalid file in
    // "error" keeps its text, so the move aside replaced nothing.
    EXPECT_EQ(sb.Read(path), kMinimalBase);
    EXPECT_EQ(DirEntries(sb.Path(kBaseDir)), (Lines{"error", "s.cfg"}));
    EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), Lines{"s.cfg"});
    EXPECT_EQ(sb.Read(std::string(kErrorDir) + "/s.cfg"), "an earlier invalid file");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgEnumRace, testing::ValuesIn(kRenameFlags), CaseName());

// An obstacle on the way into "error" and what the failed move must report.
struct MoveFailure {
    const char *name;
    std::function<void(Sandbox &)> lay;  // what stands in the way
    const char *err;                     // errno of the failed move
    Lines error;                         // what "error/bad.cfg" is afterwards: its entries
};

void PrintTo(const MoveFailure &c, std::ostream *os) {
    *os << c.name;
}

// A file where "error" should be gives ENOTDIR (20). A non-empty folder at the target gives EISDIR
// (21), and its "inner" entry stays.
const MoveFailure kMoveFailures[] = {
    {"error_is_a_file",
     [](Sandbox &sb) { sb.Write(kErrorDir, "a file where the folder should be"); },
     "20/Not a directory",
     {"<cannot open>"}},
    {"target_is_a_full_folder",
     [](Sandbox &sb) { sb.Mkdir(std::string(kErrorDir) + "/bad.cfg/inner"); },
     "21/Is a directory",
     {"inner"}},
};

class ServiceCfgEnumMoveFailure : public testing::TestWithParam<MoveFailure> {};

// A file that cannot be moved aside stays at its path, to be tried again.
TEST_P(ServiceCfgEnumMoveFailure, FileStaysWhereItWas) {
    const MoveFailure &c = GetParam();
    Sandbox sb;
    const std::string bad = std::string(kBaseDir) + "/bad.cfg";
    const std::string target = std::string(kErrorDir) + "/bad.cfg";
    sb.Write(bad, "[]");
    c.lay(sb);
    SandboxResult r = sb.RunFn([] {
        List list;
        ResetErr();
        int rc = KESTServiceCfgEnum(list.ref());
        printf("%d %d\n", rc, list->nItem);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    EXPECT_EQ(Logged(r), (Lines{"servicecfg_validate: [(null)] is not a json type object",
                                "servicecfg_validate: [" + bad + "] CheckFromat failed",
                                "servicecfg_enum: Failed to mkdir [" + std::string(kErrorDir) +
                                    "] errno=17/File exists",
                                "servicecfg_enum: Failed to move file [" + bad + "] to [" + target +
                                    "] errno=" + c.err}));
    EXPECT_EQ(sb.Read(bad), "[]");
    EXPECT_EQ(DirEntries(sb.Path(kBaseDir)), (Lines{"bad.cfg", "error"}));
    Lines error = DirEntries(sb.Path(target));
    // An entry starting "<cannot open" stands for a listing that failed; any detail after it is
    // dropped.
    if (error.size() == 1 && error[0].rfind("<cannot open", 0) == 0) {
        error = {"<cannot open>"};
    }
    EXPECT_EQ(error, c.error);
    // The contents of "error" are checked only where it is a folder.
    if (c.error != Lines{"<cannot open>"}) {
        EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), Lines{"bad.cfg"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgEnumMoveFailure, testing::ValuesIn(kMoveFailures),
                         CaseName());

// A missing base folder, or a file in its place, gives -1 with the record of file_enum_dir, an
// empty list and no log. A null list gives 0x0D00.
TEST(ServiceCfgEnum, ListingFailuresAndBadArgument) {
    Sandbox noDir;
    Sandbox fileDir;
    fileDir.Write(kBaseDir, "");
    for (Sandbox *s : {&noDir, &fileDir}) {
        SandboxResult r = s->RunFn([] {
            List list;
            ResetErr();
            int rc = KESTServiceCfgEnum(list.ref());
            printf("%d %d %s\n", rc, list->nItem, Rec().c_str());
            ResetErr();
            rc = KESTServiceCfgEnum(nullptr);
            printf("%d %s\n", rc, Rec().c_str());
            return 0;
        });
        EXPECT_EQ(r.out, "-1 0 0x0900 file_enum_dir\n-1 0x0D00 servicecfg_enum\n") << r.Describe();
        EXPECT_EQ(Logged(r), Lines{});
    }
}

struct RewriteCase {
    const char *name;
    const char *text;  // found wanting, then rewritten in place with a valid text
    bool atTheTake;    // rewritten as it is taken from its name, else just before
};

void PrintTo(const RewriteCase &c, std::ostream *os) {
    *os << c.name;
}

// The first case is rewritten at the first look at the file by its name. The second is rewritten
// as the take renames it.
const RewriteCase kRewrites[] = {
    // Nothing but the change time tells it from the file that was read.
    {"same_size_before_the_take", R"({"auto_start":"yes","init_job_map":{"upstart": "job" }})",
     false},
    {"other_size_as_it_is_taken", R"({"init_job_map":{"upstart":["u"]}})", true},
};

class ServiceCfgEnumRewrite : public testing::TestWithParam<RewriteCase> {};

// The same file (device and inode), rewritten after it was found wanting:
// no longer the file that was read, so it is checked again and listed.
TEST_P(ServiceCfgEnumRewrite, FileRewrittenSinceTheReadStays) {
    const RewriteCase &c = GetParam();
    Sandbox sb;
    const std::string path = std::string(kBaseDir) + "/s.cfg";
    sb.Write(path, c.text);
    SandboxResult r = sb.RunFn([&] {
        List list;
        bool rewritten = false;
        {
            SyscallWatch watch({SYS_newfstatat, SYS_lstat, SYS_rename, SYS_renameat, SYS_renameat2},
                               [&](const seccomp_data &call) {
                                   // look is a stat of the path by name; take below is a rename
                                   // away from it.
                                   const bool look =
                                       (call.nr == SYS_newfstatat &&
                                        static_cast<int>(call.args[0]) == AT_FDCWD &&
                                        path == reinterpret_cast<const char *>(call.args[1])) ||
                                       (call.nr == SYS_lstat &&
                                        path == reinterpret_cast<const char *>(call.args[0]));
                                   const char *from = SyscallSourcePath(call);
                                   const bool take = from != nullptr && path == from;
                                   if (!rewritten && (take || (look && !c.atTheTake))) {
                                       rewritten = true;
                                       // Truncating and writing keeps device and inode, so only
                                       // size or change time shows the file differs from the one
                                       // read.
                                       int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                                       (void)!write(fd, kMinimalBase, strlen(kMinimalBase));
                                       close(fd);
                                   }
                                   return 0;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 1;
            }
            KESTServiceCfgEnum(list.ref());
        }
        printf("%s", rewritten ? "rewritten" : "untouched");
        for (const std::string &item : list.Items()) {
            printf(" %s", item.c_str());
        }
        printf("\n");
        return 0;
    });
    EXPECT_EQ(r.out, "rewritten " + path + "\n") << r.Describe();
    EXPECT_EQ(sb.Read(path), kMinimalBase);
    // Nothing went to "error": the rewritten file was checked again, found valid and listed.
    EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgEnumRewrite, testing::ValuesIn(kRewrites), CaseName());

struct EnumCutOff {
    const char *name;
    const char *renamedIn;  // a valid file renamed in just before the take; NULL none
    bool readNext;          // the next call reads the service instead of listing
    const char *next;       // what it gives
    const char *base;       // the base file afterwards; NULL none
    Lines error;            // the entries of "error/" afterwards
};

void PrintTo(const EnumCutOff &c, std::ostream *os) {
    *os << c.name;
}

constexpr char kInvalidBase[] = R"({"init_job_map":{"upstart":["u"]}})";

// If the take grabbed a valid file renamed in, the next listing or read restores and uses it. If
// it grabbed the invalid file, a listing checks it again and moves it aside, while a read leaves
// it at its name.
const EnumCutOff kEnumCutOffs[] = {
    {"valid_file_taken_then_listed",
     kMinimalBase,
     false,
     "/usr/kest/etc/kestservice.d/s.cfg",
     kMinimalBase,
     {}},
    {"valid_file_taken_then_read", kMinimalBase, true, kMinimalBase, kMinimalBase, {}},
    // Back, checked again and moved aside.
    {"invalid_file_taken_then_listed", nullptr, false, "", nullptr, {"s.cfg"}},
    // Back where it was, for the next listing.
    {"invalid_file_taken_then_read", nullptr, true, "NULL", kInvalidBase, {}},
};

class ServiceCfgEnumCutOff : public testing::TestWithParam<EnumCutOff> {};

// A listing cut off while it had a base file away from its name in "error/"
// leaves no service without its file once the next listing or read is done.
TEST_P(ServiceCfgEnumCutOff, NextListingOrReadTakesUpWhatWasLeft) {
    const EnumCutOff &c = GetParam();
    Sandbox sb;
    const std::string path = std::string(kBaseDir) + "/s.cfg";
    sb.Write(path, kInvalidBase);
    SandboxResult r = sb.RunFn([&] {
        SyscallWatch watch({SYS_rename, SYS_renameat, SYS_renameat2},
                           CutOffAfterTheTake(path, c.renamedIn));
        if (!watch.Ok()) {
            perror("seccomp");
            return 1;
        }
        List list;
        KESTServiceCfgEnum(list.ref());
        return 0;
    });
    // The first run must end by the kill. The second sees only what it left.
    ASSERT_TRUE(r.Signaled()) << r.Describe();
    r = sb.RunFn([&] {
        if (c.readNext) {
            printf("%s\n", Took(KESTServiceCfgRootObjectGet("s", 0)).c_str());
            return 0;
        }
        List list;
        KESTServiceCfgEnum(list.ref());
        std::string items;
        for (const std::string &item : list.Items()) {
            items += (items.empty() ? "" : " ") + item;
        }
        printf("%s\n", items.c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.next) + "\n") << r.Describe();
    if (c.base != nullptr) {
        EXPECT_EQ(sb.Read(path), c.base);
    } else {
        EXPECT_FALSE(sb.Exists(path));
    }
    EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgEnumCutOff, testing::ValuesIn(kEnumCutOffs), CaseName());

// Files whose take could not be named after them, and links: each goes as
// the rules of its layer say (a base file aside by the listing, a layer that
// is no object removed by its read), a link as the link, never what it names.
struct AwkwardFile {
    const char *name;
    std::string service;
    int layer;   // 0 the base file, found wanting; 1 the override, no object
    bool link;   // the file is a link to its text, kept elsewhere
    bool stays;  // its place in "error" does not fit: it stays, and that is logged
};

void PrintTo(const AwkwardFile &c, std::ostream *os) {
    *os << c.name;
}

// Name lengths with ".cfg": 208, 220 and 221. Their places in "error" come to 242, 254 and 255
// characters, and only the last stays. Override names of 243 and 255 characters are still removed,
// and links go as themselves.
const AwkwardFile kAwkwardFiles[] = {
    {"base_name_of_208_characters", std::string(204, 'b'), 0, false, false},
    {"base_name_of_220_characters", std::string(216, 'b'), 0, false, false},
    {"base_name_of_221_characters", std::string(217, 'b'), 0, false, true},
    {"base_file_a_link", "s", 0, true, false},
    {"layer_of_a_service_name_of_239_characters", std::string(239, 'o'), 1, false, false},
    {"layer_name_of_255_characters", std::string(251, 'o'), 1, false, false},
    {"layer_file_a_link", "s", 1, true, false},
};

class ServiceCfgAwkwardFile : public testing::TestWithParam<AwkwardFile> {};

TEST_P(ServiceCfgAwkwardFile, GoesAsItsLayerSays) {
    const AwkwardFile &c = GetParam();
    Sandbox sb;
    const std::string file = c.service + ".cfg";
    const std::string path = c.layer == 0 ? BaseFile(c.service) : OverrideFile(c.service);
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string text = c.layer == 0 ? kInvalidBase : "[1]";
    const std::string elsewhere = "/etc/texts/" + file;
    if (c.link) {
        sb.Write(elsewhere, text);
        sb.Symlink(elsewhere, path);
    } else {
        sb.Write(path, text);
    }
    if (c.layer != 0) {
        sb.Write(BaseFile(c.service), kMinimalBase);
    }
    const std::string service = c.service;
    const int layer = c.layer;
    // Copies are captured so the lambda holds no reference into the parameter.
    SandboxResult r = sb.RunFn([service, layer] {
        if (layer != 0) {
            printf("%s\n", Took(KESTServiceCfgRootObjectGet(service.c_str(), layer)).c_str());
            return 0;
        }
        List list;
        int rc = KESTServiceCfgEnum(list.ref());
        printf("%d %d\n", rc, list->nItem);
        return 0;
    });
    Lines logged;
    Lines left;
    if (c.layer == 0) {
        EXPECT_EQ(r.out, "0 0\n") << r.Describe();
        const std::string target = std::string(kErrorDir) + "/" + file;
        logged = {"servicecfg_validate: required key [auto_start] not exist",
                  "servicecfg_validate: [" + path + "] CheckFromat failed"};
        if (c.stays) {
            logged.push_back("servicecfg_enum: Failed to move file [" + path + "] to [" + target +
                             "] errno=36/File name too long");
        }
        if (c.stays) {
            EXPECT_FALSE(sb.Exists(kErrorDir));
        } else {
            EXPECT_EQ(DirEntries(sb.Path(kErrorDir)), Lines{file});
        }
        left = c.stays ? Lines{file} : Lines{"error"};
        struct stat st = {};
        // Whatever reached "error" must be a link exactly when the original was.
        EXPECT_TRUE(c.stays ||
                    (lstat(sb.Path(target).c_str(), &st) == 0 && S_ISLNK(st.st_mode) == c.link));
    } else {
        EXPECT_EQ(r.out, "NULL\n") << r.Describe();
        logged = {"servicecfg_root_object_get: Incorrect object format on service [" + c.service +
                  "] type [1] config, remove file [" + path + "]"};
    }
    EXPECT_EQ(Logged(r), logged) << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path(dir)), left);
    if (c.link) {
        // The text the link pointed at is never touched.
        EXPECT_EQ(sb.Read(elsewhere), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgAwkwardFile, testing::ValuesIn(kAwkwardFiles),
                         CaseName());

// What cut-off takes left, of either form: a folder of the take's own
// holding the file under its name, and the name with a suffix that earlier
// runs left. The next listing, or the read of the service, takes them up.
struct TakeUpCase {
    const char *name;
    int layer;        // the layer the files are of
    bool listing;     // the next call lists the services, else it reads both
    const char *out;  // what it gives
    Lines left;       // the entries of the folder of the takes afterwards
};

void PrintTo(const TakeUpCase &c, std::ostream *os) {
    *os << c.name;
}

// Base takes lie in "error" and go back at the next listing or base read, leaving "error" empty.
// Override takes lie in the override folder itself and go back as s.cfg and t.cfg.
const TakeUpCase kTakeUps[] = {
    {"base_files_listed",
     0,
     true,
     "/usr/kest/etc/kestservice.d/s.cfg\n/usr/kest/etc/kestservice.d/t.cfg\n",
     {}},
    {"base_files_read", 0, false, "{\"display_name\":\"s\"}\n{\"display_name\":\"t\"}\n", {}},
    {"layer_files_read",
     1,
     false,
     "{\"display_name\":\"s\"}\n{\"display_name\":\"t\"}\n",
     {"s.cfg", "t.cfg"}},
};

class ServiceCfgTakeUp : public testing::TestWithParam<TakeUpCase> {};

TEST_P(ServiceCfgTakeUp, EitherFormIsTakenUp) {
    const TakeUpCase &c = GetParam();
    Sandbox sb;
    const std::string takes =
        c.layer == 0 ? std::string(kErrorDir) : "/usr/kest/etc/kestservice.override";
    auto text = [&c](const char *service) {
        const std::string shown = std::string(R"("display_name":")") + service + "\"";
        return c.layer == 0
                   ? R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)" + shown + "}"
                   : "{" + shown + "}";
    };
    // The folder form: a take folder holding the file under its own name.
    sb.Write(takes + "/.taken-a1B2c3/s.cfg", text("s"));
    // The suffix form: the file's name followed by a take suffix.
    sb.Write(takes + "/t.cfg.taken-d4E5f6", text("t"));
    if (c.layer != 0) {
        sb.Write(BaseFile("s"), kMinimalBase);
        sb.Write(BaseFile("t"), kMinimalBase);
    }
    const int layer = c.layer;
    const bool listing = c.listing;
    SandboxResult r = sb.RunFn([layer, listing] {
        if (listing) {
            List list;
            KESTServiceCfgEnum(list.ref());
            Lines items = list.Items();
            std::sort(items.begin(), items.end());
            for (const std::string &item : items) {
                printf("%s\n", item.c_str());
            }
            return 0;
        }
        for (const char *service : {"s", "t"}) {
            JsonObjectRef obj(KESTServiceCfgRootObjectGet(service, layer));
            json_object *shown = nullptr;
            json_object_object_get_ex(obj.get(), "display_name", &shown);
            printf("{\"display_name\":%s}\n",
                   shown != nullptr ? json_object_to_json_string(shown) : "none");
        }
        return 0;
    });
    EXPECT_EQ(r.out, c.out) << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    EXPECT_EQ(DirEntries(sb.Path(takes)), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgTakeUp, testing::ValuesIn(kTakeUps), CaseName());

// What kills leave of takes besides a file in one: an empty take folder (a
// take cut off after its folder was made, or after its file left, before
// the folder went) and a take inside a take (a put-back cut off inside the
// fallback of the rename that never replaces: a second name of the file,
// or the file itself when its name is free). Whatever service the next call
// asks about, the empty folders go, and of the nested takes no second name
// of a file stays and no file is lost.
struct TakeLeftovers {
    // Which layer's folder holds the leftover takes and which call meets them.
    const char *name;
    int layer;     // the layer whose folder holds the takes
    bool listing;  // the next call lists the services, else it reads "other"
};

void PrintTo(const TakeLeftovers &c, std::ostream *os) {
    *os << c.name;
}

const TakeLeftovers kTakeLeftovers[] = {
    {"base_files_listed", 0, true},
    {"override_files_read", 1, false},
    {"runtime_files_read", 2, false},
};

class ServiceCfgTakeLeftovers : public testing::TestWithParam<TakeLeftovers> {};

TEST_P(ServiceCfgTakeLeftovers, EmptyAndNestedTakesGoNoFileLost) {
    const TakeLeftovers &c = GetParam();
    Sandbox sb;
    auto file = [&c](const char *service) {
        return c.layer == 0   ? BaseFile(service)
               : c.layer == 1 ? OverrideFile(service)
                              : RuntimeFile(service);
    };
    const std::string takes =
        c.layer == 0 ? std::string(kErrorDir) : file("s").substr(0, file("s").rfind('/'));
    auto text = [&c](const char *service) {
        const std::string shown = std::string(R"("display_name":")") + service + "\"";
        return c.layer == 0
                   ? R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},)" + shown + "}"
                   : "{" + shown + "}";
    };
    sb.Write(BaseFile("other"), kMinimalBase);
    // An empty take, and below it an empty take inside a take.
    sb.Mkdir(takes + "/.taken-e1E1e1", 0700);
    sb.Mkdir(takes + "/.taken-f2F2f2/.taken-g3G3g3", 0700);
    // A second name of s.cfg, and t.cfg whose name is free.
    sb.Write(file("s"), text("s"));
    sb.Mkdir(takes + "/.taken-a1A1a1/.taken-b2B2b2", 0700);
    // The hard link gives s.cfg a second name; its link count must be back at 1 at the end.
    ASSERT_EQ(link(sb.Path(file("s")).c_str(),
                   sb.Path(takes + "/.taken-a1A1a1/.taken-b2B2b2/s.cfg").c_str()),
              0);
    // A nested take holding t.cfg, whose own name is free, beside u.cfg in the outer take.
    sb.Write(takes + "/.taken-c3C3c3/.taken-d4D4d4/t.cfg", text("t"));
    sb.Write(takes + "/.taken-c3C3c3/u.cfg", text("u"));
    const int layer = c.layer;
    const bool listing = c.listing;
    SandboxResult r = sb.RunFn([layer, listing] {
        if (listing) {
            List list;
            return KESTServiceCfgEnum(list.ref()) == 0 ? 0 : 1;
        }
        // Asked about another service: what is left of these is taken up
        // when they are asked about, and the empty folders go now.
        JsonObjectRef other(KESTServiceCfgRootObjectGet("other", layer));
        return 0;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    if (!listing) {
        // Reading "other" clears the empty takes and the second name of s.cfg at once. The takes
        // still holding t.cfg and u.cfg wait until those services are read.
        EXPECT_EQ(DirEntries(sb.Path(takes)), (Lines{".taken-a1A1a1", ".taken-c3C3c3", "s.cfg"}));
        // Each one asked about in its turn.
        r = sb.RunFn([layer] {
            for (const char *service : {"s", "t", "u"}) {
                JsonObjectRef obj(KESTServiceCfgRootObjectGet(service, layer));
                printf("%s\n", Canon(obj.get()).c_str());
            }
            return 0;
        });
        EXPECT_EQ(r.out,
                  Canon(text("s")) + "\n" + Canon(text("t")) + "\n" + Canon(text("u")) + "\n")
            << r.Describe();
        EXPECT_EQ(Logged(r), Lines{}) << r.Describe();
    }
    // For base files the takes were in "error", which ends empty; for the other layers the folder
    // ends with the three files at their names.
    EXPECT_EQ(DirEntries(sb.Path(takes)),
              c.layer == 0 ? Lines{} : (Lines{"s.cfg", "t.cfg", "u.cfg"}));
    for (const char *service : {"s", "t", "u"}) {
        SCOPED_TRACE(service);
        struct stat st;
        ASSERT_EQ(lstat(sb.Path(file(service)).c_str(), &st), 0);
        // One link per file: no second name survives and no file was lost.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(Canon(sb.Read(file(service))), Canon(text(service)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgTakeLeftovers, testing::ValuesIn(kTakeLeftovers),
                         CaseName());

}  // namespace
