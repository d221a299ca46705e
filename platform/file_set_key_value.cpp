// Sets one key of a key=value file: the file is rewritten into a temporary
// file beside it, which then replaces it by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kv_line.h"
#include "kv_temp_file.h"
#include "lib_log.h"
#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_set_key_value";
constexpr const char kDefaultFmt[] = "%s=%s\n";
constexpr KVTempLines kTempLines = {65, 69, 74, 78, 124, 130, 135, 140};
// Looks at the path while others keep putting things there.
constexpr int kAttempts = 5;

// The caller's format is handed to printf with two strings: it must hold
// exactly two string conversions, each with any flags, a width and a
// precision written as digits, and "%%" anywhere. Anything else ("*", a
// length, another conversion) would read arguments that are not there.
bool IsTwoStringFormat(const char *fmt) {
    int conversions = 0;
    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            continue;
        }
        p++;
        if (*p == '%') {
            continue;
        }
        p += strspn(p, "-+ #0");
        p += strspn(p, "0123456789");
        if (*p == '.') {
            p++;
            p += strspn(p, "0123456789");
        }
        if (*p != 's') {
            return false;
        }
        conversions++;
    }
    return conversions == 2;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
bool WriteFormatted(FILE *fp, const char *fmt, const char *key, const char *value) {
    return fprintf(fp, fmt, key, value) >= 0;
}
#pragma GCC diagnostic pop

// A missing file: created with the single line, never through a link that
// stands at the path (these files live in world-writable directories too).
int CreateWithLine(const char *file, const char *key, const char *value, const char *fmt) {
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int saved = errno;  // EEXIST: made by someone else meanwhile
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 38);
        errno = saved;
        return -1;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(file);
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 38);
        return -1;
    }
    int line = 0;
    if (!WriteFormatted(fp, fmt, key, value)) {
        line = 42;
    } else if (fflush(fp) != 0) {
        line = 49;
    } else if (fsync(fileno(fp)) != 0) {
        line = 53;
    }
    if (fclose(fp) != 0 && line == 0) {
        line = 58;
    }
    if (line != 0) {
        // The file did not exist before: a half-written one would be read
        // as if it held what the caller asked for.
        unlink(file);
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, line);
        return -1;
    }
    return 1;
}

// Something at the path that is no file of its own, in a folder others
// write, goes aside: never read through, never written into. 1 the path is
// free now, 0 it holds something else by now, -1 it cannot be moved.
int MoveAside(const char *file, const struct stat &st) {
    char aside[PATH_MAX];
    const int rc = VLIBCFileSetAside(file, &st, aside, sizeof(aside));
    if (rc == 1) {
        VLIBC_LOG(kSrc, "[%s] is not a regular file of its own: moved aside to [%s]", file, aside);
    } else if (rc == 2) {
        VLIBC_LOG(kSrc, "[%s] is not a regular file of its own: removed", file);
    } else if (rc < 0) {
        VLIBC_LOG(kSrc, "[%s] is not a regular file of its own and cannot be moved aside (%m)",
                  file);
    }
    return rc < 0 ? -1 : rc == 0 ? 0 : 1;
}

// Opens the file to be rewritten as *pIn: 0. A missing one is created with
// the line instead, and a file in a shared folder that is not one of its own
// (a link, a FIFO, another user's file, a second name) is moved aside first:
// the result of the call then, 1 or -1.
int OpenOwn(const char *file, const char *key, const char *value, const char *fmt, FILE **pIn) {
    const bool shared = VLIBCFileFolderIsShared(file) != 0;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        struct stat st;
        const int fd = VLIBCFileOpenRegular(file, 1, &st);
        if (fd >= 0) {
            *pIn = fdopen(fd, "r");
            if (*pIn == nullptr) {
                close(fd);
                VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 38);
                return -1;
            }
            return 0;
        }
        const int why = errno;
        if (why == ENOENT) {
            const int created = CreateWithLine(file, key, value, fmt);
            // Made by someone else since the look: judged again.
            if (created == 1 || errno != EEXIST || !shared) {
                return created;
            }
            continue;
        }
        if (!shared || (why != EISDIR && why != EINVAL && why != EPERM) ||
            (why == EISDIR && st.st_uid == geteuid())) {
            // A folder of the caller's own stays (and is no file to write);
            // so does anything in a folder that only root and the caller
            // write.
            VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, why == EISDIR ? 69 : 38);
            return -1;
        }
        if (MoveAside(file, st) < 0) {
            VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 38);
            return -1;
        }
    }
    VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 38);
    return -1;
}

// Copies the file into tmp with the key set; returns the error line or 0.
int CopyWithKey(FILE *in, FILE *tmp, const char *key, const char *value, const char *fmt) {
    bool replaced = false;
    int lastChar = -1;  // last byte of the file, -1 for an empty file
    KVLineReader reader(in);
    while (reader.Next()) {
        const char *line = reader.line;
        size_t len = static_cast<size_t>(reader.len);
        lastChar = static_cast<unsigned char>(line[len - 1]);
        if (!KVLineMatches(line, len, key)) {
            if (fwrite(line, 1, len, tmp) != len) {
                return 101;
            }
            continue;
        }
        if (replaced) {
            continue;  // later lines of the same key are dropped
        }
        replaced = true;
        size_t begin, end;
        std::string keyPart;
        if (VLIBCLineKeyTextSpan(line, &begin, &end) == 1) {
            keyPart.assign(line, end);
        } else {
            keyPart.assign(line, len);
            if (!keyPart.empty() && keyPart.back() == '\n') {
                keyPart.pop_back();
            }
        }
        if (!WriteFormatted(tmp, fmt, keyPart.c_str(), value)) {
            return 96;
        }
    }
    if (ferror(in)) {
        return 108;
    }
    if (!replaced) {
        if (lastChar != -1 && lastChar != '\n' && fputc('\n', tmp) == EOF) {
            return 118;
        }
        if (!WriteFormatted(tmp, fmt, key, value)) {
            return 118;
        }
    }
    return 0;
}
}  // namespace

int VLIBCFileSetKeyValue(const char *file, const char *key, const char *value, const char *fmt) {
    if (key == nullptr || value == nullptr || file == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 30);
        return -1;
    }
    if (fmt == nullptr) {
        fmt = kDefaultFmt;
    }
    // A key with "=" or a line break, or a value with a line break, would
    // write lines the caller did not ask for.
    if (strpbrk(key, "=\n") != nullptr || strchr(value, '\n') != nullptr ||
        !IsTwoStringFormat(fmt)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 30);
        return -1;
    }

    FILE *in = nullptr;
    const int opened = OpenOwn(file, key, value, fmt, &in);
    if (opened != 0) {
        return opened;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> inGuard(in, &fclose);

    KVTempFile tmp;
    KVTempStep step = tmp.Begin(in, file);
    if (step != KVTempStep::kOk) {
        KVTempRecord(step, kSrc, kTempLines);
        return -1;
    }

    int line = CopyWithKey(in, tmp.fp, key, value, fmt);
    if (line != 0) {
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, line);
        return -1;
    }
    step = tmp.Commit(file);
    if (step != KVTempStep::kOk) {
        KVTempRecord(step, kSrc, kTempLines);
        return -1;
    }
    return 1;
}
