// Service configuration values and queries: string members, the run mode,
// the config-info lists read from the merged configuration and written into
// their own layer, the list of services, and whether a service is enabled or
// comes from a package.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "list_support.h"
#include "platform.h"
#include "service_support.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// Builds "[a,b,...]" from the list's items in their stored order, with no spaces; an empty list
// gives "[]".
std::string Joined(const List &l) {
    std::string s;
    for (const std::string &item : l.Items()) {
        s += (s.empty() ? "" : ",") + item;
    }
    return "[" + s + "]";
}

// "rc" and what the call gave: the list, or the error record on failure.
std::string Result(int rc, const List &l) {
    // For example "0 [a,b]" on success, or "-1 0x0D00 servicecfg_config_info_get" when the call
    // failed. The record is read only when rc is negative.
    return std::to_string(rc) + " " + (rc < 0 ? Rec() : Joined(l));
}

// A base file that passes the rules, with more top-level members.
std::string BaseWith(const std::string &members) {
    // BaseWith("") gives exactly the text of kMinimalBase. BaseWith(R"("x":1)") inserts ",\"x\":1"
    // before the closing brace, after init_job_map.
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" +
           (members.empty() ? "" : "," + members) + "}";
}

// ----------------------------------------------------------- string values

TEST(ServiceCfgStringValue, MembersOfTheMergedConfiguration) {
    Sandbox sb;
    // The base sets "layered" to "base", but the runtime layer written next replaces that one
    // member. The merged value read back is therefore "runtime".
    sb.Write(BaseFile("s"), BaseWith(R"("six":"abcdef","nil":null,"num":5,"layered":"base")"));
    sb.Write(RuntimeFile("s"), R"({"layered":"runtime"})");
    SandboxResult r = sb.RunFn([] {
        std::string out;
        // The buffer starts as "untouched", so a call that writes nothing shows through. cb 0
        // passes a null buffer. ResetErr before each call makes Rec show only that call's record.
        auto get = [&](const char *serv, const char *key, int cb) {
            char buf[64] = "untouched";
            ResetErr();
            int rc = KESTServiceCfgStringValueGet(serv, key, cb > 0 ? buf : nullptr, cb);
            out += std::to_string(rc) + " " + (rc < 0 ? Rec() : std::string(buf)) + "\n";
        };
        get("s", "six", 4);
        get("s", "six", 7);
        get("s", "nil", 64);
        get("s", "num", 64);
        get("s", "absent", 64);
        get("s", "layered", 64);
        get("missing", "six", 64);
        get(nullptr, "six", 64);
        get("s", nullptr, 64);
        get("s", "six", 0);
        printf("%s", out.c_str());
        return 0;
    });
    // Traced cases: cb 4 copies "abc" (3 chars plus terminator) and still returns 1. A JSON null
    // or an absent member returns 0 and leaves the buffer alone. A number is refused with 0x4000.
    // A missing service returns -1 with an empty record. Null service, null key and a zero size
    // each give 0x0D00.
    EXPECT_EQ(r.out,
              "1 abc\n"
              "1 abcdef\n"
              "0 untouched\n"
              "-1 0x4000 servicecfg_string_value_get\n"
              "0 untouched\n"
              "1 runtime\n"
              "-1 0x0000 (null)\n"  // the base reader logs, records nothing
              "-1 0x0D00 servicecfg_string_value_get\n"
              "-1 0x0D00 servicecfg_string_value_get\n"
              "-1 0x0D00 servicecfg_string_value_get\n")
        << r.Describe();
    // Only the missing service logs; the argument errors leave a record but no log line.
    EXPECT_EQ(
        Logged(r),
        Lines{"servicecfg_root_object_get: service config for service [missing] is not exist"});
}

// ------------------------------------------------------- run mode, enabled

struct RunCase {
    const char *name;  // also the service
    // Top-level members placed after init_job_map in the case's base file; kMinimalBase is not
    // used, so auto_start comes only from here.
    const char *members;
    const char *runtime;   // layer laid over the base; NULL: none
    const char *expected;  // "rc runkey-or-record enabled"
};

