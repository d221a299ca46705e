// The record of an update run in progress on the system's root, the strict
// reading of the files this program wrote, and SHA-256 of what files hold.
#include <dirent.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"
#include "updater.h"
#include "updater_record.h"

#define UPDT_SOURCE "updater"

namespace {

// The record while it is written, beside it.
constexpr char kRecordBeingWritten[] = "kestb@ckup.record.new";

// Appends the formatted text (at most a line's worth).
void AppendF(std::string *pText, const char *szFmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the whole text would need, so a longer result is cut to the 511
// bytes that fit before the terminator. For example, a 600-byte result appends 511 bytes. A zero
// or negative return appends nothing.
void AppendF(std::string *pText, const char *szFmt, ...) {
    char sz[512];
    va_list ap;
    va_start(ap, szFmt);
    int n = vsnprintf(sz, sizeof(sz), szFmt, ap);
    va_end(ap);
    if (n > 0) {
        pText->append(sz, std::min(static_cast<size_t>(n), sizeof(sz) - 1));
    }
}

// The fields of a line, one blank between each.
std::vector<std::string_view> Fields(std::string_view line) {
    // Splits at every single blank, so two blanks in a row give an empty field and an empty line
    // gives one empty field. The result is never empty, which lets callers read f[0] without a
    // check.
    std::vector<std::string_view> fields;
    for (size_t pos = 0;;) {
        size_t blank = line.find(' ', pos);
        // At the last field, blank is npos and substr with npos takes the rest of the line.
        fields.push_back(line.substr(pos, blank == std::string_view::npos ? blank : blank - pos));
        if (blank == std::string_view::npos) {
            return fields;
        }
        pos = blank + 1;
    }
}

// A number as the writer prints it: decimal, no sign, no leading zero.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t *pValue) {
    // A leading zero is refused so each value has one spelling only, as the writer prints it.
    // Twenty digits is the most a uint64_t can need.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // This checks value * 10 + digit <= max without overflowing. With max 255, value 25 and
        // digit 6, (255 - 6) / 10 is 24, so 256 is refused. With digit 5 the bound is 25, so 255
        // passes.
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *pValue = value;
    return true;
}

int HexDigit(char c) {
    // Only lower-case letters count, so ParseHex and ParseSum refuse upper-case hex.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A number as the writer prints it in hex: lower case, no leading zero.
bool ParseHex(std::string_view text, uint64_t *pValue) {
    // Sixteen hex digits fill 64 bits exactly, so the shift below cannot lose bits.
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    *pValue = value;
    return true;
}

// Prints each byte as two lower-case hex digits, the form ParseSum reads back.
std::string ShaText(const UPDTFileSum &sum) {
    std::string text;
    for (unsigned char b : sum.sha) {
        AppendF(&text, "%02x", b);
    }
    return text;
}

// "<size> <sha256>" of two fields.
bool ParseSum(std::string_view size, std::string_view sha, UPDTFileSum *pSum) {
    uint64_t value = 0;
    // The size must fit the int64_t it is stored in, and the hash text must be exactly two
    // characters per byte. On a bad digit, the bytes before it are already written into *pSum
    // while the size is left as it was.
    if (!ParseDecimal(size, INT64_MAX, &value) || sha.size() != 2 * UPDT_SHA256_BYTES) {
        return false;
    }
    for (size_t i = 0; i < UPDT_SHA256_BYTES; i++) {
        int hi = HexDigit(sha[2 * i]);
        int lo = HexDigit(sha[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        pSum->sha[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    pSum->size = static_cast<int64_t>(value);
    return true;
}

// Reads "<key> <type hex> <id hex> <blocks decimal>", the order AppendFs writes.
bool ParseFs(const std::vector<std::string_view> &f, UPDTFsIdentity *pId) {
    return f.size() == 4 && ParseHex(f[1], &pId->type) && ParseHex(f[2], &pId->id) &&
           ParseDecimal(f[3], UINT64_MAX, &pId->blocks);
}

// A name of one directory entry: no slash, not "." or "..".
bool IsEntryName(std::string_view name) {
    // An entry name longer than 255 bytes is refused.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

// An absolute path without "." or ".." and without empty parts, of at most
// cbMax bytes: the name a directory gives itself.
bool IsPlainAbsolutePath(std::string_view path, size_t cbMax) {
    // Only a path that normalizing leaves unchanged passes. So "/a/b" and "/" pass, while "/a//b"
    // and "/a/" are refused.
    std::string normal;
    return UPDTNormalVolumePath(path, cbMax, &normal) && normal == path;
}

bool Has(const std::vector<std::string> &names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// This is a linear search by part name. The parser uses it to refuse a second line for the same
// image.
UPDTRecordImage *ImageOf(UPDTRunRecord *pRun, std::string_view part) {
    for (UPDTRecordImage &image : pRun->images) {
        if (image.part == part) {
            return &image;
        }
    }
    return nullptr;
}

// Where a line stands within its run: the writer's order of lines.
enum LinePlace {
    // The parser compares places with < and with +1, so the order of these values is the order of
    // a run's lines.
    kRun,
    kVolumeFs,
    kImage,
    kStaged,
    kPackage,
    kPackageFs,
    kPackageChecksum,
    kHas,          // the format before only
    kMovedAcross,  // this format only
};

// Why a record of the format before is not taken: a run of it held what its
// stage moved out of a package whose disk was away, which this program no
// longer does.
constexpr char kHeldWhy[] = "a run that holds entries for a package that was away";

// One line of a record into the last run: false when it is not one, stands
// out of its place, or repeats what an earlier line said (*pszWhy set
// where the line is one of a record this program does not take). *pPlace:
// where the run's lines got to.
bool ParseRecordLine(std::string_view line, UPDTRecord *pRecord, LinePlace *pPlace,
                     const char **pszWhy) {
    const bool before = pRecord->format < RECORD_FORMAT;
    if (line.substr(0, 4) == "run ") {
        UPDTRunRecord run;
        run.volume = line.substr(4);
        // A run line opens a new run. It fails once RECORD_MAX_RUNS runs are held or when the
        // volume is not a plain absolute path.
        if (pRecord->runs.size() >= RECORD_MAX_RUNS || !IsPlainAbsolutePath(run.volume, 4095)) {
            return false;
        }
        pRecord->runs.push_back(std::move(run));
        *pPlace = kRun;
        return true;
    }
    // Any line other than a run line before the first run is refused.
    if (pRecord->runs.empty()) {
        return false;
    }
    UPDTRunRecord &run = pRecord->runs.back();
    const LinePlace place = *pPlace;
    // Each line after the one before it in the writer's order; the volume's
    // and the package's identities right after their names.
    auto at = [pPlace, place](LinePlace next, bool once) {
        // A line may not go back to an earlier place or repeat a once-only one. After the run line
        // only volume-fs may follow, and after package and package-fs only the place right after.
        // For example, from kPackage a package-checksum line (kPackageChecksum) fails, because
        // kPackage + 1 is kPackageFs.
        if (next < place || (once && next == place) || (place == kRun && next != kVolumeFs) ||
            ((place == kPackage || place == kPackageFs) && next != place + 1)) {
            return false;
        }
        *pPlace = next;
        return true;
    };
    if (line == "moved-across") {
        // Only in the current format, and only after a package. Because of the order rule in at(),
        // its package-checksum line must already have been read.
        if (before || run.package.empty() || !at(kMovedAcross, true)) {
            return false;
        }
        run.movedAcross = true;
        return true;
    }
    // Keys are matched with their trailing blank, so "package " never takes a "package-fs" line.
    for (std::string_view key : {"staged ", "package ", "has ", "held "}) {
        if (line.substr(0, key.size()) != key) {
            continue;
        }
        std::string value(line.substr(key.size()));
        if (key == "package ") {
            if (!at(kPackage, true) || !IsPlainAbsolutePath(value, 4095)) {
                return false;
            }
            run.package = value;
            // The format before moved what it took from a package on another
            // file system.
            run.movedAcross = before;
            return true;
        }
        if (key == "staged ") {
            // Staged names may repeat as lines but not as names, and each must be a single entry
            // name.
            if (!at(kStaged, false) || !IsEntryName(value) || Has(run.staged, value)) {
                return false;
            }
            run.staged.push_back(value);
            return true;
        }
        // "has" and "held" lines are of the format before only, after its
        // package; what they name is not kept.
        if (!before || run.package.empty() || !IsEntryName(value) ||
            !at(key == "has " ? kHas : kMovedAcross, false)) {
            return false;
        }
        if (key == "held ") {
            *pszWhy = kHeldWhy;
            return false;
        }
        return true;
    }
    // Every other line is split into fields. f[0] is always there because Fields never returns an
    // empty list.
    std::vector<std::string_view> f = Fields(line);
    if (f[0] == "volume-fs") {
        return at(kVolumeFs, true) && ParseFs(f, &run.volumeFs);
    }
    if (f[0] == "package-fs") {
        return at(kPackageFs, true) && ParseFs(f, &run.packageFs);
    }
    if (f[0] == "package-checksum") {
        if (!at(kPackageChecksum, true)) {
            return false;
        }
        if (f.size() == 2 && f[1] == "none") {
            // The sum is reset to its value-initialized state here.
            run.packageChecksum = UPDTFileSum{};
            return true;
        }
        return f.size() == 3 && ParseSum(f[1], f[2], &run.packageChecksum);
    }
    if (f[0] == "installs") {
        // Right after the line of its own image.
        UPDTRecordImage *image = !run.images.empty() ? &run.images.back() : nullptr;
        // An installs line must name the image of the saved or absent line just before it.
        // knowsNew keeps a second installs line for that image out.
        if (!at(kImage, false) || image == nullptr || f.size() != 4 || image->part != f[1] ||
            image->knowsNew) {
            return false;
        }
        image->knowsNew = true;
        return ParseSum(f[2], f[3], &image->installed);
    }
    // "saved <part> <size> <sha>" has four fields and "absent <part>" has two; any other shape is
    // refused.
    const bool saved = f[0] == "saved" && f.size() == 4;
    const bool absent = f[0] == "absent" && f.size() == 2;
    // A part that already has an image in this run is refused.
    if ((!saved && !absent) || !at(kImage, false) || !IsEntryName(f[1]) ||
        ImageOf(&run, f[1]) != nullptr) {
        return false;
    }
    UPDTRecordImage image;
    image.part = f[1];
    image.saved = saved;
    if (saved && !ParseSum(f[2], f[3], &image.old)) {
        return false;
    }
    run.images.push_back(std::move(image));
    return true;
}

// A run's lines may end here: its volume named, its package whole.
bool RunIsWhole(LinePlace place) {
    // A run may not stop at kRun, where volume-fs is missing, nor at kPackage or kPackageFs, where
    // the package's identity or checksum is missing.
    return place != kRun && place != kPackage && place != kPackageFs;
}

void AppendFs(std::string *pText, const char *szKey, const UPDTFsIdentity &id) {
    // Type and id are written in hex and blocks in decimal, matching ParseFs.
    AppendF(pText, "%s %" PRIx64 " %" PRIx64 " %" PRIu64 "\n", szKey, id.type, id.id, id.blocks);
}

int OpenRecordDir(bool blMake, const char **pszWhy) {
    // The folder is made only when blMake is set, and an existing one is fine. UPDTOpenOwnDir then
    // checks that it is a directory of the effective user's own.
    if (blMake && mkdir(RecordDir, 0755) != 0 && errno != EEXIST) {
        *pszWhy = strerror(errno);
        return -1;
    }
    return UPDTOpenOwnDir(RecordDir, pszWhy);
}

}  // namespace

// Short writes are continued and EINTR is retried. A zero-byte write counts as a failure so the
// loop cannot spin.
bool UPDTWriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool UPDTSyncFileSystem(const char *szPath) {
    // syncfs flushes the whole file system holding szPath. O_NONBLOCK keeps the open from waiting
    // when the path is a FIFO.
    UniqueFd fd{open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    return fd.get() >= 0 && syncfs(fd.get()) == 0;
}

bool UPDTSyncDirectory(const char *szDir) {
    // An fsync on a directory makes renames and removals in it durable.
    UniqueFd fd{open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

int UPDTOpenFolder(const char *szDir) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    return open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int UPDTOpenOwnDir(const char *szDir, const char **pszWhy) {
    // On success *pszWhy is left as the empty string.
    const char *why = "";
    int fd = szDir != nullptr ? UPDTOpenFolder(szDir) : -1;
    struct stat st;
    if (fd < 0) {
        // A null szDir is reported as EINVAL.
        int err = szDir != nullptr ? errno : EINVAL;
        // O_DIRECTORY speaks first: a link reads as "not a directory".
        const bool link =
            (err == ELOOP || err == ENOTDIR) && lstat(szDir, &st) == 0 && S_ISLNK(st.st_mode);
        why = link ? "a link" : err == ENOTDIR ? "not a directory" : strerror(err);
        errno = err;
    } else if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        why = "not a directory of root's own";
        close(fd);
        fd = -1;
        // errno is set to EPERM so callers testing for ENOENT do not take a foreign directory for
        // a missing one.
        errno = EPERM;
    }
    if (pszWhy != nullptr) {
        *pszWhy = why;
    }
    return fd;
}

int UPDTReadOwnFileAt(int fdDir, const char *szName, size_t cbMax, std::string *pText,
                      const char **pszWhy, struct stat *pSt) {
    const char *scratch = "";
    // why aliases either the caller's pointer or a local, so the assignments below need no null
    // checks.
    const char *&why = pszWhy != nullptr ? *pszWhy : scratch;
    struct stat st;
    // Judged before it is opened: opening a device or a FIFO does things.
    if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = strerror(errno);
        // A missing file returns 0; any other failure returns -1; a file that was read returns 1.
        return errno == ENOENT ? 0 : -1;
    }
    // Only a regular file is opened. Anything else leaves fd at -1, which the check below reports.
    UniqueFd fd{
        S_ISREG(st.st_mode)
            ? openat(fdDir, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
            : -1};
    if (S_ISLNK(st.st_mode)) {
        why = "a link";
        return -1;
    }
    // The open descriptor is judged again because the name may have been replaced between fstatat
    // and openat.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        why = "not a regular file of root's own";
        return -1;
    }
    // The size is checked before reading so an oversized file is refused without allocating for
    // it.
    if (static_cast<uint64_t>(st.st_size) > cbMax) {
        why = "larger than a file of its kind";
        return -1;
    }
    // One more byte than it may hold tells a file that grew since.
    std::string text(cbMax + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = strerror(errno);
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got > cbMax) {
        why = "larger than a file of its kind";
        return -1;
    }
    text.resize(got);
    if (pText != nullptr) {
        *pText = std::move(text);
    }
    if (pSt != nullptr) {
        *pSt = st;
    }
    return 1;
}

// This is the same ownership and type test as the reader's, without opening the file.
bool UPDTOwnFileAt(int fdDir, const char *szName) {
    struct stat st;
    return fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == geteuid();
}

bool UPDTWriteWholeAt(int fdDir, const char *szName, const char *szNew, std::string_view text) {
    // A temporary file left by a write that was cut off is removed first, so O_EXCL below always
    // creates a fresh file.
    if (unlinkat(fdDir, szNew, 0) != 0 && errno != ENOENT) {
        return false;
    }
    UniqueFd fd{openat(fdDir, szNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    // The data is synced before the rename, so after a crash szName holds either the old text or
    // the whole new one. The fsync of the folder makes the rename itself durable.
    bool ok = fd.get() >= 0 && UPDTWriteAll(fd.get(), text) && fsync(fd.get()) == 0;
    ok = ok && renameat(fdDir, szNew, fdDir, szName) == 0 && fsync(fdDir) == 0;
    if (!ok) {
        // errno is kept across the cleanup so a caller logging %m reports the first failure.
        int saved = errno;
        unlinkat(fdDir, szNew, 0);
        errno = saved;
    }
    return ok;
}

bool UPDTSameSum(const UPDTFileSum &a, const UPDTFileSum &b) {
    return a.size == b.size && memcmp(a.sha, b.sha, sizeof(a.sha)) == 0;
}

// With fdOut below zero it only hashes, and with pSum null it only copies. The sum is stored only
// after the whole input has been read and written.
bool UPDTCopyHashing(int fdIn, int fdOut, UPDTFileSum *pSum) {
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    int64_t size = 0;
    // 1 << 17 bytes is a 128 KiB buffer, taken from the heap with nothrow so a failed allocation
    // reports ENOMEM instead of throwing.
    constexpr size_t kBytes = 1 << 17;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBytes]);
    if (!buf) {
        errno = ENOMEM;
        return false;
    }
    for (;;) {
        ssize_t n = read(fdIn, buf.get(), kBytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        if (pSum != nullptr) {
            // Bytes are hashed before they are written, so on a failed write *pSum is left
            // untouched.
            sha256_update(&ctx, static_cast<size_t>(n), buf.get());
        }
        size += n;
        if (fdOut >= 0 &&
            !UPDTWriteAll(fdOut, std::string_view(reinterpret_cast<const char *>(buf.get()),
                                                  static_cast<size_t>(n)))) {
            return false;
        }
    }
    if (pSum != nullptr) {
        pSum->size = size;
        sha256_digest(&ctx, sizeof(pSum->sha), pSum->sha);
    }
    return true;
}

bool UPDTSumFd(int fd, UPDTFileSum *pSum) {
    return UPDTCopyHashing(fd, -1, pSum);
}

int UPDTOpenRegularAt(int fdDir, const char *szName, const char **pszWhy) {
    const char *scratch = "";
    const char *&why = pszWhy != nullptr ? *pszWhy : scratch;
    struct stat st;
    // Judged before it is opened too: opening a device does things.
    if (szName != nullptr && fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        why = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    // O_NONBLOCK and O_NOCTTY keep the open from waiting on a FIFO or taking a terminal should the
    // name change after the check above.
    int fd = szName != nullptr
                 ? openat(fdDir, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
        int err = szName != nullptr ? errno : EINVAL;
        why = err == ELOOP ? "a link" : strerror(err);
        errno = err;
        return -1;
    }
    // A FIFO or a device opened without blocking is not read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool UPDTSumFileAt(int fdDir, const char *szName, UPDTFileSum *pSum, const char **pszWhy) {
    // UniqueFd closes the descriptor on every return.
    UniqueFd fd{UPDTOpenRegularAt(fdDir, szName, pszWhy)};
    if (fd.get() < 0) {
        return false;
    }
    if (!UPDTSumFd(fd.get(), pSum)) {
        if (pszWhy != nullptr) {
            *pszWhy = strerror(errno);
        }
        return false;
    }
    return true;
}

bool UPDTNormalVolumePath(std::string_view path, size_t cbMax, std::string *pNormal) {
    // A relative path is refused, and so are a newline, which would split a record line, and a
    // NUL.
    if (path.empty() || path[0] != '/' ||
        path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return false;
    }
    std::string normal;
    for (size_t pos = 0; pos < path.size();) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) {
            continue;
        }
        // "." and ".." are refused, not resolved. Empty parts are dropped, so "/mnt//usb/" becomes
        // "/mnt/usb".
        if (part == "." || part == "..") {
            return false;
        }
        normal += '/';
        normal += part;
    }
    if (normal.empty()) {
        normal = "/";
    }
    // The limit applies to the normalized text.
    if (normal.size() > cbMax) {
        return false;
    }
    if (pNormal != nullptr) {
        *pNormal = std::move(normal);
    }
    return true;
}

bool UPDTFsIdentityOf(const char *szPath, UPDTFsIdentity *pId) {
    struct statfs sf;
    if (szPath == nullptr || pId == nullptr || statfs(szPath, &sf) != 0) {
        return false;
    }
    uint64_t id = 0;
    // As many bytes of f_fsid as fit are copied into a 64-bit id.
    memcpy(&id, &sf.f_fsid, std::min(sizeof(id), sizeof(sf.f_fsid)));
    pId->type = static_cast<uint64_t>(sf.f_type);
    pId->id = id;
    // Size in 512-byte units. For example, f_blocks 1000 with f_bsize 4096 gives 8000. Because the
    // size is part of the identity, a file system that is resized no longer compares the same.
    pId->blocks = static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize) / 512;
    return true;
}

bool UPDTSameFs(const UPDTFsIdentity &a, const UPDTFsIdentity &b) {
    return a.type == b.type && a.id == b.id && a.blocks == b.blocks;
}

// Writes each run in the order ParseRecordLine requires, always under the current format. A record
// read in the format before is therefore written back in the current one, with moved-across
// standing in for its moves.
std::string UPDTRecordText(const UPDTRecord &record) {
    std::string text;
    AppendF(&text, "format %d\n", RECORD_FORMAT);
    for (const UPDTRunRecord &run : record.runs) {
        text += "run " + run.volume + "\n";
        AppendFs(&text, "volume-fs", run.volumeFs);
        for (const UPDTRecordImage &image : run.images) {
            if (image.saved) {
                AppendF(&text, "saved %s %" PRId64 " %s\n", image.part.c_str(), image.old.size,
                        ShaText(image.old).c_str());
            } else {
                AppendF(&text, "absent %s\n", image.part.c_str());
            }
            if (image.knowsNew) {
                AppendF(&text, "installs %s %" PRId64 " %s\n", image.part.c_str(),
                        image.installed.size, ShaText(image.installed).c_str());
            }
        }
        for (const std::string &name : run.staged) {
            text += "staged " + name + "\n";
        }
        if (!run.package.empty()) {
            text += "package " + run.package + "\n";
            AppendFs(&text, "package-fs", run.packageFs);
            // A negative size stands for no checksum and is written as "none".
            if (run.packageChecksum.size < 0) {
                text += "package-checksum none\n";
            } else {
                AppendF(&text, "package-checksum %" PRId64 " %s\n", run.packageChecksum.size,
                        ShaText(run.packageChecksum).c_str());
            }
        }
        // moved-across is written only with a package, as the parser requires.
        if (!run.package.empty() && run.movedAcross) {
            text += "moved-across\n";
        }
    }
    return text;
}

bool UPDTParseRecord(std::string_view text, UPDTRecord *pRecord, const char **pszWhy,
                     std::string_view *pLine) {
    const char *scratch = "";
    const char *&why = pszWhy != nullptr ? *pszWhy : scratch;
    if (pLine != nullptr) {
        *pLine = {};
    }
    // A null record returns false without setting a reason.
    if (pRecord == nullptr) {
        return false;
    }
    // Runs are cleared at the start and on every failure, so a refused record never leaves part of
    // a parse behind.
    pRecord->runs.clear();
    if (text.find('\0') != std::string_view::npos) {
        why = "it holds a NUL byte";
        return false;
    }
    if (text.empty() || text.back() != '\n') {
        why = "it does not end with a whole line";
        return false;
    }
    // The format first; a record without that line is of the format before.
    size_t pos = 0;
    // A record without a format line is taken as the format before.
    pRecord->format = RECORD_FORMAT - 1;
    if (text.substr(0, 7) == "format ") {
        // A newline is surely found, because the text was checked to end with one.
        size_t nl = text.find('\n');
        uint64_t format = 0;
        // Only the exact current format is taken. A leading zero, as in "format 02", is refused by
        // ParseDecimal.
        if (!ParseDecimal(text.substr(7, nl - 7), INT32_MAX, &format) || format != RECORD_FORMAT) {
            why = "a format this program does not know";
            if (pLine != nullptr) {
                *pLine = text.substr(0, nl);
            }
            return false;
        }
        pRecord->format = RECORD_FORMAT;
        pos = nl + 1;
    }
    LinePlace place = kRun;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // A run is whole before the next begins.
        const bool next = line.substr(0, 4) == "run ";
        const char *lineWhy = "a line that is not one of a record";
        // The run before must be whole before a new run line is parsed, because ParseRecordLine
        // pushes the new run at once.
        if ((next && !pRecord->runs.empty() && !RunIsWhole(place)) ||
            !ParseRecordLine(line, pRecord, &place, &lineWhy)) {
            why = lineWhy;
            if (pLine != nullptr) {
                *pLine = line;
            }
            pRecord->runs.clear();
            return false;
        }
    }
    // The last run must be whole too. A text holding only the format line parses to a record with
    // no runs.
    if (!pRecord->runs.empty() && !RunIsWhole(place)) {
        why = "a run that is not whole";
        pRecord->runs.clear();
        return false;
    }
    return true;
}

// Returns 0 when the folder or the file is missing, 1 for a record that parsed, and -1 otherwise.
int UPDTReadRecord(UPDTRecord *pRecord, bool blLog) {
    const char *why = "";
    std::string text;
    std::string_view line;
    int r = 0;
    {
        // The inner block closes the folder before the result is judged and logged.
        UniqueFd dir{OpenRecordDir(false, &why)};
        if (dir.get() < 0 && errno == ENOENT) {
            return 0;
        }
        r = dir.get() < 0 ? -1
                          : UPDTReadOwnFileAt(dir.get(), RecordName, RECORD_MAX_BYTES, &text, &why);
    }
    if (r == 0) {
        return 0;
    }
    if (r > 0 && UPDTParseRecord(text, pRecord, &why, &line)) {
        return 1;
    }
    // The offending line is quoted up to 128 bytes. line stays null when the failure was not in a
    // line.
    if (blLog && line.data() != nullptr) {
        UPDT_LOG("%s/%s is not taken for a record: %s \"%.*s\"", RecordDir, RecordName, why,
                 static_cast<int>(std::min<size_t>(line.size(), 128)), line.data());
    } else if (blLog) {
        UPDT_LOG("%s/%s is not taken for a record: %s", RecordDir, RecordName, why);
    }
    return -1;
}

int UPDTTakeRecord(UPDTRecord *pRecord) {
    // A record that is not taken is renamed to RecordAsidePrefix followed by the first free number
    // from 1 to 999. It is then no longer read, and the caller gets 0 as if there were none.
    int r = UPDTReadRecord(pRecord);
    if (r >= 0) {
        return r;
    }
    pRecord->runs.clear();
    // Whole, under a name of its own in the same folder of root's own: a
    // later build, or whoever looks, may still read it.
    const char *why = "";
    UniqueFd dir{OpenRecordDir(false, &why)};
    int n = 1;
    for (; dir.get() >= 0 && n <= 999; n++) {
        char szAside[64];
        struct stat st;
        snprintf(szAside, sizeof(szAside), "%s%d", RecordAsidePrefix, n);
        // A name that exists is taken. An fstatat failure other than ENOENT ends the search below.
        if (fstatat(dir.get(), szAside, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        if (errno != ENOENT || renameat(dir.get(), RecordName, dir.get(), szAside) != 0 ||
            fsync(dir.get()) != 0) {
            break;
        }
        UPDT_LOG("set %s/%s aside as %s/%s: it is not taken for a record", RecordDir, RecordName,
                 RecordDir, szAside);
        return 0;
    }
    UPDT_LOG("fail to set %s/%s aside [%s]", RecordDir, RecordName,
             dir.get() < 0 ? why
             : n > 999     ? "no name of its own is free"
                           : strerror(errno));
    return -1;
}

bool UPDTAnyRecordSetAside(void) {
    const char *why = "";
    UniqueFd dir{OpenRecordDir(false, &why)};
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so it gets a
    // duplicate while UniqueFd keeps and closes its own.
    std::unique_ptr<DIR, int (*)(DIR *)> list(dir.get() >= 0 ? fdopendir(dup(dir.get())) : nullptr,
                                              closedir);
    if (!list) {
        // Not known: the safe side is that one stands.
        return dir.get() >= 0 || errno != ENOENT;
    }
    while (const struct dirent *e = readdir(list.get())) {
        if (strncmp(e->d_name, RecordAsidePrefix, strlen(RecordAsidePrefix)) == 0) {
            return true;
        }
    }
    return false;
}

// Runs are dropped until the text fits, always keeping at least one run and never the latest. When
// a single run still does not fit, the loop stops and UPDTWriteRecord refuses it with EFBIG.
void UPDTRecordFit(UPDTRecord *pRecord) {
    auto fits = [pRecord] {
        return pRecord->runs.size() <= RECORD_MAX_RUNS &&
               UPDTRecordText(*pRecord).size() <= RECORD_MAX_BYTES;
    };
    while (pRecord->runs.size() > 1 && !fits()) {
        std::vector<UPDTRunRecord> &runs = pRecord->runs;
        const size_t earlier = runs.size() - 1;
        size_t drop = earlier;
        // A backup alone puts nothing back.
        for (size_t i = 0; i < earlier && drop == earlier; i++) {
            if (runs[i].images.empty()) {
                drop = i;
            }
        }
        // Then, all of them marked, the latest but the oldest; that one last.
        if (drop == earlier) {
            // Example: with 3 runs holding images, index 1 goes first; with 2 left, index 0 goes.
            // The oldest is the last to be dropped.
            drop = earlier > 1 ? earlier - 1 : 0;
        }
        UPDT_LOG("%s: the record of an update cut off there is dropped: the record is full",
                 runs[drop].volume.c_str());
        runs.erase(runs.begin() + static_cast<long>(drop));
    }
}

bool UPDTWriteRecord(const UPDTRecord &record) {
    const char *why = "";
    // The folder is made only when there is something to write.
    UniqueFd dir{OpenRecordDir(!record.runs.empty(), &why)};
    bool ok = false;
    if (record.runs.empty()) {
        // An empty record is written by removing the file. A missing folder or file already counts
        // as done.
        ok = (dir.get() < 0 && errno == ENOENT) ||
             (dir.get() >= 0 && (unlinkat(dir.get(), RecordName, 0) == 0 || errno == ENOENT) &&
              fsync(dir.get()) == 0);
    } else {
        const std::string text = UPDTRecordText(record);
        // The limits are checked again here, because a caller may write without UPDTRecordFit.
        // EFBIG gives %m a reason to log.
        const bool fits = record.runs.size() <= RECORD_MAX_RUNS && text.size() <= RECORD_MAX_BYTES;
        if (!fits) {
            errno = EFBIG;
        }
        ok = dir.get() >= 0 && fits &&
             UPDTWriteWholeAt(dir.get(), RecordName, kRecordBeingWritten, text);
    }
    if (!ok) {
        UPDT_LOG("fail to write %s/%s [%m]", RecordDir, RecordName);
    }
    return ok;
}

// The file is "format 2" followed by "staged-from <volume> <size> <sha>" lines, at most
// STAGED_FROM_MAX_LINES of them. A missing folder or file is an empty list. Any bad line clears
// the list and returns false.
bool UPDTReadStagedFrom(std::vector<UPDTStagedFrom> *pLines) {
    pLines->clear();
    const char *why = "";
    std::string text;
    UniqueFd dir{OpenRecordDir(false, &why)};
    if (dir.get() < 0 && errno == ENOENT) {
        return true;
    }
    int r = dir.get() < 0
                ? -1
                : UPDTReadOwnFileAt(dir.get(), StagedFromName, RECORD_MAX_BYTES, &text, &why);
    if (r == 0) {
        return true;
    }
    // text.back() is read only when the header matched, so the text is not empty there.
    bool ok = r > 0 && text.substr(0, 9) == "format 2\n" && text.back() == '\n';
    for (size_t pos = 9; ok && pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::vector<std::string_view> f = Fields(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        UPDTStagedFrom line;
        ok = f.size() == 4 && f[0] == "staged-from" && IsPlainAbsolutePath(f[1], 4095) &&
             ParseSum(f[2], f[3], &line.package) && pLines->size() < STAGED_FROM_MAX_LINES;
        line.volume = f.size() > 1 ? f[1] : "";
        // The line is pushed even when it is bad, but the list is cleared below whenever ok is
        // false.
        pLines->push_back(std::move(line));
    }
    if (!ok) {
        pLines->clear();
        UPDT_LOG("%s/%s is not taken: %s", RecordDir, StagedFromName,
                 r > 0 ? "a line that is not one of its own" : why);
    }
    return ok;
}

bool UPDTWriteStagedFrom(const std::string &volume, const UPDTFileSum &package) {
    std::vector<UPDTStagedFrom> lines;
    // A file that cannot be read counts as empty, so a bad file is overwritten rather than kept.
    UPDTReadStagedFrom(&lines);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&volume](const UPDTStagedFrom &l) { return l.volume == volume; }),
                lines.end());
    // A negative package size only removes the volume's line. Otherwise the volume's new line goes
    // at the end.
    if (package.size >= 0) {
        lines.push_back({volume, package});
    }
    // Lines are dropped from the front, where the oldest stand, since new lines are appended at
    // the end.
    while (lines.size() > STAGED_FROM_MAX_LINES) {
        lines.erase(lines.begin());
    }
    std::string text = "format 2\n";
    for (const UPDTStagedFrom &l : lines) {
        text += "staged-from " + l.volume + " ";
        AppendF(&text, "%" PRId64 " %s\n", l.package.size, ShaText(l.package).c_str());
    }
    const char *why = "";
    UniqueFd dir{OpenRecordDir(true, &why)};
    const bool ok = dir.get() >= 0 &&
                    UPDTWriteWholeAt(dir.get(), StagedFromName, "kestb@ckup.staged.new", text);
    if (!ok) {
        UPDT_LOG("fail to write %s/%s [%s]", RecordDir, StagedFromName,
                 dir.get() < 0 ? why : strerror(errno));
    }
    return ok;
}
