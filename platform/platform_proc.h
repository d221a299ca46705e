// Child processes: fork with fixed child settings, exec and wait, pipe
// streams to a child's output or input.
#pragma once

#include <sys/types.h>
#include <cstdio>

#include "platform_cred.h"
#include "platform_lock.h"

// Start flags: what a child sets up, in this order, before the caller's code
// (or the program) runs.
enum : int {
    VLIBC_FORK_NULL_STDIO = 0x01,   // "/dev/null" on 0, 1 and 2
    VLIBC_FORK_CLOSE_LOCKS = 0x02,  // closes the thread's lock-file table
    VLIBC_FORK_CLOSE_FDS = 0x04,    // the lock files and every descriptor from 3 up
    VLIBC_FORK_CLEAR_ENV = 0x08,    // an environment of "PATH" only
    VLIBC_FORK_CHDIR_ROOT = 0x10,   // "/" as working directory
    VLIBC_FORK_SETSID = 0x20,       // a new session
    VLIBC_FORK_DAEMON = 0x40,       // forks again; the parent waits for the middle child only
    VLIBC_FORK_NICE0 = 0x80,        // scheduling priority 0
    VLIBC_EXEC_AS_OWNER = 0x100,    // VLIBCProcExecl: the program file owner's credentials
};

// One open pipe stream of VLIBCProcPopenV, until VLIBCProcPclose.
struct PopenEntry {
    FILE *fp;
    int pid;
    PopenEntry *next;
};

// The open streams, newest first, guarded by the spin lock (0 free, 1 held).
extern PopenEntry *gPopenList;
extern int gPopenListLock;

pid_t VLIBCProcFork(int flags);
pid_t VLIBCProcForkCloseIO(void);
// Arguments end with NULL; the path is the child's argument 0.
int VLIBCProcExecl(const char *szPath, int flags, ...);
int VLIBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
              const char *szArg4);
FILE *VLIBCProcPopenV(const char *szPath, const char *szMode, const char *const rgszArgv[]);
// Arguments end with NULL; the path is the child's argument 0.
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...);
int VLIBCProcPclose(FILE *fp);
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf);
int VLIBCProcAlive(pid_t pid);
int VLIBCPidFileRead(const char *szPath);

void PopenListLock(void);
void PopenListUnlock(void);
// Static initialiser, after the lock-file table's: frees the lock in every child.
__attribute__((constructor(VLIBC_INIT_PRIORITY_PROC_LOCK))) void ProcLockAtforkInit(void);