// Traced cases: auto_start "yes" matches regardless of case, but only exactly ("yes!!" is
// refused). Any auto_start starting with "pause" in any case gives 3. With "yes", only a pause of
// "yes" in any case gives 3, and "yesyes" stays 1. "no" gives 2 whatever pause says, yet a
// non-string pause still fails even then. Enabled is 1 only for run modes 1 and 3.
const RunCase kRunCases[] = {
    {"yes_in_capitals", R"("auto_start":"YES")", nullptr, "0 1 1"},
    {"yes_pause_no", R"("auto_start":"yes","pause":"no")", nullptr, "0 1 1"},
    {"yes_pause_yes_in_capitals", R"("auto_start":"yes","pause":"YES")", nullptr, "0 3 1"},
    {"yes_pause_longer", R"("auto_start":"yes","pause":"yesyes")", nullptr, "0 1 1"},
    {"pause_with_a_capital", R"("auto_start":"Pause")", nullptr, "0 3 1"},
    {"pause_then_more", R"("auto_start":"pauses_a_lot")", nullptr, "0 3 1"},
    {"no_whatever_pause", R"("auto_start":"no","pause":"yes")", nullptr, "0 2 0"},
    {"no_from_the_runtime_layer", R"("auto_start":"yes")", R"({"auto_start":"no"})", "0 2 0"},
    {"other_word", R"("auto_start":"maybe")", nullptr, "-1 0x4000 servicecfg_service_runkey_get 0"},
    {"yes_then_more", R"("auto_start":"yes!!")", nullptr,
     "-1 0x4000 servicecfg_service_runkey_get 0"},
    {"pause_no_string", R"("auto_start":"no","pause":1)", nullptr,
     "-1 0x4000 servicecfg_string_value_get 0"},
    {"auto_start_cleared", R"("auto_start":"yes")", R"({"auto_start":null})", "-1 0x0000 (null) 0"},
};

TEST(ServiceRunkey, AutoStartAndPauseGiveTheRunMode) {
    Sandbox sb;
    for (const RunCase &c : kRunCases) {
        // Every service gets its own base file named after the case; runtime layers are added only
        // where the case has one.
        sb.Write(BaseFile(c.name),
                 std::string(R"({"init_job_map":{"upstart":["job"]},)") + c.members + "}");
        if (c.runtime != nullptr) {
            sb.Write(RuntimeFile(c.name), c.runtime);
        }
    }
    SandboxResult r = sb.RunFn([] {
        for (const RunCase &c : kRunCases) {
            // Preset to -7 so an unset result would be visible, though it is printed only when rc
            // is 0.
            int runkey = -7;
            ResetErr();
            int rc = KESTServiceCfgServiceRunkeyGet(c.name, &runkey);
            // Rec is captured before KESTServiceIsEnabled runs, so that call's record cannot
            // change what is printed for the runkey call.
            std::string got = std::to_string(rc) + " " + (rc == 0 ? std::to_string(runkey) : Rec());
            printf("%s %s %d\n", c.name, got.c_str(), KESTServiceIsEnabled(c.name));
        }
        return 0;
    });
    std::string expected;
    for (const RunCase &c : kRunCases) {
        expected += std::string(c.name) + " " + c.expected + "\n";
    }
    EXPECT_EQ(r.out, expected) << r.Describe();
    // None of these cases writes to the system log, not even the failing ones.
    EXPECT_EQ(Logged(r), Lines{});
}

TEST(ServiceRunkey, MissingServiceAndBadArguments) {
    Sandbox sb;
    sb.Write(BaseFile("s"), kMinimalBase);
    SandboxResult r = sb.RunFn([] {
        int runkey = 0;
        ResetErr();
        int a = KESTServiceCfgServiceRunkeyGet(nullptr, &runkey);
        std::string ra = Rec();
        // No ResetErr precedes this call, so rb would show the same record whether this call set
        // it or left the previous one in place.
        int b = KESTServiceCfgServiceRunkeyGet("s", nullptr);
        std::string rb = Rec();
        ResetErr();
        // For a null service, KESTServiceIsEnabled returns 0 rather than -1, but still records
        // 0x0D00 and logs.
        int c = KESTServiceIsEnabled(nullptr);
        std::string rc = Rec();
        printf("%d %s\n%d %s\n%d %s\n%d\n", a, ra.c_str(), b, rb.c_str(), c, rc.c_str(),
               KESTServiceIsEnabled("missing"));
        return 0;
    });
    EXPECT_EQ(r.out,
              "-1 0x0D00 servicecfg_service_runkey_get\n"
              "-1 0x0D00 servicecfg_service_runkey_get\n"
              "0 0x0D00 service_is_enabled\n"
              "0\n")
        << r.Describe();
    // Log order follows call order. The argument message ends in a newline, while the
    // missing-service message has none.
    EXPECT_EQ(Logged(r),
              (Lines{"service_is_enabled: Invaild Argument (((void *)0) != szService)=[0]\n",
                     "servicecfg_root_object_get: service config for service [missing] is not "
                     "exist"}));
}

