/*
 * Returns 1 only for a path that stat resolves to a regular file.
 */
#include <sys/stat.h>

#include "platform_conf.h"

int VLIBCFileIsRegular(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}
