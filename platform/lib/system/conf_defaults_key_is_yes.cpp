// Yes/no flags of the factory-defaults configuration.
#include <strings.h>

#include "platform_conf.h"

int KESTConfDefaultsKeyIsYes(const char *key) {
    // A null key or a failed read answers 0.
    if (key == nullptr) {
        return 0;
    }
    char value[5] = {};
    if (VLIBCFileGetKeyValue(KESTDefaultsConfFile, key, value, sizeof(value), 0) < 0) {
        return 0;
    }
    // Case is ignored: "Yes" and "YES" answer 1 too.
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
