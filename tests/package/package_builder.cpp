// Update packages for tests and the demo: see package_builder.h.
#include "package_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform_checksum.h"
#include "sandbox.h"

#ifndef TOVA_UPDATER_BIN
// The updater copied into packages when --updater or updaterProgram gives none. The build may
// define a path, and otherwise the name is used as it stands.
#define TOVA_UPDATER_BIN "updater"
#endif

namespace {

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error("package builder: " + what);
}

// Fails on a nonzero exit and also on death by a signal, putting the command's output in the
// message.
void Run(const std::vector<std::string> &argv) {
    std::string out;
    int st = SandboxHostRun(argv, &out);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        Fail(argv[0] + " failed: " + out);
    }
}

// Rounds up to whole KiB: 0 bytes gives 0, 1 to 1024 give 1, 1025 gives 2.
long long KiB(uint64_t bytes) {
    return static_cast<long long>((bytes + 1023) / 1024);
}

uint64_t FileSize(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Fail("stat " + path + ": " + strerror(errno));
    }
    return static_cast<uint64_t>(st.st_size);
}

// FNV-1a of the name, mixed with the build, so each image's bytes differ by name and build yet are
// the same on every run.
uint32_t Seed(const std::string &name, int build) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h = (h ^ c) * 16777619u;
    }
    return h ^ static_cast<uint32_t>(build);
}

