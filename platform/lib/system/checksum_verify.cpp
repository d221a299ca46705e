// Verification of a directory against its checksum file, line by line: the
// checksum program's CRC and byte count, the size and the sample of each
// file, and the optional summary line of totals.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform_checksum.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_proc.h"

namespace {
constexpr size_t kLineSize = 512;
constexpr size_t kNumberLimit = 15;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool EndsLine(char c) {
    return c == '\0' || c == '\n';
}

// The next token of at most `limit` characters into out (limit + 1 bytes).
// What a longer token leaves is where the next token starts. False at the
// end of the line.
bool TakeToken(const char **pp, char *out, size_t limit) {
    const char *p = *pp;
    while (IsBlank(*p)) {
        p++;
    }
    if (EndsLine(*p)) {
        *pp = p;
        return false;
    }
    size_t n = 0;
    while (n < limit && !IsBlank(*p) && !EndsLine(*p)) {
        out[n++] = *p++;
    }
    out[n] = '\0';
    *pp = p;
    return true;
}

template <size_t N>
bool TakeField(const char **pp, char (&out)[N]) {
    return TakeToken(pp, out, N - 1);
}

// "%s/%s" into the buffer; false when it would be cut (a cut path names
// another file).
template <size_t N>
bool JoinPath(char (&dst)[N], const char *szDir, const char *szName) {
    int n = snprintf(dst, N, "%s/%s", szDir, szName);
    return n >= 0 && static_cast<size_t>(n) < N;
}

void AddTo(int64_t *pTotal, bool *pOverflow, int64_t value) {
    if (__builtin_add_overflow(*pTotal, value, pTotal)) {
        *pOverflow = true;
    }
}

class StreamCloser {
  public:
    explicit StreamCloser(FILE *fp) : fp_(fp) {}
    ~StreamCloser() {
        if (fp_ != nullptr) {
            fclose(fp_);
        }
    }
    StreamCloser(const StreamCloser &) = delete;
    StreamCloser &operator=(const StreamCloser &) = delete;
    // Closes now: false when the close reports a failure.
    bool Close() {
        FILE *fp = fp_;
        fp_ = nullptr;
        return fclose(fp) == 0;
    }

