// The test programs' BiosDeviceRequest: see bios_seam.h.
#include "bios_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "platform_power.h"
#include "seam_support.h"

namespace {
// Every request in the order it was made; kept until BiosSeamReset, and turned into text by
// BiosSeamDump.
std::vector<BiosSeamRequest> gRequests;
// Answers keyed by the full request number; a number with no entry gets 0 and its record stays as
// it was.
std::map<unsigned long, BiosSeamAnswer> gAnswers;

// Marks the dumped lines so that BiosSeamParse can find them in a run's output that also holds the
// code's own prints.
constexpr const char kLinePrefix[] = "bios-request ";
}  // namespace

void BiosSeamReset() {
    gRequests.clear();
    gAnswers.clear();
}

void BiosSeamAnswerWith(unsigned long request, BiosSeamAnswer answer) {
    // A later answer for the same number replaces the earlier one.
    gAnswers[request] = std::move(answer);
}

const std::vector<BiosSeamRequest> &BiosSeamRequests() {
    return gRequests;
}

int BiosDeviceRequest(int fd, unsigned long request, void *pRecord) {
    // As the kernel would: no request on a descriptor that is not open.
    if (fcntl(fd, F_GETFD) < 0) {
        return -1;
    }
    BiosSeamRequest r;
    r.request = request;
    r.device = SeamDeviceOf(fd);
    // The record's length comes from the size bits of the request number, so exactly that many
    // bytes are recorded.
    size_t size = _IOC_SIZE(request);
    r.bytes.assign(static_cast<const char *>(pRecord), size);
    gRequests.push_back(r);

    auto it = gAnswers.find(request);
    if (it == gAnswers.end()) {
        return 0;
    }
    // Only the shorter of reply and record is copied: a 4-byte reply over a 16-byte record changes
    // its first 4 bytes, and a longer reply is cut at 16. This happens on failure too.
    memcpy(pRecord, it->second.reply.data(), std::min(size, it->second.reply.size()));
    if (it->second.result < 0) {
        errno = EIO;
        return -1;
    }
    return it->second.result;
}

std::string BiosSeamDump() {
    std::string s;
    for (const BiosSeamRequest &r : gRequests) {
        char head[64];
        // The request as eight zero-padded hex digits: 0x1234 gives "bios-request 0x00001234 ".
        snprintf(head, sizeof(head), "%s0x%08lx ", kLinePrefix, r.request);
        // "-" is written for no device, so that every line keeps three fields for the parser.
        s += head + (r.device.empty() ? "-" : r.device) + " ";
        for (unsigned char c : r.bytes) {
            char hex[3];
            snprintf(hex, sizeof(hex), "%02x", c);
            s += hex;
        }
        s += "\n";
    }
    return s;
}

std::vector<BiosSeamRequest> BiosSeamParse(std::string_view text) {
    std::vector<BiosSeamRequest> out;
    std::istringstream in{std::string(text)};
    std::string line;
    const size_t prefixLen = strlen(kLinePrefix);
    while (std::getline(in, line)) {
        // Lines without the prefix, such as "rc=" and the code's own prints, are skipped.
        if (line.compare(0, prefixLen, kLinePrefix) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(prefixLen));
        std::string request, device, hex;
        fields >> request >> device >> hex;
        BiosSeamRequest r;
        r.request = std::stoul(request, nullptr, 16);
        r.device = device == "-" ? "" : device;
        // The bytes are read as hex pairs; an odd last digit is dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            r.bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        out.push_back(std::move(r));
    }
    return out;
}