// A scratch directory beside dir, removed with the object.
class Scratch {
  public:
    // The directory is made with mkdtemp beside dir, which places it on the same file system as
    // the output, so the rename in MakeArchive can move the result into place.
    explicit Scratch(const std::string &dir) {
        std::string tmpl = dir + ".build.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            Fail("mkdtemp " + tmpl + ": " + strerror(errno));
        }
        path_ = tmpl;
    }
    // The whole tree is removed on destruction. Copying is deleted so that no two objects remove
    // the same directory.
    ~Scratch() { SandboxHostRun({"rm", "-rf", "--", path_}); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

// An xz compressed tar of the files at out; returns the bytes of the tar.
uint64_t MakeArchive(const std::string &out, const std::map<std::string, std::string> &files) {
    Scratch scratch(out);
    std::string tree = scratch.Path() + "/tree";
    if (mkdir(tree.c_str(), 0755) != 0) {
        Fail("mkdir " + tree);
    }
    for (const auto &[path, content] : files) {
        SandboxWriteFile(tree + "/" + path, content);
    }
    std::string tar = scratch.Path() + "/a.tar";
    // Sorted names, zero owner and group, and a zero mtime make the tar depend only on the files
    // given.
    Run({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0", "-C",
         tree, "-cf", tar, "."});
    // The uncompressed tar size is taken before xz replaces a.tar with a.tar.xz, and it is this
    // size that VERSION reports.
    uint64_t bytes = FileSize(tar);
    Run({"xz", "-z", "-T1", "-f", tar});
    if (rename((tar + ".xz").c_str(), out.c_str()) != 0) {
        Fail("rename to " + out + ": " + strerror(errno));
    }
    return bytes;
}

// Sizes measured while the members are made, for "VERSION".
struct Measured {
    // Each size is in KiB and stays 0 when its member is not made here, for instance when its
    // content was given or it was left out.
    long long extract = 0;
    long long packages = 0;
    long long indexdb = 0;
    long long hdpack = 0;
};

// One standard member: how it is made at its path in the package.
struct Member {
    const char *name;
    // Writes the member at path and may record sizes in Measured for VERSION.
    std::function<void(const std::string &path, Measured &m)> make;
    // A directory member gets no line in the checksum file.
    bool directory = false;
    // Marks a member whose given content must be written with mode 0755.
    bool executable = false;
    bool bios = false;  // only with spec.bios
};

// The BIOS vendor's flash tool as the tests see it: records its run, then
// ends as the case chose.
std::string FlashToolScript(const PackageSpec &spec) {
    // A nonzero signal takes precedence over the exit code. The shell sends it to itself through
    // $$, so the caller sees death by that signal.
    std::string end = spec.flashSignal != 0 ? "kill -" + std::to_string(spec.flashSignal) + " $$\n"
                                            : "exit " + std::to_string(spec.flashExit) + "\n";
    // Each run appends one line to FlashToolRunsFile: the working directory, the program and its
    // arguments, and /tmp/module-commands with each newline turned into ';'. FlashToolRun builds
    // the same line for comparison.
    return "#!/bin/sh\n"
           "# Stands in for the BIOS flash tool: records its run, flashes nothing.\n"
           "modules=$(tr '\\n' ';' </tmp/module-commands 2>/dev/null)\n"
           "echo \"$(pwd): $0 $* [$modules]\" >>" +
           std::string(FlashToolRunsFile) + "\n" + end;
}

std::vector<Member> MemberTable(const PackageSpec &spec) {
    // The closures capture spec by reference, so the table must not outlive the spec.
    auto image = [&spec](const char *name) {
        return [&spec, name](const std::string &path, Measured &) {
            SandboxWriteFile(path, PackageImage(name, spec.version.build, spec.imageBytes));
        };
    };
    return {
        {"VERSION",
         [&spec](const std::string &path, Measured &m) {
             PackageVersion v = spec.version;
             // A negative size in the spec means "use the measured one". Any value of 0 or more,
             // even a wrong one, is written as given.
             auto pick = [](long long given, long long measured) {
                 return given >= 0 ? given : measured;
             };
             v.extractsize = pick(v.extractsize, m.extract);
             v.packageextractsize = pick(v.packageextractsize, m.packages);
             v.indexdbextractsize = pick(v.indexdbextractsize, m.indexdb);
             v.kesthdpackimgextractsize = pick(v.kesthdpackimgextractsize, m.hdpack);
             SandboxWriteFile(path, PackageVersionText(v));
         }},
        {"zImage", image("zImage")},
        {"rd.gz", image("rd.gz")},
        {"vender", image("vender")},
        {"grub_cksum.kest", image("grub_cksum.kest")},
        {"GRUB_VER",
         [&spec](const std::string &path, Measured &) {
             SandboxWriteFile(path, "GRUB_VERSION=" + std::to_string(spec.grubVersion) + "\n");
         }},
        {"KestBootLoader.efi", image("KestBootLoader.efi")},
        {"grub.oldmodel", image("grub.oldmodel")},
        {"hda1.tgz",
         [&spec](const std::string &path, Measured &m) {
             // An empty etc.defaults/VERSION entry is filled from spec.version. Sizes still
             // negative there are omitted, since the measured ones are not known yet.
             std::map<std::string, std::string> tree = spec.rootTree;
             for (auto &[name, content] : tree) {
                 if (name == "etc.defaults/VERSION" && content.empty()) {
                     content = PackageVersionText(spec.version);
                 }
             }
             if (spec.rootFillerBytes > 0) {
                 // The filler enlarges the archive, and so extractsize, by a fixed pattern of the
                 // given length.
                 tree["usr/share/filler.bin"] = SandboxBytes(spec.rootFillerBytes, 7);
             }
             m.extract = KiB(MakeArchive(path, tree));
         }},
        {"packages",
         [&spec](const std::string &path, Measured &m) {
             // An existing directory is reused. Its size is the plain sum of the file contents,
             // not an archive size.
             if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                 Fail("mkdir " + path);
             }
             uint64_t bytes = 0;
             for (const auto &[name, content] : spec.packages) {
                 SandboxWriteFile(path + "/" + name, content);
                 bytes += content.size();
             }
             m.packages = KiB(bytes);
         },
         true},
        {"indexdb.txz",
         [](const std::string &path, Measured &m) {
             // Fixed content, so this member and its measured size are the same in every package.
             m.indexdb = KiB(MakeArchive(path, {{"indexdb/index.db", SandboxBytes(2000, 11)}}));
         }},
        {"kesthdpack_img.txz",
         [](const std::string &path, Measured &m) {
             m.hdpack = KiB(MakeArchive(path, {{"kesthdpack/hdpack.img", SandboxBytes(3000, 13)}}));
         }},
        {"updater",
         [&spec](const std::string &path, Measured &) {
             // The updater is copied as bytes and made executable, so a script or any host program
             // can stand in.
             std::string program =
                 spec.updaterProgram.empty() ? TOVA_UPDATER_BIN : spec.updaterProgram;
             SandboxWriteFile(path, SandboxReadFile(program), 0755);
         },
         false, true},
        {"bios.ROM", image("bios.ROM"), false, false, true},
        {"platform.ini",
         [](const std::string &path, Measured &) {
             SandboxWriteFile(path, "[Platform]\nBIOSImage=bios.ROM\n");
         },
         false, false, true},
        {"H2OFFT-Lx64",
         [&spec](const std::string &path, Measured &) {
             SandboxWriteFile(path, FlashToolScript(spec), 0755);
         },
         false, true, true},
        {"isfl_drv_x64.ko", image("isfl_drv_x64.ko"), false, false, true},
        {"lfdd_drv.ko", image("lfdd_drv.ko"), false, false, true},
        {"isfl_drv_x64_3_2_40.ko", image("isfl_drv_x64_3_2_40.ko"), false, false, true},
        {"lfdd_drv_3_2_40.ko", image("lfdd_drv_3_2_40.ko"), false, false, true},
    };
}

