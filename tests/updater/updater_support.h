// Shared steps of the updater's tests: the run settings in the child, and
// comparing what a case left in a directory (a partition read back, a
// volume, a package) with what it expects, file by file and byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_record.h"
#include "updater_stages.h"

// The run settings of the updater in the child, which then works in the
// patch directory.
inline void Settings(const char *patchDir, const char *volume = "/volume1", int emmc = 0) {
    snprintf(gPatchDir, sizeof(gPatchDir), "%s", patchDir);
    snprintf(gVolume, sizeof(gVolume), "%s", volume);
    gSupportEmmcBoot = emmc;
    if (chdir(patchDir) != 0) {
        perror("chdir");
        _exit(99);
    }
    UPDTPatchTableFromBootImages();
}

using Files = std::map<std::string, std::string>;

// "<size> <sha256>" of the bytes, as the record of a run writes them.
inline std::string SumText(const std::string &bytes) {
    struct sha256_ctx ctx;
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    sha256_digest(&ctx, sizeof(digest), digest);
    std::string text = std::to_string(bytes.size()) + " ";
    for (unsigned char b : digest) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", b);
        text += hex;
    }
    return text;
}

// A shell line run as the user uid, with no groups.
inline std::string AsUserLine(uid_t uid, const std::string &line) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups /bin/sh -c '" + line + "'";
}

// The record of a run in progress on the appliance's root, "" when none.
inline constexpr char kRecordPath[] = "/.kest/kestb@ckup.record";
inline std::string RecordOf(Sandbox &sb) {
    return sb.Exists(kRecordPath) ? sb.Read(kRecordPath) : "";
}
// The record holds a run whose images are to be put back.
inline bool RecordMarked(const std::string &record) {
    return record.find("\nsaved ") != std::string::npos ||
           record.find("\nabsent ") != std::string::npos;
}

// The regular files at the top of a host directory.
inline Files ReadFiles(const std::string &dir) {
    Files files;
    for (const std::string &name : DirEntries(dir)) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[name] = SandboxReadFile(dir + "/" + name);
        }
    }
    return files;
}

// Names, sizes and a digest, for the failure output; the comparison itself
// is of the bytes.
inline std::string Summary(const Files &files) {
    std::string s;
    for (const auto &[name, content] : files) {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : content) {
            h = (h ^ c) * 1099511628211ull;
        }
        char line[512];
        snprintf(line, sizeof(line), "%s %zu %016llx\n", name.c_str(), content.size(),
                 static_cast<unsigned long long>(h));
        s += line;
    }
    return s;
}

#define EXPECT_FILES(actual, expected)              \
    do {                                            \
        const Files &a_ = (actual);                 \
        const Files &e_ = (expected);               \
        EXPECT_EQ(Summary(a_), Summary(e_));        \
        EXPECT_TRUE(a_ == e_) << "contents differ"; \
    } while (0)

// The regular files below a host directory, by path relative to it.
inline Files ReadTree(const std::string &dir, const std::string &prefix = "") {
    Files files;
    for (const std::string &name : DirEntries(dir)) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            files.merge(ReadTree(path, prefix + name + "/"));
        } else if (S_ISREG(st.st_mode)) {
            files[prefix + name] = SandboxReadFile(path);
        }
    }
    return files;
}

// What stands at path (host) into files under the name: a file by the
// name, a folder's files below it; nothing when nothing stands.
inline void ReadEntryInto(Files &files, const std::string &path, const std::string &name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        files.merge(ReadTree(path, name + "/"));
    } else {
        files[name] = SandboxReadFile(path);
    }
}

// The staged entries of a volume read back (host path).
inline Files StagedSetOf(const std::string &volume) {
    Files staged;
    for (const StagedEntry &e : StagedEntries) {
        ReadEntryInto(staged, volume + "/" + e.name, e.name);
    }
    return staged;
}

// The staged companions a package leaves, by staged name (host path).
inline Files CompanionsOfPackage(const std::string &pkg) {
    Files f;
    for (const StagedCompanion &c : StagedCompanions) {
        ReadEntryInto(f, pkg + "/" + c.source, c.staged);
    }
    return f;
}

// The entries of a set read back (StagedSetOf) under one name.
inline Files EntriesUnder(const Files &staged, const std::string &name) {
    Files f;
    for (const auto &[path, content] : staged) {
        if (path == name || path.starts_with(name + "/")) {
            f[path] = content;
        }
    }
    return f;
}

// The companions' part of a staged set.
inline Files CompanionsOfStaged(const Files &staged) {
    Files f;
    for (const StagedCompanion &c : StagedCompanions) {
        f.merge(EntriesUnder(staged, c.staged));
    }
    return f;
}

inline std::string Describe(const Files &files) {
    std::string s;
    for (const auto &[name, content] : files) {
        s += name + " " + std::to_string(content.size()) + " " +
             content.substr(0, content.find('\n')) + "\n";
    }
    return s;
}

