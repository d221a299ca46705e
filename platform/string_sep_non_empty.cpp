// strsep that skips empty tokens.
#include <cstring>

#include "platform_conf.h"

char *VLIBCStrSepNonEmpty(char **ppsz, const char *delims) {
    if (ppsz == nullptr || *ppsz == nullptr || delims == nullptr) {
        return nullptr;
    }
    char *tok;
    // strsep yields an empty token for each leading or repeated delimiter; those are skipped, so
    // ",,a" gives "a", then NULL.
    while ((tok = strsep(ppsz, delims)) != nullptr) {
        if (*tok != '\0') {
            return tok;
        }
    }
    return nullptr;
}