bool IsTopLevel(const std::string &name) {
    return name.find('/') == std::string::npos;
}

void Corrupt(const std::string &path) {
    std::string data = SandboxReadFile(path);
    if (data.empty()) {
        Fail("cannot corrupt the empty " + path);
    }
    // XOR with a nonzero value always changes the first byte, so any check over the contents sees
    // a difference.
    data[0] = static_cast<char>(data[0] ^ 0x5a);
    struct stat st;
    // The old permission bits are kept, so an executable member stays executable after corruption.
    mode_t mode = stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
    SandboxWriteFile(path, data, mode);
}

// Blank-separated fields of a line.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> f;
    size_t pos = 0;
    // Runs of spaces and tabs count as one separator, and leading blanks give no empty field.
    while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = line.find_first_of(" \t", pos);
        f.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return f;
}

}  // namespace

// The result is exactly bytes long: a header line, then seeded bytes. For example, "zImage of
// build 25426\n" is 22 bytes, so 3000 bytes leaves 2978 for the pattern. Below the header size the
// header is cut.
std::string PackageImage(const std::string &name, int build, size_t bytes) {
    std::string head = name + " of build " + std::to_string(build) + "\n";
    if (bytes <= head.size()) {
        return head.substr(0, bytes);
    }
    return head + SandboxBytes(bytes - head.size(), Seed(name, build));
}

std::string PackageVersionText(const PackageVersion &v) {
    // The standard keys come first, in a fixed order.
    std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
        {"majorversion", std::to_string(v.major)}, {"minorversion", std::to_string(v.minor)},
        {"productversion", v.productversion},      {"buildphase", std::to_string(v.buildphase)},
        {"buildnumber", std::to_string(v.build)},  {"unique", v.unique},
    };
    // Only sizes of 0 or more are written, so a negative size leaves its key out.
    auto size = [&keys](const char *key, long long kb) {
        if (kb >= 0) {
            keys.push_back({key, std::to_string(kb)});
        }
    };
    size("extractsize", v.extractsize);
    size("packageextractsize", v.packageextractsize);
    size("indexdbextractsize", v.indexdbextractsize);
    size("kesthdpackimgextractsize", v.kesthdpackimgextractsize);
    // An override keeps the key's position. An unknown key is appended after the standard ones.
    for (const auto &[key, value] : v.keys) {
        bool found = false;
        for (auto &k : keys) {
            if (k.first == key) {
                k.second = value;
                found = true;
            }
        }
        if (!found) {
            keys.push_back({key, value});
        }
    }
    std::string text;
    for (const auto &[key, value] : keys) {
        // A key whose value is absent, as from --no-key, is dropped here. Every other key is
        // written as key="value".
        if (value) {
            text += key + "=\"" + *value + "\"\n";
        }
    }
    return text;
}