  private:
    FILE *fp_;
};

// A fresh scratch file: whatever stands at the path goes first, and the
// file is created only where nothing stands, so that no link planted in
// /tmp redirects the write and no other user can open it.
FILE *CreateScratch() {
    if (unlink(ChecksumTmpFile) != 0 && errno != ENOENT) {
        // Another user's folder there would stop every check: it is moved
        // aside, whole.
        struct stat st;
        char aside[PATH_MAX];
        if (lstat(ChecksumTmpFile, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == geteuid() ||
            VLIBCFileSetAside(ChecksumTmpFile, &st, aside, sizeof(aside)) != 1) {
            return nullptr;
        }
    }
    int fd = open(ChecksumTmpFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

// The checksum program's output for the file, or what stands for it for
// links, devices and FIFOs, into the scratch file.
int WriteScratch(const char *path, const struct stat &st) {
    FILE *out = CreateScratch();
    if (out == nullptr) {
        return VLIBC_ERR_ACCESS;
    }
    StreamCloser closer(out);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
        long size = S_ISLNK(st.st_mode) ? static_cast<long>(st.st_size) : 0;
        bool ok = fprintf(out, "0 %ld\n", size) > 0 && fflush(out) == 0;
        return closer.Close() && ok ? 0 : VLIBC_ERR_ACCESS;
    }
    FILE *in = VLIBCProcPopen(ChecksumProgram, "r", "-o", "3", path, nullptr);
    if (in == nullptr) {
        return VLIBC_ERR_ACCESS;
    }
    bool written = true;
    char line[kLineSize];
    while (VLIBCProcFgets(line, sizeof(line), in) != nullptr) {
        if (fputs(line, out) == EOF) {
            written = false;
            break;
        }
    }
    int status = VLIBCProcPclose(in);
    written = fflush(out) == 0 && written;
    written = closer.Close() && written;
    if (!written) {
        return VLIBC_ERR_WRITE;
    }
    return status == 0 ? 0 : VLIBC_ERR_ACCESS;
}
}  // namespace

bool ChecksumParseDataLine(const char *szLine, ChecksumLine *pLine) {
    const char *p = szLine;
    return TakeField(&p, pLine->szCrc) && TakeField(&p, pLine->szSize) &&
           TakeField(&p, pLine->szName) && TakeField(&p, pLine->szMark) &&
           TakeField(&p, pLine->szSum);
}

int ChecksumCheckSummaryLine(const char *szLine, const ChecksumTotals *pTotals) {
    if (szLine[0] != '#') {
        return VLIBC_ERR_CHECKSUM;
    }
    const char *p = szLine + 1;
    // The whole word, so that "Kestcksum1" is no summary line.
    char word[kLineSize];
    if (!TakeToken(&p, word, sizeof(word) - 1) || strcmp(word, ChecksumSummaryWord) != 0) {
        return VLIBC_ERR_CHECKSUM;
    }
    const struct {
        int64_t total;
        bool overflow;
    } expected[] = {
        {pTotals->size, pTotals->sizeOverflow},
        {pTotals->mark, pTotals->markOverflow},
        {pTotals->sum, pTotals->sumOverflow},
    };
    for (const auto &e : expected) {
        char number[kNumberLimit + 1];
        if (!TakeField(&p, number) || e.overflow || strtoll(number, nullptr, 10) != e.total) {
            return VLIBC_ERR_CHECKSUM;
        }
    }
    return 0;
}

int ChecksumVerifyLine(const char *dir, const ChecksumLine *pLine, ChecksumTotals *pTotals) {
    char path[256];
    if (!JoinPath(path, dir, pLine->szName)) {
        return VLIBC_ERR_CHECKSUM;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return VLIBC_ERR_STAT;
    }
    if (int rc = WriteScratch(path, st); rc != 0) {
        return rc;
    }
    long mark = strtol(pLine->szMark, nullptr, 10);
    AddTo(&pTotals->mark, &pTotals->markOverflow, mark);
    long sampleSum = 0;
    long sampleSize = 0;
    if (int rc = KESTChecksumFileSample(path, &mark, &sampleSum, &sampleSize); rc != 0) {
        return rc;
    }
    if (strtol(pLine->szSum, nullptr, 10) != sampleSum ||
        strtoll(pLine->szSize, nullptr, 10) != sampleSize) {
        return VLIBC_ERR_CHECKSUM;
    }
    AddTo(&pTotals->sum, &pTotals->sumOverflow, sampleSum);
    if (int rc = ChecksumTmpMatch(pLine->szCrc, pLine->szSize); rc != 0) {
        return rc;
    }
    AddTo(&pTotals->size, &pTotals->sizeOverflow, sampleSize);
    return 0;
}

int ChecksumVerifyStream(FILE *fp, const char *dir, int blRequireSummary) {
    ChecksumTotals totals = {};
    bool passed = false;
    char line[kLineSize];
    for (;;) {
        if (fgets(line, sizeof(line), fp) == nullptr) {
            // A read error is no end of the file: the lines after it are unknown.
            if (ferror(fp) || blRequireSummary || !passed) {
                return VLIBC_ERR_CHECKSUM;
            }
            return 0;
        }
        if (EndsLine(line[0])) {
            return VLIBC_ERR_CHECKSUM;
        }
        if (line[0] == '#') {
            // Nothing after the summary line is read.
            int rc = ChecksumCheckSummaryLine(line, &totals);
            return rc == 0 && passed ? 0 : VLIBC_ERR_CHECKSUM;
        }
        ChecksumLine fields;
        if (!ChecksumParseDataLine(line, &fields)) {
            return VLIBC_ERR_CHECKSUM;
        }
        if (int rc = ChecksumVerifyLine(dir, &fields, &totals); rc != 0) {
            return rc;
        }
        passed = true;
    }
}

int ChecksumVerifyEx(const char *dir, int blRequireSummary) {
    if (dir == nullptr) {
        return VLIBC_ERR_NO_DIRECTORY;
    }
    char path[256];
    if (!JoinPath(path, dir, ChecksumFileName)) {
        return VLIBC_ERR_CHECKSUM;
    }
    // Packages and volumes are written by users: a FIFO there never blocks,
    // a link planted in a folder others write is not followed.
    FILE *fp = VLIBCFileOpenRegularStream(path, 0);
    if (fp == nullptr) {
        return VLIBC_ERR_OPEN;
    }
    int rc = ChecksumVerifyStream(fp, dir, blRequireSummary);
    fclose(fp);
    return rc;
}

int KESTChecksumVerify(const char *dir) {
    if (dir == nullptr || dir[0] == '\0') {
        return VLIBC_ERR_NO_DIRECTORY;
    }
    return ChecksumVerifyEx(dir, 0);
}

int ChecksumTmpMatch(const char *szCrc, const char *szSize) {
    if (szCrc == nullptr || szSize == nullptr) {
        return VLIBC_ERR_CHECKSUM;
    }
    int fd = open(ChecksumTmpFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return VLIBC_ERR_OPEN;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return VLIBC_ERR_OPEN;
    }
    StreamCloser closer(fp);
    char line[kLineSize];
    char crc[kNumberLimit + 1];
    char size[kNumberLimit + 1];
    const char *p = line;
    if (fgets(line, sizeof(line), fp) == nullptr || !TakeField(&p, crc) || !TakeField(&p, size) ||
        strcmp(crc, szCrc) != 0 || strcmp(size, szSize) != 0) {
        return VLIBC_ERR_CHECKSUM;
    }
    return 0;
}