// ---------------------------------------------------------------- packages

TEST(ServiceIsPackage, ExactlyYes) {
    // std::map iterates by key, which is why the expected output is alphabetical. "long" is "yes"
    // followed by 40 's' characters.
    const std::map<std::string, std::string> members = {
        {"yes", R"("is_package":"yes")"},
        {"capital", R"("is_package":"Yes")"},
        {"trailing_space", R"("is_package":"yes ")"},
        {"long", R"("is_package":"yes)" + std::string(40, 's') + "\""},
        {"number", R"("is_package":1)"},
        {"null", R"("is_package":null)"},
        {"absent", ""},
        {"by_override", R"("is_package":"no")"},
    };
    Sandbox sb;
    for (const auto &[name, m] : members) {
        sb.Write(BaseFile(name), BaseWith(m));
    }
    // The override layer's "yes" wins over the base's "no" for by_override.
    sb.Write(OverrideFile("by_override"), R"({"is_package":"yes"})");
    SandboxResult r = sb.RunFn([&] {
        for (const auto &[name, m] : members) {
            printf("%s %d\n", name.c_str(), KESTServiceIsPackage(name.c_str()));
        }
        printf("missing %d\n", KESTServiceIsPackage("missing"));
        ResetErr();
        int n = KESTServiceIsPackage(nullptr);
        printf("null %d %s\n", n, Rec().c_str());
        return 0;
    });
    // Only the exact string "yes" gives 1. Capitals, a trailing space, longer text, a number, null
    // and an absent member all give 0, as does a missing service.
    EXPECT_EQ(r.out,
              "absent 0\nby_override 1\ncapital 0\nlong 0\nnull 0\nnumber 0\ntrailing_space 0\n"
              "yes 1\nmissing 0\nnull 0 0x0D00 service_is_package\n")
        << r.Describe();
    // The missing-service line comes before the null-argument line, matching the order of the
    // calls.
    EXPECT_EQ(Logged(r),
              (Lines{"servicecfg_root_object_get: service config for service [missing] is not "
                     "exist",
                     "service_is_package: Invaild Argument (((void *)0) != szService)=[0]\n"}));
}

// ------------------------------------------------------- config-info lists

TEST(ServiceCfgInfoTable, NineOneBitRows) {
    // The table ends at the first row whose key is null. The loop counts rows until then and
    // checks that Find returns the address of each row itself.
    const ServiceCfgInfoDef *t = ServiceCfgInfoTableGet();
    std::string rows;
    int n = 0;
    for (; t[n].key != nullptr; n++) {
        char row[128];
        // %#x prints the type with a 0x prefix; rows without a parent print "-".
        snprintf(row, sizeof(row), "%#x %s %s %d\n", t[n].type, t[n].key,
                 t[n].parent != nullptr ? t[n].parent : "-", t[n].layer);
        rows += row;
        EXPECT_EQ(ServiceCfgInfoFind(t[n].type), &t[n]);
    }
    // Rows are in table order, not bit order: custom (0x80) is third. Custom is the only row with
    // layer 2; ServiceCfgConfigInfoSet below writes custom into the runtime file and the layer-1
    // lists into the override file.
    EXPECT_EQ(rows,
              "0x1 volume required_resource 1\n"
              "0x2 share required_resource 1\n"
              "0x80 custom - 2\n"
              "0x4 upstart init_job_map 1\n"
              "0x8 sysv init_job_map 1\n"
              "0x10 required_kestservice - 1\n"
              "0x20 conflict_kestservice - 1\n"
              "0x40 firewall_section_map - 1\n"
              "0x100 request_service - 1\n");
    // The terminating row also has type 0.
    EXPECT_EQ(t[n].type, 0);
    // Zero, a combination of two bits (0x3), an unlisted bit (0x200) and -1 all find no row.
    for (int type : {0, 0x3, 0x200, -1}) {
        EXPECT_EQ(ServiceCfgInfoFind(type), nullptr) << type;
    }
}