std::string ChecksumWriterLine(const std::string &dir, const std::string &name) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat rejects symlinks, directories and FIFOs, so only a regular file at the path itself
    // gets a line.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail("no regular file " + path);
    }
    // The appliance's "cksum -o 3" prints what GNU cksum prints by default.
    std::string out;
    int status = SandboxHostRun({"cksum", "--", path}, &out);
    // Only the first output line matters. Its first two fields are the CRC and the byte count.
    std::vector<std::string> f = Fields(out.substr(0, out.find('\n')));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || f.size() < 2) {
        Fail("cksum " + path + ": " + out);
    }
    long mark = -1;
    long sum = 0;
    long size = 0;
    int rc = KESTChecksumFileSample(path.c_str(), &mark, &sum, &size);
    // The byte count from the sample must match cksum's, which ties both measurements to the same
    // file contents.
    if (rc != 0 || std::to_string(size) != f[1]) {
        Fail("sample of " + path + " failed (" + std::to_string(rc) + ")");
    }
    // The line reads: CRC, size, the name relative to dir, then mark plus size, then the sample
    // sum.
    return f[0] + " " + f[1] + " " + name + " " + std::to_string(mark + size) + " " +
           std::to_string(sum) + "\n";
}

std::string ChecksumLinesOf(const std::string &dir, const std::string &name) {
    std::string text = SandboxReadFile(dir + "/" + ChecksumFileName);
    std::string lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        std::vector<std::string> f = Fields(line.substr(0, line.find('\n')));
        // Comment lines starting with '#' are skipped. A line matches when its third field is the
        // name, and it is kept with its newline.
        if (f.size() >= 3 && f[0][0] != '#' && f[2] == name) {
            lines += line;
        }
        pos = end;
    }
    return lines;
}

void MakePackage(const std::string &dir, const PackageSpec &spec) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("mkdir " + dir + ": " + strerror(errno));
    }
    std::vector<Member> table;
    for (Member &m : MemberTable(spec)) {
        // BIOS members are made only when the spec asks for them.
        if (!m.bios || spec.bios) {
            table.push_back(std::move(m));
        }
    }
    Measured measured;
    std::vector<std::string> checksummed;
    // "VERSION" comes first in the checksum file but is made last: it holds
    // the sizes of the others.
    auto make = [&](const Member &m) {
        std::string path = dir + "/" + m.name;
        auto given = spec.contents.find(m.name);
        if (given != spec.contents.end()) {
            // Given content replaces the maker entirely, so that member's size is not measured and
            // its VERSION key stays 0 unless given.
            SandboxWriteFile(path, given->second, m.executable ? 0755 : 0644);
        } else {
            m.make(path, measured);
        }
    };
    // Every other member is made first, so their sizes are known before VERSION is written.
    for (const Member &m : table) {
        if (spec.leaveOut.count(m.name) == 0 && std::string(m.name) != "VERSION") {
            make(m);
        }
    }
    // In this second pass, names are collected in table order. This puts VERSION's checksum line
    // first even though VERSION is made last.
    for (const Member &m : table) {
        if (spec.leaveOut.count(m.name) != 0) {
            continue;
        }
        if (std::string(m.name) == "VERSION") {
            make(m);
        }
        if (!m.directory) {
            checksummed.push_back(m.name);
        }
    }
    // Further files come after the standard members. Only those directly in dir get a checksum
    // line, since a name holding a '/' is skipped.
    for (const PackageFile &f : spec.files) {
        if (spec.leaveOut.count(f.name) != 0) {
            continue;
        }
        SandboxWriteFile(dir + "/" + f.name, f.content, f.mode);
        if (IsTopLevel(f.name)) {
            checksummed.push_back(f.name);
        }
    }

    if (spec.leaveOut.count(ChecksumFileName) == 0) {
        std::string text;
        auto given = spec.contents.find(ChecksumFileName);
        // Given checksum text replaces the computed lines, and any extra lines are not added to
        // it.
        if (given != spec.contents.end()) {
            text = given->second;
        } else {
            for (const std::string &name : checksummed) {
                if (spec.noChecksumLine.count(name) == 0) {
                    text += ChecksumWriterLine(dir, name);
                }
            }
            for (const std::string &line : spec.extraChecksumLines) {
                text += line;
            }
        }
        SandboxWriteFile(dir + "/" + ChecksumFileName, text);
    }
    // Corruption and FIFOs come after the checksum file, so its lines describe the original bytes.
    for (const std::string &name : spec.corruptAfterChecksum) {
        Corrupt(dir + "/" + name);
    }
    for (const std::string &name : spec.fifoAfterChecksum) {
        const std::string path = dir + "/" + name;
        // Whatever was at the path, even a directory, is removed first, since mkfifo fails on an
        // existing name.
        SandboxHostRun({"rm", "-rf", "--", path});
        if (mkfifo(path.c_str(), 0644) != 0) {
            Fail("mkfifo " + path + ": " + strerror(errno));
        }
    }
}

