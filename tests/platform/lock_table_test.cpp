// The per-thread lock-file table: creation, closing, fork and thread end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// F_GETFD fails with -1 only when the descriptor is not open, so this tells whether a stream's
// descriptor survived a close.
bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// What a table holds: "<fp open?>/<holdCount>/<mode>" per entry, "." for a
// closed entry with both counts 0.
std::string State(const LockEntry *table) {
    std::string s;
    for (int i = 0; i < VLIBC_LOCK_TABLE_ENTRIES; i++) {
        const LockEntry &e = table[i];
        if (e.fp == nullptr && e.holdCount == 0 && e.mode == 0) {
            s += ".";
        } else {
            // A non-empty entry ends in a space and "." does not, so a separator printed after
            // State doubles it, as in "o/7/0  000 1".
            s += std::string(e.fp ? "o" : "-") + "/" + std::to_string(e.holdCount) + "/" +
                 std::to_string(e.mode) + " ";
        }
    }
    return s;
}

// An entry as a holder of the lock would leave it.
void Hold(LockEntry &e, const char *path, int holdCount, int mode) {
    // The path must exist, which SetUp makes sure of for the three lock files; a failed open would
    // show as "-" in State.
    e.fp = fopen(path, "r");
    e.holdCount = holdCount;
    e.mode = mode;
}

class LockTable : public testing::Test {
  protected:
    void SetUp() override {
        // Only these three files exist in the sandbox, so the first test's access() check lists
        // exactly entries 0, 1 and 27.
        for (const char *name : {"lock_kestinfo", "lock_pw", "lock_sftp_currlog"}) {
            sb.Write(std::string("/run/kestsdk/lock/") + name, "");
        }
    }
    Sandbox sb;
};

