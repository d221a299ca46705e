// The disk health log collector: once a calendar month, the health test log of
// every internal and expansion-unit disk, Base64-encoded, as one JSON array on
// standard output.
#pragma once

#include <json/json.h>

#include <cstdio>

// Time of the last successful collection, "%ld" without a newline.
inline constexpr const char DhmSendTimeFile[] = "/var/log/.dhm_udc_send_time";
// Directory of the disks' logs; the path format adds its own slash.
inline constexpr const char DhmLogDir[] = "/var/log/healthtest/";

// Appends {"log": Base64 of the disk's log, "serial": serial number} to the
// array for every disk whose log could be read and encoded and whose serial is
// UTF-8, not empty and not that of a disk before it, in the order of the
// enumeration. 0, or -1 when the disks cannot be enumerated.
int DiskTestLogCollect(Json::Value *pArray);
// Opens a file for reading as a regular file only, never blocking on what
// stands there (a FIFO, a device); flags are added to the open's (O_NOFOLLOW).
// NULL when there is no regular file to read.
FILE *OpenRegular(const char *szPath, int flags);
// Whether the serial is UTF-8 as the JSON writer takes it faithfully: every
// sequence whole, in its shortest form, no surrogate, nothing above U+10FFFF.
bool SerialIsUtf8(const char *szSerial);