void MakeBootPartition(const std::string &dir, const BootPartitionSpec &spec) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("mkdir " + dir + ": " + strerror(errno));
    }
    std::string text;
    for (const std::string &name : spec.images) {
        auto given = spec.contents.find(name);
        // Each image is written before its checksum line, because ChecksumWriterLine reads the
        // file from disk.
        SandboxWriteFile(dir + "/" + name, given != spec.contents.end()
                                               ? given->second
                                               : PackageImage(name, spec.build, spec.imageBytes));
        text += ChecksumWriterLine(dir, name);
    }
    SandboxWriteFile(dir + "/" + ChecksumFileName, text);
    // Further files are written after the checksum file and get no lines in it.
    for (const PackageFile &f : spec.files) {
        SandboxWriteFile(dir + "/" + f.name, f.content, f.mode);
    }
}

void MakeFactoryPartition(const std::string &dir, const FactoryPartitionSpec &spec) {
    auto write = [&](const std::string &name, const std::string &bytes) {
        auto given = spec.contents.find(name);
        SandboxWriteFile(dir + "/" + name, given != spec.contents.end() ? given->second : bytes);
    };
    std::string efi = dir + "/EFI/boot";
    write("EFI/boot/KestBootLoader.efi",
          PackageImage("KestBootLoader.efi", spec.build, spec.loaderBytes));
    // The loader's line is computed from the file just written, with the name relative to
    // EFI/boot.
    write("EFI/boot/checksum.kest", ChecksumWriterLine(efi, "KestBootLoader.efi"));
    // A grubVersion of 0 leaves GRUB_VER out.
    if (spec.grubVersion != 0) {
        write("GRUB_VER", "GRUB_VERSION=" + std::to_string(spec.grubVersion) + "\n");
    }
    for (const PackageFile &f : spec.files) {
        SandboxWriteFile(dir + "/" + f.name, f.content, f.mode);
    }
}

std::string FlashToolRun(const std::string &cwd, const std::string &argv,
                         const std::string &moduleCommands) {
    std::string seen;
    // Each line of moduleCommands is followed by ';', as the flash tool's script records it. For
    // example, "a\nb\n" gives "a;b;".
    for (size_t pos = 0; pos < moduleCommands.size();) {
        size_t nl = moduleCommands.find('\n', pos);
        size_t end = nl == std::string::npos ? moduleCommands.size() : nl;
        seen += moduleCommands.substr(pos, end - pos) + ";";
        pos = end + 1;
    }
    return cwd + ": " + argv + " [" + seen + "]\n";
}
