// Fuzzes the reader of the partition-table tool's line and the one-string
// substitution of the pre-check's texts. The first byte chooses the size of
// the text buffer, the rest up to a NUL is the line (or the text), what
// follows the argument. Both are checked against a plain model of their rule.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater_analyze.h"
#include "updater_precheck.h"

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

// The fields of the line as runs of non-blanks; the device may be empty.
// Valid when five fields follow one another and a blank follows the fifth.
bool ModelValid(const std::string &line, std::vector<std::string> *pFields) {
    size_t i = 0;
    std::string device;
    while (i < line.size() && !Blank(line[i])) {
        device.push_back(line[i++]);
    }
    pFields->push_back(device);
    for (int f = 0; f < 4; f++) {
        if (i == line.size()) {
            return false;
        }
        while (i < line.size() && Blank(line[i])) {
            i++;
        }
        if (i == line.size()) {
            return false;
        }
        std::string field;
        while (i < line.size() && !Blank(line[i])) {
            field.push_back(line[i++]);
        }
        pFields->push_back(field);
    }
    return i < line.size();
}

void CheckLine(const std::string &input) {
    // What fgets gives: at most one line, at most 255 bytes.
    std::string line = input.substr(0, PartitionLineSize - 1);
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
        line.resize(nl + 1);
    }
    uint64_t start = 11, type = 12;
    int64_t sectors = 13;
    int rc = RCPartitionLineParse(line.c_str(), &start, &type, &sectors);
    std::vector<std::string> fields;
    bool valid = ModelValid(line, &fields);
    if (rc != (valid ? 0 : -1)) {
        abort();
    }
    if (!valid) {
        if (start != 11 || type != 12 || sectors != 13) {
            abort();
        }
        return;
    }
    // A field that begins with a line end holds no number.
    auto number = [](const std::string &f) -> std::string {
        return isspace(static_cast<unsigned char>(f[0])) ? "" : f;
    };
    if (start != strtoull(number(fields[1]).c_str(), nullptr, 10) ||
        sectors != strtoll(number(fields[3]).c_str(), nullptr, 10) ||
        type != strtoull(number(fields[4]).c_str(), nullptr, 16)) {
        abort();
    }
}

void CheckReplace(size_t cb, const std::string &text, const std::string &arg) {
    std::string want = text;
    size_t at = text.find("%s");
    if (at != std::string::npos) {
        want = text.substr(0, at) + arg + text.substr(at + 2);
    }
    if (cb > 0 && want.size() > cb - 1) {
        want.resize(cb - 1);
    }
    std::vector<char> out(cb + 1, '\x7f');
    UPDTReplaceFirstString(out.data(), cb, text.c_str(), arg.c_str());
    if (out[cb] != '\x7f') {
        abort();  // wrote past the buffer
    }
    if (cb > 0 && std::string(out.data()) != want) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t cb = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string first = rest.substr(0, nul);
    std::string second = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    second = second.substr(0, second.find('\0'));
    CheckLine(first);
    CheckReplace(cb, first, second);
    return 0;
}
