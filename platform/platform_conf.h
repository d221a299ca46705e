// Key=value configuration files.
#pragma once

#include <cstddef>

int VLIBCFileGetKeyValue(const char *file, const char *key, char *value, int cbValue, int flags);
int VLIBCFileSetKeyValue(const char *file, const char *key, const char *value, const char *fmt);
int VLIBCFileLineKeyMatch(char *line, const char *key);
int IsSectionHeaderLine(const char *line, int len);
int VLIBCStringTrimSpace(char *src, char *dst);
char *VLIBCStrSepNonEmpty(char **ppsz, const char *delims);
int VLIBCFileIsRegular(const char *path);
int KESTConfDefaultsKeyIsYes(const char *key);

// The appliance's configuration: factory defaults and the system's own.
inline constexpr char KESTDefaultsConfFile[] = "/etc.defaults/kestinfo.conf";
inline constexpr char KESTSystemConfFile[] = "/etc/kestinfo.conf";

// Flag of VLIBCFileGetKeyValue: the last matching line wins.
constexpr int VLIBC_KV_LAST_MATCH = 0x1;

// Where VLIBCFileLineKeyMatch finds a line's key text: the bytes
// [*pBegin, *pEnd) of the line. Returns 1 when an "=" ends the key text (the
// value text starts after it), 0 for a bare key that runs to the end of the
// line, -1 when the line holds no key text at all (only "=" characters).
int VLIBCLineKeyTextSpan(const char *line, size_t *pBegin, size_t *pEnd);
