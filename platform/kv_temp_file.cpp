/*
 * Rewrites a file through a sibling made by mkstemp. Begin records the open file's status and
 * creates the sibling, the caller writes through fp, and Commit syncs it, copies the owner, group
 * and mode, and renames it over the file. Until Commit succeeds, the destructor unlinks the
 * sibling. KVTempRecord records a failed step under the caller's line.
 */
#include "kv_temp_file.h"

#include <unistd.h>
#include <cstdlib>

#include "platform_error.h"

KVTempFile::~KVTempFile() {
    if (fp != nullptr) {
        fclose(fp);
    }
    if (!committed && !path.empty()) {
        unlink(path.c_str());
    }
}

KVTempStep KVTempFile::Begin(FILE *in, const char *file) {
    if (fstat(fileno(in), &st) != 0) {
        return KVTempStep::kStat;
    }
    if (S_ISDIR(st.st_mode)) {
        return KVTempStep::kDirectory;
    }
    char tmpl[4096];
    int n = snprintf(tmpl, sizeof(tmpl), "%s.XXXXXX", file);
    // A name cut to fit would name another file, so it fails instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmpl)) {
        return KVTempStep::kCreate;
    }
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        return KVTempStep::kCreate;
    }
    // Set only once mkstemp has made the file, so the destructor removes nothing else.
    path = tmpl;
    fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        return KVTempStep::kStream;
    }
    return KVTempStep::kOk;
}

KVTempStep KVTempFile::Commit(const char *file) {
    if (fflush(fp) != 0) {
        return KVTempStep::kFlush;
    }
    int fd = fileno(fp);
    if (fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        return KVTempStep::kSync;
    }
    FILE *f = fp;
    // Cleared before fclose, which releases the stream even when it fails, so the destructor never
    // closes it twice.
    fp = nullptr;
    if (fclose(f) != 0) {
        return KVTempStep::kClose;
    }
    if (rename(path.c_str(), file) != 0) {
        return KVTempStep::kRename;
    }
    committed = true;
    return KVTempStep::kOk;
}

void KVTempRecord(KVTempStep step, const char *src, const KVTempLines &lines) {
    struct Record {
        int code;
        int KVTempLines::*line;
    };
    // In the order of KVTempStep after kOk.
    static constexpr Record kRecords[] = {
        {VLIBC_ERR_STAT, &KVTempLines::stat},   {VLIBC_ERR_OPEN, &KVTempLines::directory},
        {VLIBC_ERR_OPEN, &KVTempLines::create}, {VLIBC_ERR_OPEN, &KVTempLines::stream},
        {VLIBC_ERR_WRITE, &KVTempLines::flush}, {VLIBC_ERR_WRITE, &KVTempLines::sync},
        {VLIBC_ERR_WRITE, &KVTempLines::close}, {VLIBC_ERR_RENAME, &KVTempLines::rename},
    };
    if (step == KVTempStep::kOk) {
        return;
    }
    // kStat (1) maps to row 0 and kRename (8) to row 7.
    const Record &r = kRecords[static_cast<int>(step) - 1];
    VLIBCErrSet(r.code, src, lines.*r.line);
}
