// appliance-sandbox: runs one command inside a throw-away appliance and shows
// what it left behind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"
#include "sandbox.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: appliance-sandbox [options] -- command [args...]\n"
            "  --seed DIR             copy DIR into the appliance's root\n"
            "  --file INSIDE=HOST     copy a host file to a path inside\n"
            "  --bind HOST:INSIDE     bind a host file or directory read-only\n"
            "  --boot N:DIR[:MIB]     /dev/kestbootN as ext2 filled from DIR\n"
            "  --volume-size MIB      /volume1 as an ext4 image of that size\n"
            "  --disk DEV:SERIAL[:KIND]  a disk under /sys/block for the disk\n"
            "                         library; KIND internal (default), eunit or usb\n"
            "  --show INSIDE          print that file after the run\n"
            "  --timeout SECONDS      end the run after that long (default 120)\n"
            "  --keep                 keep the work directory and print its path\n");
}

std::pair<std::string, std::string> Split(const std::string &s, char sep) {
    size_t pos = s.find(sep);
    if (pos == std::string::npos) {
        throw std::runtime_error("expected '" + std::string(1, sep) + "' in " + s);
    }
    return {s.substr(0, pos), s.substr(pos + 1)};
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> command;
    std::vector<std::string> show;
    long timeout = 120;
    bool keep = false;
    try {
        Sandbox sb;
        int i = 1;
        for (; i < argc; i++) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::runtime_error(a + " needs an argument");
                }
                return argv[++i];
            };
            if (a == "--") {
                i++;
                break;
            } else if (a == "--seed") {
                sb.CopyTree(next(), "/");
            } else if (a == "--file") {
                auto [inside, host] = Split(next(), '=');
                sb.Write(inside, SandboxReadFile(host));
            } else if (a == "--bind") {
                auto [host, inside] = Split(next(), ':');
                sb.Bind(host, inside);
            } else if (a == "--boot") {
                std::string spec = next();
                auto [n, rest] = Split(spec, ':');
                unsigned size = 16;
                size_t colon = rest.rfind(':');
                if (colon != std::string::npos) {
                    size = static_cast<unsigned>(std::stoul(rest.substr(colon + 1)));
                    rest = rest.substr(0, colon);
                }
                sb.BootPartition(std::stoi(n), rest, size);
            } else if (a == "--volume-size") {
                sb.VolumeImage(static_cast<unsigned>(std::stoul(next())));
            } else if (a == "--disk") {
                auto [dev, rest] = Split(next(), ':');
                std::string serial = rest;
                Attach at = Attach::Internal;
                if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
                    serial = rest.substr(0, colon);
                    std::string kind = rest.substr(colon + 1);
                    if (kind == "eunit") {
                        at = Attach::ExpansionUnit;
                    } else if (kind == "usb") {
                        at = Attach::Usb;
                    } else if (kind != "internal") {
                        throw std::runtime_error("unknown disk kind " + kind);
                    }
                }
                AddDisk(sb, dev, serial + "\n", at);
            } else if (a == "--show") {
                show.push_back(next());
            } else if (a == "--timeout") {
                timeout = std::stol(next());
            } else if (a == "--keep") {
                keep = true;
            } else {
                Usage();
                return 2;
            }
        }
        for (; i < argc; i++) {
            command.push_back(argv[i]);
        }
        if (command.empty()) {
            Usage();
            return 2;
        }
        if (keep) {
            setenv("SANDBOX_KEEP", "1", 1);
        }
        SandboxResult res = sb.Run(command, std::chrono::seconds(timeout));
        fputs(res.out.c_str(), stdout);
        fputs(res.err.c_str(), stderr);
        printf("== system log ==\n");
        for (const auto &r : res.syslog) {
            printf("<%d> %s: %s\n", r.priority, r.tag.c_str(), r.message.c_str());
        }
        for (const auto &path : show) {
            printf("== %s ==\n", path.c_str());
            if (sb.Exists(path)) {
                std::string content = sb.Read(path);
                fwrite(content.data(), 1, content.size(), stdout);
                if (!content.empty() && content.back() != '\n') {
                    printf("\n");
                }
            } else {
                printf("(absent)\n");
            }
        }
        if (res.timedOut) {
            printf("== timed out ==\n");
            return 124;
        }
        printf("== exit status %d ==\n", res.Exited() ? res.ExitCode() : 128 + res.Signal());
        return res.Exited() ? res.ExitCode() : 128 + res.Signal();
    } catch (const std::exception &e) {
        fprintf(stderr, "appliance-sandbox: %s\n", e.what());
        return 2;
    }
}
