// make-package: writes an unpacked update package (or the second boot
// partition of an older appliance) into a host directory, for the demo and
// for trying things by hand.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "package_builder.h"
#include "sandbox.h"

namespace {

// Printed for -h or --help, which exit with 0, and for any bad argument, which exits with 2.
void Usage() {
    fprintf(stderr,
            "usage: make-package [options] DIR\n"
            "  an update package in DIR:\n"
            "  --unique TEXT          model identity (default kest_x86_64_ks1019p)\n"
            "  --major N --minor N --phase N --build N --product TEXT\n"
            "  --key KEY=VALUE        a key of VERSION (sizes too: extractsize=KB)\n"
            "  --no-key KEY           leave a key of VERSION out\n"
            "  --omit NAME            leave a member out\n"
            "  --no-checksum NAME     no line for the member in checksum.kest\n"
            "  --corrupt NAME         change the member after its line was written\n"
            "  --content NAME=HOST    the member's bytes from a host file\n"
            "  --file NAME=HOST       a further file (NAME may hold directories)\n"
            "  --text NAME=TEXT       a further file holding TEXT\n"
            "  --root-file PATH=TEXT  a file of the root archive hda1.tgz\n"
            "  --root-filler BYTES    that many bytes more in the root archive\n"
            "  --updater HOST         the package's updater (default: the one built here)\n"
            "  --grub-version N       GRUB_VERSION of GRUB_VER (default 4)\n"
            "  --image-bytes N        bytes of each image (default 3000)\n"
            "  --bios                 bios.ROM, platform.ini, the flash tool H2OFFT-Lx64\n"
            "                         (a stand-in) and its spare modules\n"
            "  --flash-exit N         the flash tool's exit code (default 0)\n"
            "  --flash-signal N       the flash tool kills itself with signal N\n"
            "  the second boot partition of an appliance in DIR instead:\n"
            "  --boot-partition       with --build N (default 25426), --image-bytes,\n"
            "                         --content, --file and --text\n"
            "  or its first boot partition (the factory partition):\n"
            "  --factory-partition    with --build N (default 25426), --grub-version N\n"
            "                         (default 3), --file and --text\n");
}

// Splits at the first '=', so the value may itself contain '='. Without an '=' it throws, and main
// turns that into exit code 1.
std::pair<std::string, std::string> Split(const std::string &s) {
    size_t pos = s.find('=');
    if (pos == std::string::npos) {
        throw std::runtime_error("expected NAME=VALUE: " + s);
    }
    return {s.substr(0, pos), s.substr(pos + 1)};
}

}  // namespace

// Any thrown error, including std::stoi or std::stoul given a non-number, is caught at the end and
// reported with exit code 1.
int main(int argc, char **argv) {
    try {
        PackageSpec pkg;
        BootPartitionSpec boot;
        // All three specs are filled while parsing, and only the one chosen after the loop is
        // used, so the options may come in any order.
        FactoryPartitionSpec factory;
        bool bootPartition = false;
        bool factoryPartition = false;
        std::string dir;
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            // Consumes the following argument by advancing i, so the loop skips it. If the option
            // is last, it throws instead of reading past argv.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::runtime_error(a + " needs an argument");
                }
                return argv[++i];
            };
            if (a == "--unique") {
                pkg.version.unique = next();
            } else if (a == "--major") {
                pkg.version.major = std::stoi(next());
            } else if (a == "--minor") {
                pkg.version.minor = std::stoi(next());
            } else if (a == "--phase") {
                pkg.version.buildphase = std::stoi(next());
            } else if (a == "--build") {
                // One build number serves whichever kind of output is made.
                pkg.version.build = boot.build = factory.build = std::stoi(next());
            } else if (a == "--product") {
                pkg.version.productversion = next();
            } else if (a == "--key") {
                // A repeated key, or one that names a standard VERSION key, replaces that key's
                // value when the text is written.
                auto [k, v] = Split(next());
                pkg.version.keys.push_back({k, v});
            } else if (a == "--no-key") {
                // An absent value makes the key be left out of VERSION entirely.
                pkg.version.keys.push_back({next(), std::nullopt});
            } else if (a == "--omit") {
                pkg.leaveOut.insert(next());
            } else if (a == "--no-checksum") {
                pkg.noChecksumLine.insert(next());
            } else if (a == "--corrupt") {
                pkg.corruptAfterChecksum.insert(next());
            } else if (a == "--content") {
                auto [name, host] = Split(next());
                // The bytes are read from the host now. They replace the member in a package or
                // the image in a boot partition, but not anything in a factory partition.
                pkg.contents[name] = boot.contents[name] = SandboxReadFile(host);
            } else if (a == "--file" || a == "--text") {
                auto [name, value] = Split(next());
                // --file copies a host file's bytes, while --text takes the value itself as the
                // content.
                PackageFile f{name, a == "--file" ? SandboxReadFile(value) : value};
                // A host file executable by this user is written with mode 0755. Text files and
                // other files keep the spec's default mode.
                if (a == "--file" && access(value.c_str(), X_OK) == 0) {
                    f.mode = 0755;
                }
                pkg.files.push_back(f);
                boot.files.push_back(f);
                factory.files.push_back(f);
            } else if (a == "--root-file") {
                auto [path, text] = Split(next());
                pkg.rootTree[path] = text;
            } else if (a == "--root-filler") {
                pkg.rootFillerBytes = std::stoul(next());
            } else if (a == "--updater") {
                pkg.updaterProgram = next();
            } else if (a == "--grub-version") {
                pkg.grubVersion = factory.grubVersion = std::stoi(next());
            } else if (a == "--image-bytes") {
                pkg.imageBytes = boot.imageBytes = std::stoul(next());
            } else if (a == "--bios") {
                pkg.bios = true;
            } else if (a == "--flash-exit") {
                pkg.flashExit = std::stoi(next());
            } else if (a == "--flash-signal") {
                pkg.flashSignal = std::stoi(next());
            } else if (a == "--boot-partition") {
                bootPartition = true;
            } else if (a == "--factory-partition") {
                factoryPartition = true;
            } else if (a == "-h" || a == "--help") {
                Usage();
                return 0;
            } else if (!a.empty() && a[0] != '-' && dir.empty()) {
                dir = a;
            } else {
                Usage();
                return 2;
            }
        }
        if (dir.empty()) {
            Usage();
            return 2;
        }
        // --boot-partition wins if both partition options are given. Without either, an update
        // package is made.
        if (bootPartition) {
            MakeBootPartition(dir, boot);
        } else if (factoryPartition) {
            MakeFactoryPartition(dir, factory);
        } else {
            MakePackage(dir, pkg);
        }
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "make-package: %s\n", e.what());
        return 1;
    }
}
