// The node's role in the cluster file system, from the cluster package's
// configuration and the system's join key.
#pragma once

// Key=value file of the cluster package (keys "role" and "gluster_id"), read only.
inline constexpr char KESTGlusterConfFile[] = "/var/packages/Brookvane/etc/kestgluster.conf";

// Role bit of a node that keeps bricks on its volumes.
inline constexpr int KEST_GLUSTER_ROLE_STORAGE = 0x1;

// A key of the cluster configuration into the zeroed buffer: 0 when the file
// is not a regular file (buffer untouched), else VLIBCFileGetKeyValue's result.
int GlusterConfGet(const char *key, char *buf, int cbBuf);
// The role 1 to 15; 0 for none or a value outside; -1 when the key cannot be read.
int GlusterRoleGet(void);
// 0 unless joined and holding a cluster id; else GlusterRoleGet.
int GlusterRoleGetIfJoined(void);
// 1 when the joined node's role shares a bit with the mask; 0, or a negative failure.
int KESTGlusterRoleIs(int roleMask);
int KESTGlusterIsStorageNode(void);
// The cluster id into buf (at least 64 bytes): GlusterConfGet's result, 0 when
// not joined or without a role, -1 for a bad buffer.
int KESTGlusterIdGet(char *buf, unsigned cbBuf);