#define EXPECT_TREE(actual, expected)                                                    \
    do {                                                                                 \
        const Files &a_ = (actual);                                                      \
        const Files &e_ = (expected);                                                    \
        EXPECT_TRUE(a_ == e_) << "have:\n" << Describe(a_) << "want:\n" << Describe(e_); \
    } while (0)

// Every system-log line of a run as "<level> <message>", the source's
// "updater:<line> " prefix taken off and the line of "function(line): "
// shown as "(N)".
inline std::vector<std::string> LevelLines(const SandboxResult &r) {
    static const std::regex prefix(R"(^updater:\d+ )");
    static const std::regex funcLine(R"(\((\d+)\): )");
    std::vector<std::string> lines;
    for (const SyslogRecord &rec : r.syslog) {
        std::string level = (rec.priority & 7) == LOG_INFO  ? "info"
                            : (rec.priority & 7) == LOG_ERR ? "err"
                                                            : std::to_string(rec.priority);
        std::string m = std::regex_replace(rec.message, prefix, "");
        lines.push_back(level + " " + std::regex_replace(m, funcLine, "(N): "));
    }
    return lines;
}

// A package line with another name field.
inline std::string Renamed(const std::string &lines, const std::string &from,
                           const std::string &to) {
    return std::regex_replace(lines, std::regex(" " + from + " "), " " + to + " ");
}

// The second boot partition's checksum file that a full update writes from
// the package's lines.
inline std::string InstalledBootChecksum(const std::string &pkg, bool withHda1 = false) {
    std::string s = ChecksumLinesOf(pkg, "zImage") + ChecksumLinesOf(pkg, "rd.gz") +
                    Renamed(ChecksumLinesOf(pkg, "vender"), "vender", "vendor") +
                    ChecksumLinesOf(pkg, "grub_cksum.kest");
    return withHda1 ? s + ChecksumLinesOf(pkg, "hda1.tgz") : s;
}

// A key=value file: one line a key, the value in double quotes.
inline std::string KeyValueLines(const std::vector<std::pair<std::string, std::string>> &keys) {
    std::string s;
    for (const auto &[k, v] : keys) {
        s += k + "=\"" + v + "\"\n";
    }
    return s;
}

// The VERSION file of a system of that version and build.
inline std::string SystemVersionText(int major, int minor, int build) {
    return KeyValueLines({{"majorversion", std::to_string(major)},
                          {"minorversion", std::to_string(minor)},
                          {"productversion", std::to_string(major) + "." + std::to_string(minor)},
                          {"buildphase", "0"},
                          {"buildnumber", std::to_string(build)},
                          {"smallfixnumber", "0"}});
}

// The second boot partition after a full installation of the package in pkg
// over what it held before (without the new checksum file: as a small
// update leaves it).
inline Files InstalledImages(const Files &before, const std::string &pkg,
                             bool withChecksum = true) {
    Files f = before;
    f["zImage"] = SandboxReadFile(pkg + "/zImage");
    f["rd.gz"] = SandboxReadFile(pkg + "/rd.gz");
    f["vendor"] = SandboxReadFile(pkg + "/vender");
    f["grub_cksum.kest"] = SandboxReadFile(pkg + "/grub_cksum.kest");
    if (withChecksum) {
        f["checksum.kest"] = InstalledBootChecksum(pkg);
    }
    return f;
}

// The first boot partition with the package's loader, verified.
inline Files RenewedLoader(const Files &before, const std::string &pkg) {
    Files f = before;
    f["EFI/boot/KestBootLoader.efi"] = SandboxReadFile(pkg + "/KestBootLoader.efi");
    f["EFI/boot/checksum.kest"] = ChecksumLinesOf(pkg, "KestBootLoader.efi");
    f["GRUB_VER"] = SandboxReadFile(pkg + "/GRUB_VER");
    return f;
}

// A first boot partition whose loader is already the package's version:
// the factory step leaves it alone.
inline FactoryPartitionSpec CurrentLoader() {
    FactoryPartitionSpec f;
    f.grubVersion = 4;
    return f;
}

// True when want appears in lines in this order (other lines between).
inline bool InOrder(const std::vector<std::string> &lines, const std::vector<std::string> &want) {
    auto at = lines.begin();
    for (const std::string &w : want) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

inline std::string Joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) {
        s += l + "\n";
    }
    return s;
}

// The lines of a file inside the sandbox, none when it is absent.
inline std::vector<std::string> FileLines(const Sandbox &sb, const std::string &inside) {
    std::vector<std::string> lines;
    if (!sb.Exists(inside)) {
        return lines;
    }
    std::string text = sb.Read(inside);
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(text.substr(pos, nl - pos));
    }
    return lines;
}

// The appliance's programs outside the system (the PostgreSQL dump and its
// script, the script of a network install, a package's own tool) as the
// stand-in that records each run, "path args", in /tmp/appliance-commands.
inline constexpr char ApplianceCommandsFile[] = "/tmp/appliance-commands";
inline void ApplianceCommand(Sandbox &sb, const std::string &inside) {
    sb.StandIn("appliance-command", inside);
}
// The stand-in's bytes, for a copy of it in a package.
inline std::string ApplianceCommandScript() {
    return SandboxReadFile(std::string(TOVA_SOURCE_DIR) + "/stand-ins/bin/appliance-command");
}

