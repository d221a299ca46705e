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

KVTempStep KVTempFile::Create(const char *file) {
    char tmpl[4096];
    int n = snprintf(tmpl, sizeof(tmpl), "%s.XXXXXX", file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmpl)) {
        return KVTempStep::kCreate;
    }
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        return KVTempStep::kCreate;
    }
    path = tmpl;
    fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        return KVTempStep::kStream;
    }
    return KVTempStep::kOk;
}

KVTempStep KVTempFile::Commit(const char *file, const struct stat &st) {
    if (fflush(fp) != 0) {
        return KVTempStep::kFlush;
    }
    int fd = fileno(fp);
    if (fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        return KVTempStep::kSync;
    }
    FILE *f = fp;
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
    switch (step) {
        case KVTempStep::kOk:
            break;
        case KVTempStep::kCreate:
            VLIBCErrSet(VLIBC_ERR_OPEN, src, lines.create);
            break;
        case KVTempStep::kStream:
            VLIBCErrSet(VLIBC_ERR_OPEN, src, lines.stream);
            break;
        case KVTempStep::kFlush:
            VLIBCErrSet(VLIBC_ERR_WRITE, src, lines.flush);
            break;
        case KVTempStep::kSync:
            VLIBCErrSet(VLIBC_ERR_WRITE, src, lines.sync);
            break;
        case KVTempStep::kClose:
            VLIBCErrSet(VLIBC_ERR_WRITE, src, lines.close);
            break;
        case KVTempStep::kRename:
            VLIBCErrSet(VLIBC_ERR_RENAME, src, lines.rename);
            break;
    }
}
