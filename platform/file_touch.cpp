// Makes sure a regular file exists. The marker files made through it lie in
// world-writable /tmp and root makes them: nothing that stands at the path
// is ever opened, so a planted link, FIFO or device is neither followed,
// truncated nor waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>

#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_touch";

// 1 for a regular file at path (a link is none), 0 for something else, -1
// when nothing is there; errno tells what else.
int RegularAt(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? -1 : 0;
    }
    if (S_ISREG(st.st_mode)) {
        return 1;
    }
    errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
    return 0;
}
}  // namespace

int VLIBCFileTouch(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", kSrc, 15);
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 16);
        return -1;
    }
    int regular = RegularAt(path);
    if (regular == -1) {
        int fd =
            open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        // Made by someone else in between: fine when it is a regular file.
        regular = errno == EEXIST ? RegularAt(path) : 0;
    }
    if (regular == 1) {
        return 0;
    }
    syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", kSrc, 27, path);
    return -1;
}
