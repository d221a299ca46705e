// Joining the items of a string list into one text.
#include <syslog.h>
#include <cstdint>
#include <cstring>

#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_dump_2_str";
}

int VLIBCListDump2Str(const StrList *list, const char *sep, char *buf, int cb) {
    if (list == nullptr || sep == nullptr || buf == nullptr || cb <= 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 20);
        syslog(LOG_ERR, "%s:%d Parameter error", kSrc, 21);
        return -1;
    }
    // The copies below write no terminator, so zeroing the whole buffer first is what ends the
    // text.
    memset(buf, 0, static_cast<size_t>(cb));
    const size_t sepLen = strlen(sep);
    int64_t total = 0;
    for (int i = 0; i < list->nItem; i++) {
        const char *item = list->items[i];
        size_t len = strlen(item);
        char *end = buf + total;
        // total is the text length without its NUL. With cb 8, separator ", " and items "abc" and
        // "de", it reaches 3 and then 7, which fits. A total of 8 would leave no byte for the
        // terminator.
        total += static_cast<int64_t>(len + (i != 0 ? sepLen : 0));
        if (total >= cb) {
            // The buffer is left holding the items copied so far.
            VLIBCErrSet(VLIBC_ERR_TEXT_TOO_LONG, kSrc, 35);
            return -1;
        }
        if (i != 0) {
            memcpy(end, sep, sepLen);
            end += sepLen;
        }
        memcpy(end, item, len);
    }
    // A filler item adds no characters but still gets its separator. An empty list gives 0 and an
    // empty buffer.
    return static_cast<int>(total);
}