TEST(ServiceCfgListFromArray, StringsOnceEachInArrayOrder) {
    // The array mixes strings, a number, a repeated "y", a null and a nested array; the list
    // already holds "x".
    JsonObjectRef obj(json_tokener_parse(R"({"a":["x","y",3,"y",null,"z",["w"]],"s":"str"})"));
    List l;
    l.Add("x");
    // Returns 3, matching the distinct strings x, y and z of the array, although x was in the list
    // before. Non-strings are skipped and the repeated y is stored once.
    EXPECT_EQ(KESTServiceCfgListGetFromArray(obj.get(), "a", l.ref()), 3);
    EXPECT_EQ(Joined(l), "[x,y,z]");
    // A member that is not an array, or is absent, returns 0 and leaves the list as it was.
    EXPECT_EQ(KESTServiceCfgListGetFromArray(obj.get(), "s", l.ref()), 0);
    EXPECT_EQ(KESTServiceCfgListGetFromArray(obj.get(), "absent", l.ref()), 0);
    EXPECT_EQ(Joined(l), "[x,y,z]");
    StrList *none = nullptr;
    // Each call is refused: a null object, a null key, a null list reference, and a reference to a
    // null list.
    for (int rc : {KESTServiceCfgListGetFromArray(nullptr, "a", l.ref()),
                   KESTServiceCfgListGetFromArray(obj.get(), nullptr, l.ref()),
                   KESTServiceCfgListGetFromArray(obj.get(), "a", nullptr),
                   KESTServiceCfgListGetFromArray(obj.get(), "a", &none)}) {
        EXPECT_EQ(rc, -1);
        // No ResetErr runs between the calls, so each later check would also pass if its call left
        // the earlier record in place.
        EXPECT_EQ(Rec(), "0x0D00 servicecfg_list_get_from_array");
    }
}

TEST(ServiceCfgConfigInfoGet, ListsOfTheMergedConfiguration) {
    Sandbox sb;
    // The base has upstart and sysv jobs, a required-service array with a number and a repeated
    // "b", and a custom list.
    sb.Write(BaseFile("s"), R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["v"]},
                                "required_kestservice":["a","b",3,"b"],"custom":["base"]})");
    // The override's init_job_map replaces the base's whole object. Its upstart list is used, and
    // the base's sysv list disappears (the fourth result is "0 []").
    sb.Write(OverrideFile("s"), R"({"init_job_map":{"upstart":["o1","o2"]}})");
    sb.Write(RuntimeFile("s"), R"({"custom":["c1","c2"]})");
    sb.Write(BaseFile("t"), kMinimalBase);
    // A required_resource that is not an object makes the share query fail with 0x4000.
    sb.Write(OverrideFile("t"), R"({"required_resource":"not an object"})");
    sb.Write(BaseFile("n"), BaseWith(R"("required_resource":{"volume":["v"]})"));
    // JSON null in the override clears the base's required_resource. The volume query then returns
    // 0 and leaves "pre" alone.
    sb.Write(OverrideFile("n"), R"({"required_resource":null})");
    SandboxResult r = sb.RunFn([] {
        // Items in before are added to the list before the call. For the required-service query,
        // the pre-existing "a" is not doubled, and the result is [a,b].
        auto get = [](const char *serv, int type, std::initializer_list<const char *> before) {
            List l;
            for (const char *s : before) {
                l.Add(s);
            }
            ResetErr();
            int rc = KESTServiceCfgConfigInfoGet(serv, type, l.ref());
            printf("%s\n", Result(rc, l).c_str());
        };
        get("s", SERVICECFG_INFO_REQUIRED_SERVICE, {"a"});
        get("s", SERVICECFG_INFO_VOLUME, {"pre"});  // no "required_resource"
        get("s", SERVICECFG_INFO_UPSTART, {});
        get("s", SERVICECFG_INFO_SYSV, {});  // the override's "init_job_map" has none
        get("s", SERVICECFG_INFO_CUSTOM, {});
        get("t", SERVICECFG_INFO_SHARE, {});
        get("n", SERVICECFG_INFO_VOLUME, {"pre"});  // cleared by JSON null
        get("s", 0x3, {});
        get("s", 0, {});
        get("missing", SERVICECFG_INFO_CUSTOM, {});
        StrList *none = nullptr;
        ResetErr();
        // A reference to a null list is refused like the other bad arguments.
        int a = KESTServiceCfgConfigInfoGet("s", SERVICECFG_INFO_CUSTOM, &none);
        std::string ra = Rec();
        ResetErr();
        int b = KESTServiceCfgConfigInfoGet(nullptr, SERVICECFG_INFO_CUSTOM, nullptr);
        printf("%d %s\n%d %s\n", a, ra.c_str(), b, Rec().c_str());
        return 0;
    });
    // The missing service gives -1 with an empty record, and is the only call that logs.
    EXPECT_EQ(r.out,
              "0 [a,b]\n"
              "0 [pre]\n"
              "0 [o1,o2]\n"
              "0 []\n"
              "0 [c1,c2]\n"
              "-1 0x4000 servicecfg_config_info_get\n"
              "0 [pre]\n"
              "-1 0x0D00 servicecfg_config_info_get\n"
              "-1 0x0D00 servicecfg_config_info_get\n"
              "-1 0x0000 (null)\n"
              "-1 0x0D00 servicecfg_config_info_get\n"
              "-1 0x0D00 servicecfg_config_info_get\n")
        << r.Describe();
    EXPECT_EQ(
        Logged(r),
        Lines{"servicecfg_root_object_get: service config for service [missing] is not exist"});
}