// Runs fn in a child process as the user uid (group the same), as a user's
// own process on the appliance would: true when it ended with 0.
inline bool AsUser(uid_t uid, const std::function<bool()> &fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                      setresuid(uid, uid, uid) == 0 && fn()
                  ? 0
                  : 1);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a command line (argv[0] a path) in a child process and waits for it:
// its raw wait status, -1 when it could not be started.
inline int RunAndWait(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    std::vector<std::string> copy = argv;
    for (std::string &a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 ? status : -1;
}

// A package for the stage tests in dir: a small "updater" of its own unless
// PackageSpec names one, so that the package fits small volumes.
inline void MakeSmallPackage(const TestDir &host, const std::string &dir, PackageSpec spec) {
    if (spec.updaterProgram.empty()) {
        spec.updaterProgram = host.Write("small-updater", "#!/bin/sh\nexit 0\n", 0755);
    }
    MakePackage(dir, spec);
}

// The module programs of the BIOS step, stand-ins that record their runs in
// "/tmp/module-commands", and an empty "/lib/modules/" for the flash tool's
// modules.
inline void ModuleStandIns(Sandbox &sb) {
    sb.WritableUsr("lib");
    sb.Mkdir("/lib/modules");
    sb.StandIn("module-command", "/sbin/insmod");
    sb.StandIn("module-command", "/sbin/rmmod");
}

// One appliance of the older build (the demo system: 6.2.3-25426, RAID) with
// the package on its volume. A case changes the fields, then Build() lays
// everything out.
struct UpdateAppliance {
    UpdateAppliance() {
        sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/");
        // The BIOS step removes the flash tool's modules in every run.
        ModuleStandIns(sb);
        sb.Write("/tmp/.not.dualhead", "");
    }

    void Build() {
        SandboxHostRun({"mkdir", "-p", volumeSeed});
        if (smallUpdater) {
            MakeSmallPackage(host, pkg, spec);
        } else {
            MakePackage(pkg, spec);
        }
        for (const std::string &name : pkgCopies) {
            SandboxHostRun({"cp", "-a", "--", pkg, volumeSeed + "/" + name});
        }
        MakeBootPartition(host / "part2", second);
        MakeFactoryPartition(host / "part1", first);
        before2 = ReadTree(host / "part2");
        before1 = ReadTree(host / "part1");
        if (secondPartition) {
            sb.BootPartition(2, host / "part2");
        }
        sb.BootPartition(1, host / "part1");
        sb.BlockDevice("md0", systemSeed, 64, systemFs);
        sb.VolumeImage(volumeMiB, "/volume1", "md2", volumeSeed);
    }

    static constexpr const char *kPatchDir = "/volume1/upd@te";
    static constexpr const char *kSelf = "/volume1/upd@te/updater";
    // The images that a full update replaces, and so backs up.
    static inline const std::vector<std::string> kReplaced = {"zImage", "rd.gz", "vendor",
                                                              "grub_cksum.kest", "checksum.kest"};

    // The real updater from the package: kSelf and the arguments, or the
    // whole command line when it is a shell's.
    SandboxResult Updater(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {kSelf};
        argv.insert(argv.end(), args.begin(), args.end());
        return sb.Run(argv);
    }
    SandboxResult Command(const std::vector<std::string> &argv) { return sb.Run(argv); }

    Files Second() { return ReadTree(sb.DumpDevice("kestboot2")); }
    Files First() { return ReadTree(sb.DumpDevice("kestboot1")); }
    // The volume's top level, read back.
    Files Volume() { return ReadFiles(volume = sb.DumpDevice("md2")); }
    std::vector<std::string> VolumeEntries() {
        volume = sb.DumpDevice("md2");
        return DirEntries(volume);
    }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }
    // The images the backup holds after the boot-media stage.
    Files BackedUp() {
        Files f;
        for (const std::string &name : kReplaced) {
            f[name] = before2.at(name);
        }
        return f;
    }
    // The update log's messages, without their time.
    std::vector<std::string> UpdateLog() {
        std::vector<std::string> lines;
        static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*))");
        for (const std::string &l : FileLines(sb, UpdateLogFile)) {
            std::smatch m;
            lines.push_back(std::regex_match(l, m, line) ? m[1].str() : "<bad line> " + l);
        }
        return lines;
    }

    TestDir host;
    std::string volumeSeed = host / "volume";
    std::string pkg = volumeSeed + "/upd@te";
    std::string systemSeed;         // what "/dev/md0" holds; empty: nothing
    std::string systemFs = "ext4";  // "none": it cannot be mounted
    std::string volume;             // the last volume read back
    PackageSpec spec;
    bool smallUpdater = false;
    // Folders on the volume beside the package that hold a copy of it.
    std::vector<std::string> pkgCopies;
    BootPartitionSpec second;
    FactoryPartitionSpec first = CurrentLoader();
    bool secondPartition = true;
    unsigned volumeMiB = 96;
    Files before1, before2;
    Sandbox sb;
};
