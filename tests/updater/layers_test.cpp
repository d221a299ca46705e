// The updater's sources form layers (README, "Layout"): each includes only
// the headers of its own layer and those below it, so that no two units
// reach into each other. Within the stages, the record of a run in progress
// lies below the copy and removal of trees, those below the boot images,
// the boot images below the firmware steps, and all of them below the
// boot-media stage, the migration copy and the staging; the undo of a
// cut-off run lies above all stages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

// Layer of each header, and of each source by the header it implements.
const std::map<std::string, int> kHeaderLayers = {
    {"updater.h", 0},         {"updater_codes.h", 0},     {"updater_path.h", 0},
    {"updater_options.h", 0}, {"updater_exec.h", 1},      {"updater_version.h", 1},
    {"updater_analyze.h", 2}, {"updater_precheck.h", 2},  {"updater_record.h", 3},
    {"updater_tree.h", 4},    {"updater_boot.h", 5},      {"updater_firmware.h", 6},
    {"updater_stages.h", 7},  {"updater_flash.h", 8},     {"updater_reboot.h", 8},
    {"updater_undo.h", 9},    {"updater_ccc.h", 10},      {"updater_hook.h", 10},
    {"updater_run.h", 11},    {"updater_dispatch.h", 12},
};
const std::map<std::string, std::string> kSourceHeaders = {
    {"updater.cpp", "updater.h"},
    {"updater_util.cpp", "updater_exec.h"},
    {"updater_version.cpp", "updater_analyze.h"},
    {"updater_analyze.cpp", "updater_analyze.h"},
    {"updater_precheck.cpp", "updater_precheck.h"},
    {"updater_record.cpp", "updater_record.h"},
    {"updater_tree.cpp", "updater_tree.h"},
    {"updater_boot_images.cpp", "updater_boot.h"},
    {"updater_factory.cpp", "updater_firmware.h"},
    {"updater_bios.cpp", "updater_firmware.h"},
    {"updater_uname.cpp", "updater_firmware.h"},
    {"updater_flash_update.cpp", "updater_stages.h"},
    {"updater_pause.cpp", "updater_stages.h"},
    {"updater_recover.cpp", "updater_stages.h"},
    {"updater_stage.cpp", "updater_stages.h"},
    {"updater_flash_writer.cpp", "updater_flash.h"},
    {"updater_msys.cpp", "updater_flash.h"},
    {"updater_reboot.cpp", "updater_reboot.h"},
    {"updater_undo.cpp", "updater_undo.h"},
    {"ccc.cpp", "updater_ccc.h"},
    {"updater_hook.cpp", "updater_hook.h"},
    {"updater_hook_post_lib.cpp", "updater_hook.h"},
    {"updater_run.cpp", "updater_run.h"},
    {"updater_dispatch.cpp", "updater_dispatch.h"},
    {"updater_main.cpp", "updater_dispatch.h"},
};

TEST(UpdaterLayers, EachSourceIncludesOnlyItsOwnLayerAndThoseBelow) {
    const std::string dir = std::string(TOVA_SOURCE_DIR) + "/updater";
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    for (const std::string &name : DirEntries(dir)) {
        const bool header = name.ends_with(".h");
        if (!header && !name.ends_with(".cpp")) {
            continue;
        }
        auto own = header ? kHeaderLayers.find(name) : kHeaderLayers.end();
        if (!header && kSourceHeaders.count(name) != 0) {
            own = kHeaderLayers.find(kSourceHeaders.at(name));
        }
        ASSERT_NE(own, kHeaderLayers.end()) << name << " has no layer";
        std::ifstream in(dir + "/" + name);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) {
                continue;
            }
            auto used = kHeaderLayers.find(m[1]);
            if (used != kHeaderLayers.end()) {
                EXPECT_LE(used->second, own->second) << name << " includes " << m[1];
            }
        }
    }
}

}  // namespace
