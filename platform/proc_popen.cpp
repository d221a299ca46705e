// Pipe streams to a child's output or input, and the process-wide list of
// open streams under its spin lock.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>

#include "platform_error.h"
#include "platform_proc.h"
#include "proc_child.h"

// Open streams, newest first: heap entries holding each stream and its child's pid, read and
// changed only under gPopenListLock; a forked child walks it to close the other streams'
// descriptors.
PopenEntry *gPopenList = nullptr;
// 0 when free, 1 when held; taken by exchange in PopenListLock and released by a plain store.
int gPopenListLock = 0;

namespace {
constexpr const char kSrc[] = "proc_popen";

// Which standard descriptors of a reading child go into the pipe.
enum class ReadRoute { kOutput, kBoth, kErrorOnly };

// Filled from the mode string by ParseMode; afterwards exactly one of read and write is set.
struct PopenMode {
    bool read = false;
    bool write = false;
    bool keepCloseOnExec = false;  // "e"
    bool asOwner = false;          // "p"
    ReadRoute route = ReadRoute::kOutput;
};

// 0, or the line of the failure to record.
int ParseMode(const char *szMode, PopenMode *pMode) {
    for (const char *c = szMode; *c != '\0'; c++) {
        switch (*c) {
            case 'r':
                pMode->read = true;
                break;
            case 'w':
                pMode->write = true;
                break;
            case 'B':
                pMode->route = ReadRoute::kBoth;
                break;
            case 'E':
                pMode->route = ReadRoute::kErrorOnly;
                break;
            case 'e':
                pMode->keepCloseOnExec = true;
                break;
            case 'p':
                pMode->asOwner = true;
                break;
            default:
                return 104;
        }
    }
    return pMode->read == pMode->write ? 110 : 0;
}

// The child's pipe end on a standard descriptor; when it already is that
// descriptor it only loses close-on-exec.
void PutOn(int fd, int target, int line) {
    // dup2 onto another descriptor leaves the copy without close-on-exec. When fd already is the
    // target, dup2 changes nothing, so the flag set by pipe2 must be cleared here, or execv would
    // close the pipe end.
    if (fd != target) {
        dup2(fd, target);
    } else if (fcntl(target, F_SETFD, 0) != 0) {
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", kSrc, line);
    }
}

// Runs in the forked child and never returns: the program's own status, or 127 when the credential
// switch or execv fails.
[[noreturn]] void ChildMain(const char *szPath, const PopenMode &mode, int childEnd,
                            const char *const rgszArgv[]) {
    if (mode.read) {
        // kOutput puts the pipe on 1, kBoth on 1 and 2, and kErrorOnly on 2 only.
        if (mode.route != ReadRoute::kErrorOnly) {
            PutOn(childEnd, 1, 144);
        }
        if (mode.route != ReadRoute::kOutput) {
            PutOn(childEnd, 2, 153);
        }
    } else {
        PutOn(childEnd, 0, 162);
    }
    // Standard descriptors not on the pipe get "/dev/null": output and error for a writing child;
    // input plus whichever of 1 and 2 the route leaves out for a reading one.
    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        if (mode.write) {
            dup2(nullFd, 1);
            dup2(nullFd, 2);
        } else {
            dup2(nullFd, 0);
            if (mode.route == ReadRoute::kErrorOnly) {
                dup2(nullFd, 1);
            }
            if (mode.route == ReadRoute::kOutput) {
                dup2(nullFd, 2);
            }
        }
        // A descriptor of 0 to 2 is now one of the standard ones and stays open.
        if (nullFd > 2) {
            close(nullFd);
        }
    }
    // No other child's pipe: the caller held the list's lock across the fork.
    for (PopenEntry *e = gPopenList; e != nullptr; e = e->next) {
        int fd = fileno(e->fp);
        if (fd > 2) {
            close(fd);
        }
    }
    if (mode.asOwner && !SwitchCredentialsByExecutable(szPath, true)) {
        _exit(127);
    }
    execv(szPath, const_cast<char *const *>(rgszArgv));
    _exit(127);
}
}  // namespace

