// The per-thread lock-file table: created on first use, closed in every forked
// child, freed when its thread ends.
#include <syslog.h>
#include <cerrno>
#include <cstdlib>

#include "platform_error.h"
#include "platform_lock.h"

// Holds each thread's own lock table; LockTableDestroy frees it when the thread ends.
pthread_key_t gLockTableKey;

namespace {
constexpr const char kSrc[] = "file_lock_table_get";

struct LockFile {
    const char *szPath;
    uint32_t bit;
};

// Every bit here is a distinct nonzero single bit. VLIBCLockTableCloseAll relies on this to tell
// file entries from the zeroed end entry.
constexpr LockFile kLockFiles[VLIBC_LOCK_TABLE_FILES] = {
    {"/run/kestsdk/lock/lock_kestinfo", 0x800},
    {"/run/kestsdk/lock/lock_pw", 0x10},
    {"/run/kestsdk/lock/lock_gr", 0x20},
    {"/run/kestsdk/lock/lock_rc", 0x80},
    {"/run/kestsdk/lock/lock_host", 0x100},
    {"/run/kestsdk/lock/lock_smb", 0x40},
    {"/run/kestsdk/lock/lock_exports", 0x200},
    {"/run/kestsdk/lock/lock_nw", 0x400},
    {"/run/kestsdk/lock/lock_apple", 0x1000},
    {"/run/kestsdk/lock/lock_snmp", 0x2000},
    {"/run/kestsdk/lock/lock_win", 0x4000},
    {"/run/kestsdk/lock/lock_tapebkp", 0x8000},
    {"/run/kestsdk/lock/lock_connect", 0x10000},
    {"/run/kestsdk/lock/lock_usbidmap", 0x20000},
    {"/run/kestsdk/lock/lock_duseruid", 0x40000},
    {"/run/kestsdk/lock/lock_dusergid", 0x80000},
    {"/run/kestsdk/lock/lock_fstab", 0x100000},
    {"/run/kestsdk/lock/lock_hotswap", 0x200000},
    {"/run/kestsdk/lock/lock_space", 0x400000},
    {"/run/kestsdk/lock/lock_ttys1", 0x800000},
    {"/run/kestsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/kestsdk/lock/lock_kestmount", 0x2000000},
    {"/run/kestsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/kestsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/kestsdk/lock/lock_pkg", 0x10000000},
    {"/run/kestsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/kestsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/kestsdk/lock/lock_sftp_currlog", 0x80000000},
};

// A key that could not be created must never be read: its value might be
// another library's key.
bool gKeyCreated = false;

// Null when the key was never created or when this thread has no table yet.
LockEntry *StoredTable() {
    return gKeyCreated ? static_cast<LockEntry *>(pthread_getspecific(gLockTableKey)) : nullptr;
}
}  // namespace

// Must run before VLIBCFileLockTableGet, since until the key exists every get fails. The pthread
// calls return their error instead of setting errno, so it is copied to errno for %m.
void FileLockTableInit(void) {
    int rc = pthread_key_create(&gLockTableKey, LockTableDestroy);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to create key (%m)", kSrc, 115);
    } else {
        gKeyCreated = true;
    }
    // Registered even when the key failed; the child handler then finds no table and does nothing.
    rc = pthread_atfork(nullptr, nullptr, LockTableAtforkChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", kSrc, 118);
    }
}

LockEntry *VLIBCFileLockTableGet(void) {
    if (LockEntry *table = StoredTable()) {
        return table;
    }
    // calloc leaves every stream null, every count and mode zero, and the entry after the last
    // file all zero. VLIBC_LOCK_TABLE_ENTRIES must therefore exceed VLIBC_LOCK_TABLE_FILES.
    auto *table = static_cast<LockEntry *>(calloc(VLIBC_LOCK_TABLE_ENTRIES, sizeof(LockEntry)));
    if (table == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to create lock table (%m)", kSrc, 143);
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 144);
        return nullptr;
    }
    for (int i = 0; i < VLIBC_LOCK_TABLE_FILES; i++) {
        table[i].szPath = kLockFiles[i].szPath;
        table[i].bit = kLockFiles[i].bit;
    }
    table[VLIBC_LOCK_TABLE_FILES].szPath = "";
    // A missing key is reported like a failed set, as EINVAL, which maps to VLIBC_ERR_CHILD. The
    // fresh table, with no stream open, is then freed.
    int rc = gKeyCreated ? pthread_setspecific(gLockTableKey, table) : EINVAL;
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", kSrc, 149);
        VLIBCErrSet(rc == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_CHILD, kSrc, 150);
        LockTableDestroy(table);
        return nullptr;
    }
    return table;
}

// Gets or creates this thread's table, then closes each open stream and clears its hold count. It
// keeps going after a failed fclose and returns -1 if any failed.
int VLIBCLockTableCloseAll(void) {
    LockEntry *table = VLIBCFileLockTableGet();
    if (table == nullptr) {
        return -1;
    }
    int result = 0;
    for (LockEntry *e = table; e->bit != 0; e++) {
        e->holdCount = 0;
        if (e->fp != nullptr) {
            if (fclose(e->fp) == EOF) {
                result = -1;
            }
            e->fp = nullptr;
        }
    }
    return result;
}

// Runs in the child after fork, where only the forking thread's table is reachable. Its inherited
// stream copies are closed and its counts and modes cleared, so the child starts with no lock file
// open.
void LockTableAtforkChild(void) {
    LockEntry *table = StoredTable();
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < VLIBC_LOCK_TABLE_FILES; i++) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].holdCount = 0;
        table[i].mode = 0;
    }
}

// Serves both as the thread-exit destructor and as the error path of the get; open streams are
// closed before the array is freed.
void LockTableDestroy(void *p) {
    auto *table = static_cast<LockEntry *>(p);
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < VLIBC_LOCK_TABLE_FILES; i++) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
        }
    }
    free(table);
}
