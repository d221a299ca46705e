// Services in a sandbox: their layer files written from the host, read back
// as JSON, and what the library logged about them.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <syslog.h>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "sandbox.h"

// The smallest base file that passes every rule.
inline constexpr char kMinimalBase[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

inline std::string BaseFile(std::string_view name) {
    return "/usr/kest/etc/kestservice.d/" + std::string(name) + ".cfg";
}
inline std::string OverrideFile(std::string_view name) {
    return "/usr/kest/etc/kestservice.override/" + std::string(name) + ".cfg";
}
inline std::string RuntimeFile(std::string_view name) {
    return "/run/kestservice/service/" + std::string(name) + ".cfg";
}

// The compact text of a JSON value (member order kept), "NULL" for none.
inline std::string Canon(json_object *obj) {
    return obj == nullptr ? "NULL" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}
// The compact text of a JSON text, "<not json>" when it is none.
inline std::string Canon(const std::string &text) {
    json_object *obj = json_tokener_parse(text.c_str());
    std::string s = obj != nullptr ? Canon(obj) : "<not json>";
    json_object_put(obj);
    return s;
}
// Releases the object; its compact text.
inline std::string Took(json_object *obj) {
    std::string s = Canon(obj);
    json_object_put(obj);
    return s;
}

// "0x%04X source" of the calling thread's error record.
inline std::string Rec() {
    char buf[128];
    const char *file = VLIBCErrGetFile();
    snprintf(buf, sizeof(buf), "0x%04X %s", VLIBCErrGet(), file != nullptr ? file : "(null)");
    return buf;
}

// The system-log lines of a run as "source: text" (the line number of the
// "source:line " prefix dropped); every line is LOG_ERR.
inline std::vector<std::string> Logged(const SandboxResult &r) {
    static const std::regex prefix(R"(([a-z0-9_]+):\d+ ([\s\S]*))");
    std::vector<std::string> lines;
    for (const SyslogRecord &rec : r.syslog) {
        EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
        std::smatch m;
        lines.push_back(std::regex_match(rec.message, m, prefix) ? m[1].str() + ": " + m[2].str()
                                                                 : "unprefixed: " + rec.message);
    }
    return lines;
}

// A writer's whole file renamed over the path, as the layer writer does it.
inline void RenameIn(const std::string &path, std::string_view content) {
    SandboxWriteFile(path + ".new", content);
    rename((path + ".new").c_str(), path.c_str());
}

// Makes a directory inside a run read-only by a bind over itself.
inline bool ReadOnlyBind(const char *dir) {
    return mount(dir, dir, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Binds the memory file of the process over a regular file inside a run:
// still a regular file, but every read of it fails (EIO at offset 0).
inline bool UnreadableBind(const char *file) {
    return mount("/proc/self/mem", file, nullptr, MS_BIND, nullptr) == 0;
}
