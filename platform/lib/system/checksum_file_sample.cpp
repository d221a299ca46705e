// The sample of a checksum line: four bytes of the file at an offset that
// the line's mark records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform_checksum.h"
#include "platform_error.h"

namespace {
const ChecksumFixedSample *FixedSampleOf(const struct stat &st) {
    for (const ChecksumFixedSample &row : kChecksumFixedSamples) {
        if (row.type != 0 && (st.st_mode & S_IFMT) == row.type) {
            return &row;
        }
    }
    if (st.st_size == 0) {
        return &kChecksumFixedSamples[std::size(kChecksumFixedSamples) - 1];
    }
    return nullptr;
}

// Reads cb bytes at the offset: 0, or the code of the failure.
int ReadSample(const char *path, long offset, unsigned char *buf, size_t cb) {
    // lstat saw no link here; a link put in its place is not followed, and
    // a FIFO put there does not block.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return VLIBC_ERR_OPEN;
    }
    if (lseek(fd, offset, SEEK_SET) != offset) {
        close(fd);
        return VLIBC_ERR_SEEK;
    }
    size_t done = 0;
    while (done < cb) {
        ssize_t n = read(fd, buf + done, cb - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done < cb ? VLIBC_ERR_READ : 0;
}
}  // namespace

int KESTChecksumFileSample(const char *path, long *pMark, long *pSum, long *pSize) {
    if (path == nullptr || pMark == nullptr || pSum == nullptr || pSize == nullptr) {
        return VLIBC_ERR_BAD_PARAMETER;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return VLIBC_ERR_STAT;
    }
    if (const ChecksumFixedSample *fixed = FixedSampleOf(st)) {
        *pSize = 0;
        *pMark = fixed->offset;
        *pSum = fixed->sum;
        return 0;
    }
    const long size = st.st_size;
    const long mark = *pMark;
    long offset = mark >= 0 ? mark - size : random() % size;
    if (offset < 0) {
        return VLIBC_ERR_SAMPLE_OFFSET;
    }
    if (S_ISLNK(st.st_mode)) {
        // The link itself: its target is never opened.
        *pSize = size;
        *pMark = offset;
        *pSum = offset;
        return 0;
    }
    // Fewer than four bytes from the offset to the end: step back.
    if (offset >= size - 3) {
        offset = offset >= 4 ? offset - 4 : (size >= 4 ? size - 4 : 0);
    }
    unsigned char buf[4] = {};
    if (int rc = ReadSample(path, offset, buf, size < 4 ? static_cast<size_t>(size) : 4); rc != 0) {
        return rc;
    }
    *pSize = size;
    *pMark = offset;
    *pSum = buf[0] + buf[1] + buf[2] + buf[3];
    return 0;
}
