// Shared by the seams: what a descriptor handed to a request is open on.
#pragma once

#include <unistd.h>
#include <cstdio>
#include <string>

// The path behind the descriptor, "" when there is none.
inline std::string SeamDeviceOf(int fd) {
    char link[64];
    char target[256];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}
