// One command code to the peer on the second serial line, or to the BIOS
// device on models without it.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform_flags.h"
#include "platform_power.h"
#include "platform_proc.h"
#include "unique_fd.h"

namespace {

struct Uart2Command {
    int cmd;
    std::string_view bytes;
    useconds_t delayUs;  // waited before the line is opened
};

constexpr Uart2Command kUart2Commands[] = {
    {0x4002, "4", 0},   {0x4003, "5", 0},       {0x5100, "B", 0},      {0x5101, "@", 0},
    {0x5102, "A", 0},   {0x5200, "8", 0},       {0x5201, ":", 0},      {0x5202, ";", 0},
    {0x5203, "7", 0},   {0x5204, "9", 0},       {0x5205, "LA1", 0},    {0x5206, "LA2", 0},
    {0x5207, "LA3", 0}, {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},   {0x5600, "p", 0},       {0x5700, "s", 0},      {0x5701, "r", 0},
    {0x5800, "u", 0},   {0x5801, "t", 0},
};

// A code outside the table goes as one byte chosen by its second byte.
Uart2Command Uart2CommandOf(int cmd) {
    for (const Uart2Command &c : kUart2Commands) {
        if (c.cmd == cmd) {
            return c;
        }
    }
    using namespace std::string_view_literals;
    switch (cmd & 0xff00) {
        case 0x0800:
        case 0x1000:
            return {cmd, "8"sv, 0};
        case 0x0900:
        case 0x1100:
            return {cmd, ";"sv, 0};
        default:
            return {cmd, "\0"sv, 0};
    }
}

int SendSerial(int cmd) {
    Uart2Command c = Uart2CommandOf(cmd);
    if (c.delayUs != 0) {
        usleep(c.delayUs);
    }
    UniqueFd line(open(KestUart2Device, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (line.get() < 0) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (SerialPortSetup(line.get()) != 0) {
        return -1;
    }
    // A short write is carried on to the end: bytes not written were not sent.
    size_t done = 0;
    while (done < c.bytes.size()) {
        ssize_t n = VLIBCProcWrite(line.get(), c.bytes.data() + done, c.bytes.size() - done);
        if (n <= 0) {
            syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int SendBios(int cmd, int len, const void *data) {
    BiosCommand rec = {};
    rec.cmd = cmd;
    rec.len = len;
    if (data != nullptr && len > 0) {
        size_t max = len < 127 ? static_cast<size_t>(len) : 127;
        memcpy(rec.data, data, strnlen(static_cast<const char *>(data), max));
    }
    UniqueFd dev(BiosDeviceOpen());
    if (dev.get() < 0) {
        return -1;
    }
    return BiosDeviceRequest(dev.get(), KEST_BIOS_REQ_COMMAND, &rec);
}

}  // namespace

int KESTUart2CommandSend(int cmd, int len, const void *data) {
    if (len != 0 && data == nullptr) {
        return -1;
    }
    bool serial = KESTConfSupportUart2() != 0;
    if (len < 0) {
        return 0;
    }
    return serial ? SendSerial(cmd) : SendBios(cmd, len, data);
}
