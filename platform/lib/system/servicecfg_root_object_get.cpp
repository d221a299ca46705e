// Loading the layers of a service's configuration and merging them into the
// effective configuration.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "lib_log.h"
#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_service.h"
#include "unique_fd.h"

namespace {
constexpr const char kSrc[] = "servicecfg_root_object_get";
constexpr int kPathSize = 4095;

// What a read or an enumeration cut off while it had the file taken left:
// takes of a layer file lie beside it, those of a base file in "error/".
void TakeUp(int layer, const char *szPath) {
    const char *slash = strrchr(szPath, '/');
    if (slash == nullptr) {
        return;
    }
    char dir[kPathSize];
    char from[kPathSize];
    const int n = snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - szPath), szPath);
    const int m = layer == SERVICECFG_LAYER_BASE
                      ? snprintf(from, sizeof(from), "%s/%s", dir, ServiceCfgErrorName)
                      : snprintf(from, sizeof(from), "%s", dir);
    if (n < 0 || n >= kPathSize || m < 0 || m >= kPathSize) {
        return;
    }
    ServiceCfgTakenTakeUp(from, dir, slash + 1);
}
}  // namespace

json_object *ServiceCfgLayerRead(const char *szServ, int layer, const char *szPath) {
    bool regular = VLIBCFileIsRegular(szPath) == 1;
    // A base file is looked for in "error/" only when it is missing.
    if (layer != SERVICECFG_LAYER_BASE || !regular) {
        TakeUp(layer, szPath);
        regular = VLIBCFileIsRegular(szPath) == 1;
    }
    if (layer == SERVICECFG_LAYER_BASE && !regular) {
        VLIBC_LOG(kSrc, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    json_object *parsed = nullptr;
    struct stat st = {};
    int fd = -1;
    if (regular && ServiceCfgFileRead(szPath, &parsed, &st, &fd) != 0 &&
        layer != SERVICECFG_LAYER_BASE) {
        // Left out of this read, not taken for empty: a writer would
        // otherwise replace what it could not see.
        VLIBC_LOG(kSrc, "Failed to read service [%s] type [%d] config [%s] (%m)", szServ, layer,
                  szPath);
        VLIBCErrSet(VLIBC_ERR_ACCESS, kSrc, __LINE__);
        return nullptr;
    }
    const UniqueFd held(fd);
    JsonObjectRef obj(parsed != nullptr ? parsed : json_object_new_object());
    if (!obj) {
        VLIBC_LOG(kSrc, "Failed to create json object for service [%s]", szServ);
        return nullptr;
    }
    const bool isObject = json_object_is_type(obj.get(), json_type_object);
    if (layer == SERVICECFG_LAYER_BASE) {
        if (!isObject) {
            VLIBC_LOG(kSrc, "Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        if (KESTServiceCfgValidate(szPath) != 0) {
            VLIBC_LOG(kSrc, "Failed to validate service file [%s]", szPath);
            return nullptr;
        }
        return obj.release();
    }
    if (isObject) {
        return obj.release();
    }
    // Only the file that was read goes: one a writer has renamed in since
    // then stays. It is taken away from its name first and looked at where
    // it went, so that nothing can take the name between the look and the
    // removal. A link goes as the link.
    char szTaken[kPathSize];
    const int taken = VLIBCFileTakeIfSame(szPath, st, nullptr, szTaken, sizeof(szTaken));
    if (taken == 1) {
        VLIBC_LOG(kSrc,
                  "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                  szServ, layer, szPath);
        (void)VLIBCFileTakenRelease(szTaken, nullptr);
    } else if (taken == -2) {
        // The next read takes it up.
        VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s] errno=%d/%m", szTaken, szPath, errno);
    }
    return nullptr;
}

json_object *KESTServiceCfgRootObjectGet(const char *szServ, int layer) {
    if (szServ == nullptr) {
        VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szServ");
        return nullptr;
    }
    char szPath[kPathSize];
    if (KESTServiceCfgConfigPathGet(layer, szServ, szPath, sizeof(szPath)) != 0) {
        VLIBC_LOG(kSrc, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    return ServiceCfgLayerRead(szServ, layer, szPath);
}

void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst) {
    // An object merged into itself stays as it is (and must not be changed
    // while its members are walked).
    if (pSrc == nullptr || pDst == nullptr || pSrc == pDst ||
        !json_object_is_type(pSrc, json_type_object) ||
        !json_object_is_type(pDst, json_type_object)) {
        return;
    }
    json_object_iterator it = json_object_iter_begin(pSrc);
    const json_object_iterator end = json_object_iter_end(pSrc);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char *key = json_object_iter_peek_name(&it);
        json_object *value = json_object_iter_peek_value(&it);
        // Deleted first, so that the member moves to the end of the order.
        json_object_object_del(pDst, key);
        json_object_object_add(pDst, key, json_object_get(value));
    }
}

json_object *KESTServiceCfgMergedObjectGet(const char *szServ) {
    if (szServ == nullptr) {
        VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szServ");
        return nullptr;
    }
    json_object *base = KESTServiceCfgRootObjectGet(szServ, SERVICECFG_LAYER_BASE);
    if (base == nullptr) {
        return nullptr;
    }
    for (int layer : {SERVICECFG_LAYER_OVERRIDE, SERVICECFG_LAYER_RUNTIME}) {
        JsonObjectRef over(KESTServiceCfgRootObjectGet(szServ, layer));
        ServiceCfgObjectMerge(over.get(), base);
    }
    return base;
}