TEST(ServiceCfgConfigInfoSet, IntoTheLayerThatOwnsTheList) {
    Sandbox sb;
    // The base file must stay byte-for-byte as written; the checks at the end compare it with this
    // same text.
    sb.Write(BaseFile("s"), BaseWith(R"("custom":["base"],"required_resource":{"share":["b"]})"));
    sb.Write(OverrideFile("s"), R"({"display_name":"override"})");
    sb.Write(BaseFile("t"), kMinimalBase);
    sb.Write(OverrideFile("t"), R"({"required_resource":"x","display_name":"t"})");
    sb.Write(BaseFile("u"), kMinimalBase);
    sb.Write(OverrideFile("u"), R"({"required_resource":{"volume":["v"]}})");
    SandboxResult r = sb.RunFn([] {
        // empty sets a list with no items; passing nullptr instead sets no list at all (see the
        // upstart call).
        List two;
        two.Add("x");
        two.Add("y");
        List empty;
        std::string out;
        auto set = [&](const char *serv, int type, const StrList *l) {
            ResetErr();
            int rc = KESTServiceCfgConfigInfoSet(serv, type, l);
            out += std::to_string(rc) + (rc < 0 ? " " + Rec() : "") + "\n";
        };
        // No runtime folder yet: it is made, with the file.
        set("s", SERVICECFG_INFO_CUSTOM, two.get());
        set("s", SERVICECFG_INFO_VOLUME, two.get());
        set("t", SERVICECFG_INFO_SHARE, two.get());
        set("u", SERVICECFG_INFO_SHARE, two.get());
        // Written from inside the run so that the next call finds a runtime layer with another
        // member to keep.
        SandboxWriteFile(RuntimeFile("u"), R"({"custom":["tova-upgrade"],"keep":1})");
        set("u", SERVICECFG_INFO_CUSTOM, empty.get());
        set("u", SERVICECFG_INFO_UPSTART, nullptr);
        set("s", 0x3, two.get());
        set(nullptr, SERVICECFG_INFO_CUSTOM, two.get());
        List merged;
        // Reading back through the merged configuration gives the runtime's [x,y], not the base's
        // [base].
        int rc = KESTServiceCfgConfigInfoGet("s", SERVICECFG_INFO_CUSTOM, merged.ref());
        out += Result(rc, merged) + "\n";
        printf("%s", out.c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "0\n0\n0\n0\n0\n0\n"
              "-1 0x0D00 servicecfg_config_info_set\n"
              "-1 0x0D00 servicecfg_config_info_set\n"
              "0 [x,y]\n")
        << r.Describe();
    EXPECT_EQ(Logged(r), Lines{});
    EXPECT_EQ(Canon(sb.Read(RuntimeFile("s"))), R"({"custom":["x","y"]})");
    EXPECT_EQ(Canon(sb.Read(OverrideFile("s"))),
              R"({"display_name":"override","required_resource":{"volume":["x","y"]}})");
    EXPECT_EQ(Canon(sb.Read(OverrideFile("t"))),
              R"({"display_name":"t","required_resource":{"share":["x","y"]}})");
    EXPECT_EQ(Canon(sb.Read(OverrideFile("u"))),
              R"({"required_resource":{"volume":["v"],"share":["x","y"]},"init_job_map":{}})");
    EXPECT_EQ(Canon(sb.Read(RuntimeFile("u"))), R"({"keep":1})");
    EXPECT_EQ(sb.Read(BaseFile("s")),
              BaseWith(R"("custom":["base"],"required_resource":{"share":["b"]})"));
    struct stat st = {};
    ASSERT_EQ(stat(sb.Path("/run/kestservice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only s and u got a runtime file, because t had no custom list set.
    EXPECT_EQ(DirEntries(sb.Path("/run/kestservice/service")), (Lines{"s.cfg", "u.cfg"}));
}

// A layer that cannot be read is not written over with the one list.
TEST(ServiceCfgConfigInfoSet, UnreadableLayerIsNotReplaced) {
    Sandbox sb;
    sb.Write(BaseFile("s"), kMinimalBase);
    // The runtime file must already exist as a regular file so that UnreadableBind can bind over
    // it.
    sb.Write(RuntimeFile("s"), "");
    SandboxResult r = sb.RunFn([] {
        // If the bind fails the run returns 1 before printing, so the output check fails.
        if (!UnreadableBind(RuntimeFile("s").c_str())) {
            return 1;
        }
        List l;
        l.Add("x");
        ResetErr();
        int rc = KESTServiceCfgConfigInfoSet("s", SERVICECFG_INFO_CUSTOM, l.get());
        printf("%d %s\n", rc, Rec().c_str());
        return 0;
    });
    // The read failure surfaces as 0x8100 from the root-object reader, and the set returns -1
    // instead of writing a new file. The "type [2]" in the log goes with the runtime path.
    EXPECT_EQ(r.out, "-1 0x8100 servicecfg_root_object_get\n") << r.Describe();
    EXPECT_EQ(Logged(r),
              (Lines{"servicecfg_root_object_get: Failed to read service [s] type [2] config "
                     "[/run/kestservice/service/s.cfg] (Input/output error)",
                     "servicecfg_config_info_set: Failed to get json object for set service "
                     "config info"}));
}

// ---------------------------------------------------------- service names

TEST(ServiceEnum, NamesOfValidBaseFilesAfterTheListsItems) {
    Sandbox sb;
    for (const char *name : {"smb", "nfs", "ldap-server", "afp"}) {
        sb.Write(BaseFile(name), kMinimalBase);
    }
    // "[]" is valid JSON but fails the base rules. The checks at the end show it is moved into the
    // error subfolder.
    sb.Write(BaseFile("broken"), "[]");
    // Has the base content but not the ".cfg" suffix, and is not expected among the names.
    sb.Write("/usr/kest/etc/kestservice.d/notes.txt", kMinimalBase);
    SandboxResult r = sb.RunFn([] {
        List unsorted;
        // The list starts with "first"; the service names must follow it in the directory's
        // listing order.
        unsorted.Add("first");
        int rc = KESTServiceEnum(unsorted.ref());
        // The directory's own order, as it is now.
        std::string order = "first";
        DIR *d = opendir("/usr/kest/etc/kestservice.d");
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
            size_t n = strlen(e->d_name);
            if (n > 4 && strcmp(e->d_name + n - 4, ".cfg") == 0) {
                order += "," + std::string(e->d_name, n - 4);
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        printf("%d %s\n", rc, Joined(unsorted) == "[" + order + "]" ? "in-order" : "out-of-order");
        List sorted;
        // In sorted mode the names are merged among the existing "m", giving
        // [afp,ldap-server,m,nfs,smb].
        sorted->mode = VLIBC_LIST_SORTED;
        sorted.Add("m");
        rc = KESTServiceEnum(sorted.ref());
        printf("%s\n", Result(rc, sorted).c_str());
        ResetErr();
        rc = KESTServiceEnum(nullptr);
        printf("%d %s\n", rc, Rec().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "0 in-order\n0 [afp,ldap-server,m,nfs,smb]\n-1 0x0D00 service_enum\n")
        << r.Describe();
    EXPECT_TRUE(sb.Exists("/usr/kest/etc/kestservice.d/error/broken.cfg"));
    EXPECT_FALSE(sb.Exists(BaseFile("broken")));
}

TEST(ServiceEnum, NoBaseFolder) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        List l;
        l.Add("kept");
        // Without the base folder, the call returns -1 and the list keeps its earlier item.
        int rc = KESTServiceEnum(l.ref());
        printf("%d %s\n", rc, Joined(l).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 [kept]\n") << r.Describe();
}

}  // namespace
