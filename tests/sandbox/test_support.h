// Small helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform_error.h"
#include "sandbox.h"

// A fresh host directory for fixtures that need no fixed path; removed with
// the object.
class TestDir {
  public:
    TestDir() {
        std::string tmpl = testing::TempDir() + "tova-test.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = tmpl;
    }
    ~TestDir() { SandboxHostRun({"rm", "-rf", "--", path_}); }
    TestDir(const TestDir &) = delete;
    TestDir &operator=(const TestDir &) = delete;

    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    std::string Write(const std::string &name, std::string_view content, mode_t mode = 0644) const {
        SandboxWriteFile(*this / name, content, mode);
        return *this / name;
    }
    std::string Read(const std::string &name) const { return SandboxReadFile(*this / name); }

  private:
    std::string path_;
};

// The names in a host directory, sorted, without "." and ".."; with a
// prefix, only those that begin with it.
inline std::vector<std::string> DirEntries(const std::string &dir, std::string_view prefix = {}) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return {"<cannot open " + dir + ">"};
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
            std::string_view(e->d_name).starts_with(prefix)) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct ErrRecord {
    int code;
    std::string file;
    int line;
    bool operator==(const ErrRecord &) const = default;
};

inline ErrRecord LastErr() {
    const char *f = VLIBCErrGetFile();
    return {VLIBCErrGet(), f ? f : "(null)", VLIBCErrGetLine()};
}

inline std::ostream &operator<<(std::ostream &os, const ErrRecord &e) {
    char code[16];
    snprintf(code, sizeof(code), "0x%04X", e.code);
    return os << "[" << code << " " << e.file << ":" << e.line << "]";
}

// Names a parameterised test after the case's own name field.
struct CaseName {
    template <class Info>
    std::string operator()(const Info &tc) const {
        return std::string(tc.param.name);
    }
};

// Clears the record so that a test sees what the call under test stored.
inline void ResetErr() {
    VLIBCErrSet(0, nullptr, 0);
}

// A system-log line of the source: "source:line " and the message (group 1).
inline std::regex SourcePrefix(const std::string &source) {
    return std::regex(std::regex_replace(source, std::regex(R"(\.)"), R"(\.)") + R"(:\d+ (.*))");
}

// The system-log messages of a run, each without the "file:line " prefix of
// the source file named (such as "updater"); a line without that prefix
// is given as "unprefixed: " and its text. Every line must be LOG_ERR.
inline std::vector<std::string> SourceLogged(const SandboxResult &r, const std::string &file) {
    const std::regex prefix = SourcePrefix(file);
    std::vector<std::string> m;
    for (const auto &rec : r.syslog) {
        std::smatch sm;
        EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
        if (std::regex_match(rec.message, sm, prefix)) {
            m.push_back(sm[1]);
        } else {
            m.push_back("unprefixed: " + rec.message);
        }
    }
    return m;
}

// The system-log messages of one source only, in order, each without its
// "source:line " prefix; lines of other sources (such as the library's debug
// lines) are left out. Every line of the source must be LOG_ERR.
inline std::vector<std::string> SourceLines(const SandboxResult &r, const std::string &source) {
    const std::regex prefix = SourcePrefix(source);
    std::vector<std::string> m;
    for (const auto &rec : r.syslog) {
        std::smatch sm;
        if (std::regex_match(rec.message, sm, prefix)) {
            EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
            m.push_back(sm[1]);
        }
    }
    return m;
}

// Every system-log message of a run, in order, with its prefix made
// uniform: "source:line text" as "source: text", "function(line): text"
// and "source:line(function) text" as "function: text"; a message without
// such a prefix as it is. Every line must be LOG_ERR.
inline std::vector<std::string> PrefixLogged(const SandboxResult &r, const std::string &source) {
    const std::regex ofSource = SourcePrefix(source);
    const std::regex ofFunction(R"((\w+)\(\d+\): (.*))");
    const std::regex ofSourceFunction(std::regex_replace(source, std::regex(R"(\.)"), R"(\.)") +
                                      R"(:\d+\((\w+)\) (.*))");
    std::vector<std::string> m;
    for (const auto &rec : r.syslog) {
        std::smatch sm;
        EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
        if (std::regex_match(rec.message, sm, ofSource)) {
            m.push_back(source + ": " + sm[1].str());
        } else if (std::regex_match(rec.message, sm, ofFunction) ||
                   std::regex_match(rec.message, sm, ofSourceFunction)) {
            m.push_back(sm[1].str() + ": " + sm[2].str());
        } else {
            m.push_back(rec.message);
        }
    }
    return m;
}