// Tries 65536 exchanges, then yields the processor and starts again. The lock is not recursive: a
// thread that already holds it spins forever.
void PopenListLock(void) {
    std::atomic_ref<int> lock(gPopenListLock);
    for (;;) {
        for (int i = 0; i < 0x10000; i++) {
            if (lock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void PopenListUnlock(void) {
    std::atomic_ref<int>(gPopenListLock).store(0, std::memory_order_release);
}

// A fork made while some thread held the lock would leave the child's copy held for good; the
// child handler clears it. Registered once per call.
void ProcLockAtforkInit(void) {
    pthread_atfork(nullptr, nullptr, PopenListUnlock);
}

FILE *VLIBCProcPopenV(const char *szPath, const char *szMode, const char *const rgszArgv[]) {
    if (szPath == nullptr || szMode == nullptr || rgszArgv == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 77);
        return nullptr;
    }
    PopenMode mode;
    if (int line = ParseMode(szMode, &mode); line != 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, line);
        return nullptr;
    }
    int fds[2];
    // Both ends are close-on-exec, so programs started meanwhile by other threads do not inherit
    // them.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBCErrSet(VLIBC_ERR_ACCESS, kSrc, 115);
        return nullptr;
    }
    // A reading caller takes the read end and the child writes; for "w" it is the reverse.
    int callerEnd = mode.read ? fds[0] : fds[1];
    int childEnd = mode.read ? fds[1] : fds[0];
    auto *entry = static_cast<PopenEntry *>(calloc(1, sizeof(PopenEntry)));
    if (entry == nullptr) {
        close(fds[0]);
        close(fds[1]);
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 129);
        return nullptr;
    }

    // The list stays unchanged across the fork, so the child's copy is whole. Both processes then
    // unlock their own copy. The caller's end is not in the list yet; it is close-on-exec, so
    // execv closes it in the child.
    PopenListLock();
    pid_t pid = fork();
    entry->pid = pid;
    PopenListUnlock();
    if (pid == 0) {
        ChildMain(szPath, mode, childEnd, rgszArgv);
    }

    // The caller keeps no copy of the child's end, so end of file is seen once the child, or for
    // "w" the stream, closes it.
    close(childEnd);
    if (pid < 0) {
        VLIBCErrSet(VLIBC_ERR_FORK, kSrc, 202);
        close(callerEnd);
        free(entry);
        return nullptr;
    }
    // Without "e" the caller's end loses close-on-exec; with "e" it keeps it.
    if (!mode.keepCloseOnExec && fcntl(callerEnd, F_SETFD, 0) != 0) {
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", kSrc, 208);
    }
    FILE *fp = fdopen(callerEnd, mode.read ? "r" : "w");
    if (fp == nullptr) {
        close(callerEnd);
        free(entry);
        // Nothing else refers to that child: it is reaped here, once its end
        // of the pipe has gone.
        int status;
        ProcWaitChild(pid, &status);
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 213);
        return nullptr;
    }
    entry->fp = fp;
    PopenListLock();
    entry->next = gPopenList;
    gPopenList = entry;
    PopenListUnlock();
    return fp;
}

// The arguments before the first NULL follow argv[0] = szPath; the vector is freed on return,
// after the child has its own copy.
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...) {
    if (szPath == nullptr || szMode == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 238);
        return nullptr;
    }
    va_list ap;
    va_start(ap, szMode);
    ProcArgv argv = ProcBuildArgv(szPath, ap);
    va_end(ap);
    if (!argv) {
        return nullptr;
    }
    return VLIBCProcPopenV(szPath, szMode, argv.get());
}

// Returns the raw wait status (WIFEXITED and WEXITSTATUS decode it), 0 when the child was reaped
// elsewhere, or -1 for a stream not in the list.
int VLIBCProcPclose(FILE *fp) {
    if (fp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 279);
        return -1;
    }
    // Before the stream is closed: closing it is what often ends the child.
    ProcChildWaitGuard guard;
    bool found = false;
    pid_t pid = -1;
    PopenListLock();
    for (PopenEntry **pp = &gPopenList; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->fp == fp) {
            PopenEntry *entry = *pp;
            fclose(fp);
            *pp = entry->next;
            pid = entry->pid;
            free(entry);
            found = true;
            break;
        }
    }
    PopenListUnlock();
    if (!found) {
        VLIBCErrSet(VLIBC_ERR_NOT_LIBRARY_STREAM, kSrc, 296);
        return -1;
    }
    int status = 0;
    // The wait comes after the lock is released, so other threads' popen and pclose calls do not
    // wait on this child.
    if (ProcWaitChild(pid, &status) < 0) {
        if (errno == ECHILD) {
            return 0;
        }
        VLIBCErrSet(VLIBC_ERR_NOT_LIBRARY_STREAM, kSrc, 305);
        return -1;
    }
    return status;
}
