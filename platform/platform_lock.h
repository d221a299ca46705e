// The per-thread table of the appliance's lock files under "/run/kestsdk/lock/".
#pragma once

#include <pthread.h>
#include <cstdint>
#include <cstdio>

// One lock file of a thread's table.
struct LockEntry {
    FILE *fp;            // the open lock file, or NULL
    const char *szPath;  // constant text; "" in the terminating entry
    uint32_t bit;        // the entry's own bit; 0 ends the table
    int holdCount;
    int mode;
};

// 28 lock files and the terminating entry, allocated zeroed as one block.
constexpr int VLIBC_LOCK_TABLE_FILES = 28;
constexpr int VLIBC_LOCK_TABLE_ENTRIES = VLIBC_LOCK_TABLE_FILES + 1;

// Key of each thread's table; its destructor is LockTableDestroy.
extern pthread_key_t gLockTableKey;

LockEntry *VLIBCFileLockTableGet(void);
int VLIBCLockTableCloseAll(void);
void LockTableDestroy(void *table);
void LockTableAtforkChild(void);

// Priorities of the library's two static initialisers. Child fork handlers run
// in the order they were registered, and a child must close its lock files
// before the stream-list lock is reset; the priorities fix that order whatever
// the order in which the objects are linked.
constexpr int VLIBC_INIT_PRIORITY_LOCK_TABLE = 101;
constexpr int VLIBC_INIT_PRIORITY_PROC_LOCK = VLIBC_INIT_PRIORITY_LOCK_TABLE + 1;

// Static initialiser: the key with its destructor and the child fork handler.
// (A priority counts only on the first declaration.)
__attribute__((constructor(VLIBC_INIT_PRIORITY_LOCK_TABLE))) void FileLockTableInit(void);
