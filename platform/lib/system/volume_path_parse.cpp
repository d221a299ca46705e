// Volume paths: the number and kind of a volume path, and the root of the
// volume or share that a path lies on.
#include <syslog.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform_error.h"
#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_path_parse";

// ---------------------------------------------------------------- number and kind

struct PathPrefix {
    const char *szPrefix;
    int type;
    bool blDigitsOnly;  // only digits may follow, up to a '/' or the end
};

// Longer prefixes first: "/volume" begins all of them.
constexpr PathPrefix kPathPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},        {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// As atoi, but a number beyond the range of int gives its bound instead of
// wrapping round onto a small one (another volume's number).
int LeadingNumber(const char *s) {
    while (isspace(static_cast<unsigned char>(*s))) {
        s++;
    }
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') {
        s++;
    }
    long long n = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        n = n * 10 + (*s - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) {
            n = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        return static_cast<int>(-n);
    }
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// ---------------------------------------------------------------- roots

// The patterns of a volume root, in the order they are tried. A pattern
// holds literal bytes, "%d" (a number), "%[^/]" (a path component) and a
// closing "%*s" after which nothing need match. It matches when that many
// fields are read.
struct RootPattern {
    const char *szFormat;
    int nFields;
    int type;
    int check;
};

enum : int {
    kCheckNone,
    kCheckUsbShare,   // the component begins with "usbshare"
    kCheckSataShare,  // the component is "satashare"
    kCheckBare,       // no field: the path begins with the literal part
};

// The snapshot form comes before the plain one, which would read
// "/volume1.snap_2" as volume 1.
constexpr RootPattern kRootPatterns[] = {
    {"/volume%d.snap_%d/%*s", 2, VOLUME_TYPE_INTERNAL, kCheckNone},
    {"/volume%d/%*s", 1, VOLUME_TYPE_INTERNAL, kCheckNone},
    {"/volumeGluster%d/%*s", 1, VOLUME_TYPE_GLUSTER, kCheckNone},
    {"/volumeX%d/%*s", 1, VOLUME_TYPE_X, kCheckNone},
    {"/volumeUSB%d/usbshare%d-%d/%*s", 3, VOLUME_TYPE_USB, kCheckNone},
    {"/volumeUSB%d/%[^/]*/%*s", 2, VOLUME_TYPE_USB, kCheckUsbShare},
    {"/volumeSATA%d/satashare%d-%d/%*s", 3, VOLUME_TYPE_SATA, kCheckNone},
    {"/volumeSATA%d/%[^/]*/%*s", 2, VOLUME_TYPE_SATA, kCheckSataShare},
    {"/volumeSATA/satashare%d-%d/%*s", 2, VOLUME_TYPE_SATA, kCheckNone},
    {"/volumeSATA/satashare", 0, VOLUME_TYPE_SATA, kCheckBare},
};

// Widest component read, as into a buffer of 4096 bytes.
constexpr size_t kComponentMax = 4095;

// The length of a volume number at the start of s: plain decimal digits
// without sign, blanks or leading zeros, within int; 0 when there is none.
size_t PlainNumber(std::string_view s) {
    size_t n = 0;
    long long value = 0;
    while (n < s.size() && isdigit(static_cast<unsigned char>(s[n]))) {
        value = value * 10 + (s[n] - '0');
        if (value > INT_MAX) {
            return 0;
        }
        n++;
    }
    if (n > 1 && s[0] == '0') {
        return 0;
    }
    return n;
}

struct RootScan {
    int nFields = 0;
    size_t end = 0;  // bytes of the path up to the end of the last field
    std::string_view component;
};

RootScan ScanRoot(std::string_view fmt, std::string_view path) {
    RootScan scan;
    size_t f = 0;
    size_t p = 0;
    while (f < fmt.size()) {
        std::string_view rest = fmt.substr(f);
        if (rest.starts_with("%d")) {
            size_t n = PlainNumber(path.substr(p));
            if (n == 0) {
                break;
            }
            p += n;
            f += 2;
        } else if (rest.starts_with("%[^/]")) {
            size_t slash = path.find('/', p);
            size_t n = (slash == std::string_view::npos ? path.size() : slash) - p;
            if (n == 0) {
                break;
            }
            n = n < kComponentMax ? n : kComponentMax;
            scan.component = path.substr(p, n);
            p += n;
            f += 5;
        } else if (rest.starts_with("%*s")) {
            break;
        } else {
            if (p >= path.size() || path[p] != fmt[f]) {
                break;
            }
            p++;
            f++;
            continue;
        }
        scan.nFields++;
        scan.end = p;
    }
    return scan;
}

bool RootMatches(const RootPattern &pat, const RootScan &scan, std::string_view path) {
    if (pat.check == kCheckBare) {
        return path.starts_with(pat.szFormat);
    }
    if (scan.nFields != pat.nFields) {
        return false;
    }
    switch (pat.check) {
        case kCheckUsbShare:
            return scan.component.starts_with("usbshare");
        case kCheckSataShare:
            return scan.component == "satashare";
        default:
            return true;
    }
}
}  // namespace

int KESTVolumePathParse(const char *szPath, VolumePathInfo *pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 20);
        return -1;
    }
    for (const PathPrefix &prefix : kPathPrefixes) {
        size_t len = strlen(prefix.szPrefix);
        if (strncmp(szPath, prefix.szPrefix, len) != 0) {
            continue;
        }
        const char *rest = szPath + len;
        if (prefix.blDigitsOnly) {
            size_t digits = strspn(rest, "0123456789");
            if (rest[digits] != '\0' && rest[digits] != '/') {
                syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", kSrc, 60, szPath);
                return 0;
            }
        }
        pInfo->num = LeadingNumber(rest);
        pInfo->type = prefix.type;
        return 1;
    }
    syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", kSrc, 51, szPath);
    return 0;
}

int KESTVolumePathRootGet(const char *szPath, VolumeRoot *pRoot) {
    if (szPath == nullptr || pRoot == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 100);
        return -1;
    }
    std::string_view path(szPath);
    for (const RootPattern &pat : kRootPatterns) {
        RootScan scan = ScanRoot(pat.szFormat, path);
        if (!RootMatches(pat, scan, path)) {
            continue;
        }
        // Its numbers being plain digits, the root written from the fields
        // is the scanned text itself (the bare form: its literal part).
        size_t end = pat.check == kCheckBare ? strlen(pat.szFormat) : scan.end;
        snprintf(pRoot->szRoot, sizeof(pRoot->szRoot), "%.*s", static_cast<int>(end), szPath);
        pRoot->type = pat.type;
        return 0;
    }
    return -1;
}
