// The node's cluster role: joined by the system's key, the role and the id
// from the cluster package's configuration, both read afresh every call.
#include <syslog.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform_conf.h"
#include "platform_file.h"
#include "platform_gluster.h"

namespace {
constexpr const char kSrc[] = "kestglusterfs_int";
constexpr int kRoleMin = 1;
constexpr int kRoleMax = 15;

int IsJoined() {
    return VLIBCFileCheckKeyValue(KESTSystemConfFile, "join_tova_cms", "yes", 0);
}
}  // namespace

int GlusterConfGet(const char *key, char *buf, int cbBuf) {
    // A size that cannot be cleared would run the clearing off the buffer.
    if (key == nullptr || cbBuf < 0 || (buf == nullptr && cbBuf != 0)) {
        syslog(LOG_ERR, "%s:%d Bad Parameter", kSrc, 35);
        return -1;
    }
    if (VLIBCFileIsRegular(KESTGlusterConfFile) != 1) {
        return 0;
    }
    if (cbBuf > 0) {
        memset(buf, 0, static_cast<size_t>(cbBuf));
    }
    return VLIBCFileGetKeyValue(KESTGlusterConfFile, key, buf, cbBuf, 0);
}

int GlusterRoleGet(void) {
    char role[8] = {};
    int rc = GlusterConfGet("role", role, sizeof(role));
    if (rc <= 0) {
        return rc;
    }
    long n = strtol(role, nullptr, 10);
    return n >= kRoleMin && n <= kRoleMax ? static_cast<int>(n) : 0;
}

int GlusterRoleGetIfJoined(void) {
    if (IsJoined() == 0) {
        return 0;
    }
    char id[64] = {};
    int rc = GlusterConfGet("gluster_id", id, sizeof(id));
    if (rc <= 0) {
        return rc;
    }
    return GlusterRoleGet();
}

int KESTGlusterRoleIs(int roleMask) {
    int role = GlusterRoleGetIfJoined();
    if (role <= 0) {
        return role;
    }
    return (role & roleMask) != 0 ? 1 : 0;
}

int KESTGlusterIsStorageNode(void) {
    return KESTGlusterRoleIs(KEST_GLUSTER_ROLE_STORAGE);
}

int KESTGlusterIdGet(char *buf, unsigned cbBuf) {
    if (IsJoined() == 0) {
        return 0;
    }
    int role = GlusterRoleGet();
    if (role <= 0) {
        return role;
    }
    // A size beyond INT_MAX would reach the reader as a negative one.
    if (buf == nullptr || cbBuf < 64 || cbBuf > static_cast<unsigned>(INT_MAX)) {
        syslog(LOG_ERR, "%s:%d Bad Parameter", kSrc, 61);
        return -1;
    }
    return GlusterConfGet("gluster_id", buf, static_cast<int>(cbBuf));
}
