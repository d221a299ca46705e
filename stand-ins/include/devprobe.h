// The appliance's disk library (libdevprobe.so), as the collector calls it.
// This is our own stand-in interface: only what its callers rely on is fixed,
// the device name at byte offset 36 of the disk record above all.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kinds of disk, as bits of the selection that DiskInfoEnum takes.
enum {
    DISK_KIND_INTERNAL = 0x01,  // in the appliance's own bays
    DISK_KIND_EUNIT = 0x02,     // in an expansion unit
    DISK_KIND_USB = 0x04,       // attached through USB
};

// One disk.
typedef struct _tag_DISK_INFO {
    int iKind;           // one DISK_KIND_* bit
    int iIndex;          // position in the enumeration, from 0
    char szModel[28];    // model text, cut to fit; may be empty
    char szDevName[32];  // kernel name of the block device ("sda", "nvme0n1")
    unsigned long long ullSizeBytes;
} DISK_INFO;

// One node of the list that DiskInfoEnum makes.
typedef struct _tag_DISK_INFO_NODE {
    DISK_INFO *pDisk;
    struct _tag_DISK_INFO_NODE *pNext;  // NULL at the end
} DISK_INFO_NODE;

#ifdef __cplusplus
static_assert(offsetof(DISK_INFO, szDevName) == 36, "callers read the name at offset 36");
#endif

// Lists the disks whose kind is among the bits of **ppiSelect, in the order
// internal, expansion unit, USB, and by name within a kind (shorter names
// first: sda ... sdz, sdaa). *ppHead must be NULL; it receives the list, NULL
// when no disk qualifies. Returns the number of disks, or -1 when the disks
// cannot be listed (then *ppHead stays NULL).
int DiskInfoEnum(int **ppiSelect, DISK_INFO_NODE **ppHead);

// Frees a list of DiskInfoEnum; NULL is allowed.
void DiskInfoEnumFree(DISK_INFO_NODE *pHead);

// Reads the firmware revision and the serial number of a disk by its device
// name. 0 on success with both NUL-terminated in the buffers (the firmware
// empty when the disk tells none); -1 when the disk is unknown, tells no
// serial number, or a text does not fit its buffer.
int SmartFirmAndSerialRead(const char *szDevName, char *szFirm, int cbFirm, char *szSerial,
                           int cbSerial);

#ifdef __cplusplus
}
#endif
