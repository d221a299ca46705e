// Fuzzes the checksum-file verifier: the input is a checksum file of a small
// directory holding a file of every type. Each input is verified as it is,
// with and without the summary required, and once more behind lines that
// pass, so that the fuzzed lines also meet the totals of a summary.
//
// The verifier works on fixed paths: it writes "/tmp/cksum.tmp" and runs
// "/usr/bin/cksum -o 3". The target therefore runs in a mount namespace of
// its own (it needs root, like the other tests): a fresh tmpfs on /tmp holds
// the directory and the scratch file, and a small script in front of the
// host's cksum takes the appliance's option. Nothing of it reaches the
// host's file system, and it all goes with the process.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {
constexpr const char kDir[] = "/tmp/fx";
constexpr const char kRealCksum[] = "/tmp/.real-cksum";
constexpr const char kCksumScript[] = "/tmp/.cksum";
std::string gPassing;  // data lines that pass, without a summary
std::string gRegular;  // the passing line of a regular file

[[noreturn]] void Die(const char *what) {
    perror(what);
    abort();
}

void PrivateTmp() {
    FuzzPrivateTmp("64m");
    // The host's cksum stays reachable under /tmp once the script covers it.
    FuzzWriteFile(kRealCksum, "", 0);
    if (mount(ChecksumProgram, kRealCksum, nullptr, MS_BIND, nullptr) != 0) {
        Die("bind cksum");
    }
    std::string script = std::string("#!/bin/sh\n[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 1\n") +
                         "shift 2\nexec " + kRealCksum + " \"$@\"\n";
    FuzzWriteFile(kCksumScript, script.data(), script.size());
    if (chmod(kCksumScript, 0755) != 0 ||
        mount(kCksumScript, ChecksumProgram, nullptr, MS_BIND, nullptr) != 0) {
        Die("bind cksum script");
    }
}

void WriteFixture(const char *name, const std::string &content) {
    FuzzWriteFile(std::string(kDir) + "/" + name, content.data(), content.size());
}

// A data line as the writers make it.
std::string LineOf(const char *name) {
    std::string path = std::string(kDir) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        Die(name);
    }
    std::string head = "0 " + std::to_string(S_ISLNK(st.st_mode) ? st.st_size : 0);
    if (S_ISREG(st.st_mode)) {
        FILE *fp = VLIBCProcPopen(ChecksumProgram, "r", "-o", "3", path.c_str(), nullptr);
        char buf[512] = {};
        if (fp == nullptr || VLIBCProcFgets(buf, sizeof(buf), fp) == nullptr ||
            VLIBCProcPclose(fp) != 0) {
            Die("cksum");
        }
        char crc[16], size[16];
        if (sscanf(buf, "%15s %15s", crc, size) != 2) {
            Die("cksum output");
        }
        head = std::string(crc) + " " + size;
    }
    long mark = -1, sum = 0, size = 0;
    if (KESTChecksumFileSample(path.c_str(), &mark, &sum, &size) != 0) {
        Die("sample");
    }
    return head + " " + name + " " + std::to_string(mark + size) + " " + std::to_string(sum) + "\n";
}

int Verify(const std::string &text, int blRequireSummary) {
    WriteFixture(ChecksumFileName, text);
    return ChecksumVerifyEx(kDir, blRequireSummary);
}

bool IsKnownCode(int rc) {
    switch (rc) {
        case 0:
        case VLIBC_ERR_OPEN:
        case VLIBC_ERR_READ:
        case VLIBC_ERR_WRITE:
        case VLIBC_ERR_SEEK:
        case VLIBC_ERR_STAT:
        case VLIBC_ERR_SAMPLE_OFFSET:
        case VLIBC_ERR_CHECKSUM:
        case VLIBC_ERR_ACCESS:
            return true;
        default:
            return false;
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    PrivateTmp();
    if (mkdir(kDir, 0755) != 0) {
        Die("fixture");
    }
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 7);
    }
    WriteFixture("data", data);
    WriteFixture("tiny", "ab");
    WriteFixture("empty", "");
    // Links inside: a name through them ends at a file, never outside.
    if (symlink("data", "/tmp/fx/link") != 0 || mkfifo("/tmp/fx/fifo", 0644) != 0 ||
        mknod("/tmp/fx/chr", S_IFCHR | 0600, makedev(1, 3)) != 0 ||
        mknod("/tmp/fx/blk", S_IFBLK | 0600, makedev(7, 0)) != 0) {
        Die("fixture nodes");
    }
    // The lines in front of every input need no checksum program: each run
    // of it is a fork of this large process.
    for (const char *name : {"link", "fifo", "chr", "blk"}) {
        gPassing += LineOf(name);
    }
    gRegular = LineOf("data");
    std::string all = gPassing + gRegular + LineOf("tiny") + LineOf("empty");
    if (Verify(all, 0) != 0 || Verify(gPassing, 0) != 0 || Verify(all, 1) != VLIBC_ERR_CHECKSUM) {
        Die("fixture lines do not pass");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    std::string text(reinterpret_cast<const char *>(bytes), size);
    // The checksum program runs on whatever a line names: keep to the directory.
    if (text.find("..") != std::string::npos) {
        return 0;
    }
    int plain = Verify(text, 0);
    int strict = Verify(text, 1);
    if (!IsKnownCode(plain) || !IsKnownCode(strict) || (strict == 0 && plain != 0)) {
        abort();
    }
    int behind = Verify(gPassing + text, 0);
    if (!IsKnownCode(behind) || (text.empty() && behind != 0)) {
        abort();
    }
    // Now and then behind a regular file, whose line runs the checksum program.
    if (size % 16 == 0) {
        behind = Verify(gRegular + text, 0);
        if (!IsKnownCode(behind) || (text.empty() && behind != 0)) {
            abort();
        }
    }
    // The fields of a line are terminated within their limits.
    ChecksumLine line;
    memset(&line, 'x', sizeof(line));
    if (ChecksumParseDataLine(text.c_str(), &line) &&
        (strnlen(line.szCrc, sizeof(line.szCrc)) == sizeof(line.szCrc) ||
         strnlen(line.szName, sizeof(line.szName)) == sizeof(line.szName) ||
         strnlen(line.szSum, sizeof(line.szSum)) == sizeof(line.szSum))) {
        abort();
    }
    return 0;
}