TEST_F(LockTable, FirstUseCreatesTheAppliancesTable) {
    SandboxResult r = sb.RunFn([] {
        std::string out;
        // A thread of its own: the table is created by the first call there.
        std::thread t([&] {
            // Nothing is open on this fresh thread, so both CloseAll calls return 0, and a second
            // Get must hand back the same pointer.
            int first = VLIBCLockTableCloseAll();
            LockEntry *table = VLIBCFileLockTableGet();
            int second = VLIBCLockTableCloseAll();
            out += std::to_string(first) + " " + std::to_string(second) + " " +
                   (table == VLIBCFileLockTableGet() ? "same" : "other") + "\n" + State(table) +
                   "\n";
            // Collecting the bits in a set turns any two entries sharing a bit into a size below
            // the entry count.
            std::set<uint32_t> bits;
            for (int i = 0; i < VLIBC_LOCK_TABLE_FILES; i++) {
                bits.insert(table[i].bit);
                if (access(table[i].szPath, F_OK) == 0) {
                    out += std::to_string(i) + ":" + table[i].szPath + " " +
                           std::to_string(table[i].bit) + "\n";
                }
            }
            uint32_t all = 0;
            for (uint32_t b : bits) {
                all |= b;
            }
            // Index VLIBC_LOCK_TABLE_FILES is the terminating entry, with an empty path and bit 0;
            // entry 26 has a path but no file in the sandbox.
            out += std::to_string(bits.size()) + " " + std::to_string(all) + " [" +
                   table[VLIBC_LOCK_TABLE_FILES].szPath + "] " +
                   std::to_string(table[VLIBC_LOCK_TABLE_FILES].bit) + " " + table[26].szPath +
                   " " + std::to_string(table[26].bit) + "\n";
        });
        t.join();
        fputs(out.c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 same\n" + std::string(VLIBC_LOCK_TABLE_ENTRIES, '.') +
                         "\n"
                         "0:/run/kestsdk/lock/lock_kestinfo 2048\n"
                         "1:/run/kestsdk/lock/lock_pw 16\n"
                         "27:/run/kestsdk/lock/lock_sftp_currlog 2147483648\n"
                         // 28 single bits from 0x10 up: every bit but the lowest four
                         "28 4294967280 [] 0 /run/kestsdk/lock/lock_sshd_refernce 1073741824\n")
        << r.Describe();
}

TEST_F(LockTable, CloseAllClosesEveryFileAndKeepsTheModes) {
    SandboxResult r = sb.RunFn([] {
        LockEntry *table = VLIBCFileLockTableGet();
        // Entry 0 comes back as "-/0/1": CloseAll drops the stream and zeroes the hold count but
        // keeps the mode, and entry 27's count of 1 is likewise zeroed, leaving ".".
        Hold(table[0], table[0].szPath, 2, 1);
        // A close that fails (its buffered byte cannot be written) gives -1,
        // and the entries after it are closed all the same.
        table[1].fp = fopen("/dev/full", "w");
        // The byte waits in the stream's buffer, so only the flush inside fclose meets /dev/full's
        // ENOSPC.
        fputc('x', table[1].fp);
        Hold(table[27], table[27].szPath, 1, 0);
        // Descriptors are taken now because the streams are gone after CloseAll; all three must
        // then read closed, "000".
        int fds[] = {fileno(table[0].fp), fileno(table[1].fp), fileno(table[27].fp)};
        // Never visited: the terminating entry.
        Hold(table[VLIBC_LOCK_TABLE_FILES], "/run/kestsdk/lock/lock_pw", 7, 0);
        FILE *beyond = table[VLIBC_LOCK_TABLE_FILES].fp;
        int rc = VLIBCLockTableCloseAll();
        printf("%d %s %d%d%d %d\n", rc, State(table).c_str(), FdOpen(fds[0]), FdOpen(fds[1]),
               FdOpen(fds[2]), FdOpen(fileno(beyond)));
        // The terminating entry is emptied before its stream is closed by hand, so the second
        // CloseAll finds nothing open and returns 0.
        table[VLIBC_LOCK_TABLE_FILES] = {nullptr, "", 0, 0, 0};
        fclose(beyond);
        printf("%d\n", VLIBCLockTableCloseAll());
        return 0;
    });
    EXPECT_EQ(r.out,
              "-1 -/0/1 " + std::string(VLIBC_LOCK_TABLE_FILES - 1, '.') + "o/7/0  000 1\n0\n")
        << r.Describe();
}

TEST_F(LockTable, ForkedChildInheritsTheTableClosed) {
    SandboxResult r = sb.RunFn([] {
        LockEntry *table = VLIBCFileLockTableGet();
        Hold(table[0], table[0].szPath, 3, 2);
        Hold(table[27], table[27].szPath, 0, 1);
        int fd0 = fileno(table[0].fp);
        int fd27 = fileno(table[27].fp);
        // In the forked child the table sits at the same address but every entry is blank, modes
        // included, and both descriptors are closed, while the parent keeps its entries and
        // descriptors; the trailing "." in the parent's line is the terminating entry.
        std::string child = InChild([&] {
            return std::string(VLIBCFileLockTableGet() == table ? "same " : "other ") +
                   State(table) + " " + std::to_string(FdOpen(fd0)) + std::to_string(FdOpen(fd27));
        });
        printf("child %s\nparent %s %d%d\n", child.c_str(), State(table).c_str(), FdOpen(fd0),
               FdOpen(fd27));
        return 0;
    });
    EXPECT_EQ(r.out, "child same " + std::string(VLIBC_LOCK_TABLE_ENTRIES, '.') +
                         " 00\nparent o/3/2 " + std::string(VLIBC_LOCK_TABLE_FILES - 2, '.') +
                         "o/0/1 . 11\n")
        << r.Describe();
}

TEST_F(LockTable, EndingThreadClosesItsFilesAndFreesTheTable) {
    SandboxResult r = sb.RunFn([] {
        int fd = -1;
        // The main thread's table is fetched first so the new thread's table can be compared with
        // it; the thread sets only a stream in entry 5, no counts.
        LockEntry *mainTable = VLIBCFileLockTableGet();
        std::thread t([&] {
            LockEntry *table = VLIBCFileLockTableGet();
            table[5].fp = fopen("/run/kestsdk/lock/lock_pw", "r");
            fd = fileno(table[5].fp);
            printf("%s ", table == mainTable ? "shared" : "own");
        });
        t.join();
        // Checked after join: the thread's end must already have closed entry 5's stream.
        printf("%d\n", FdOpen(fd));
        return 0;
    });
    // The sanitizer build also reports the table if it leaked.
    EXPECT_EQ(r.out, "own 0\n") << r.Describe();
}

}  // namespace
