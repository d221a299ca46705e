// A prepared machine for the collector: disks as Linux shows them under
// /sys/block (read by the disk library's stand-in) and their health test logs.
#pragma once

#include <string>
#include <string_view>

#include "sandbox.h"

// Where a disk sits in the device tree decides its kind.
enum class Attach { Internal, ExpansionUnit, Usb };

inline void AddDisk(Sandbox &sb, const std::string &dev, const std::string &serialFile,
                    Attach at = Attach::Internal) {
    const std::string entry = "/sys/block/" + dev;
    if (at == Attach::Internal) {
        sb.Mkdir(entry + "/device");
    } else {
        std::string tree = at == Attach::Usb
                               ? "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/"
                                 "target6:0:0/6:0:0:0/block/"
                               : "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0/"
                                 "port-0:0/expander-0:0/port-0:0:1/end_device-0:0:1/target0:0:1/"
                                 "0:0:1:0/block/";
        sb.Mkdir(tree + dev + "/device");
        sb.Symlink(".." + tree.substr(4) + dev, entry);
    }
    if (!serialFile.empty()) {
        sb.Write(entry + "/device/serial", serialFile);
    }
}

inline std::string LogPath(const std::string &serial) {
    return "/var/log/healthtest/dhm_" + serial + ".xz";
}

// Bytes of every value, NUL included, in a pattern that repeats rarely.
inline std::string LogBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}
