// Log lines of the library's sources: the source name and line in front of
// the text ("%s:%d "), at LOG_ERR.
#pragma once

#include <syslog.h>

#include "platform_error.h"

#define VLIBC_LOG(src, fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, src, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Logs the condition an argument failed and records 0x0d00 under that line: -1.
inline int VLIBCRefuseArgument(const char *src, int line, const char *szCondition) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", src, line, szCondition, 0);
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, src, line);
    return -1;
}
