// The per-thread error record and the log-line append.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "platform.h"
#include "test_support.h"

namespace {

// The main thread sets a record before the other thread starts; the other thread must still see a
// blank one, and what it sets must not reach the main thread.
TEST(ErrRecord, StartsEmptyInEveryThreadAndStaysPerThread) {
    VLIBCErrSet(0x0d00, "main_thread", 7);
    ErrRecord seen{-1, "", -1};
    std::thread t([&] {
        seen = LastErr();
        VLIBCErrSet(0x0200, "other_thread", 9);
    });
    t.join();
    EXPECT_EQ(seen, (ErrRecord{0, "(null)", 0}));
    EXPECT_EQ(VLIBCErrGetFile(), std::string("main_thread"));
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "main_thread", 7}));
}

TEST(ErrRecord, LaterFailureOverwritesAndSuccessLeavesIt) {
    VLIBCErrSet(0x0d00, "first", 7);
    VLIBCErrSet(0x0200, "second", 9);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "second", 9}));

    TestDir dir;
    std::string f = dir.Write("kv", "a=1\n");
    char v[8];
    // A successful read returns the value's length plus one ("1" gives 2) and leaves the earlier
    // record in place.
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "a", v, sizeof(v), 0), 2);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "second", 9}));
}

TEST(ErrorLogSet, AppendsTheTextAndANewline) {
    TestDir dir;
    std::string f = dir / "log";
    // Each call appends exactly one newline, even when the text already ends in one or is empty,
    // so a blank line follows.
    EXPECT_EQ(VLIBCErrorLogSet(f.c_str(), "abc"), 0);
    EXPECT_EQ(dir.Read("log"), "abc\n");
    EXPECT_EQ(VLIBCErrorLogSet(f.c_str(), "abc\n"), 0);
    EXPECT_EQ(dir.Read("log"), "abc\nabc\n\n");
    EXPECT_EQ(VLIBCErrorLogSet(f.c_str(), ""), 0);
    EXPECT_EQ(dir.Read("log"), "abc\nabc\n\n\n");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // A created log gets 0666 less the umask; the expected 0644 holds when the test runs with
    // umask 022.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~0022u);
}

TEST(ErrorLogSet, Failures) {
    TestDir dir;
    // Cleared before each call, so the record checked afterwards comes from that call alone.
    ResetErr();
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "error_log_set", 12}));
    ResetErr();
    EXPECT_EQ(VLIBCErrorLogSet("/x", nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "error_log_set", 12}));
    ResetErr();
    // A directory as the target fails with a code of its own, apart from the null arguments.
    EXPECT_EQ(VLIBCErrorLogSet(dir.Path().c_str(), "x"), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "error_log_set", 17}));
}

TEST(ErrorLogSet, LineThatNeverReachesTheFileIsAFailure) {
    // /dev/full accepts the buffered write and refuses the flush.
    ResetErr();
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "lost"), -1);
    // The refused flush makes the call fail, with a code apart from the open failure.
    EXPECT_EQ(LastErr(), (ErrRecord{0x0b00, "error_log_set", 31}));
}

TEST(ErrorLogSet, PipeThatCannotSyncIsNoFailure) {
    TestDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the read end first and non-blocking lets the library's open for writing go ahead
    // without waiting for a reader.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    // Syncing a FIFO cannot succeed, yet the call returns 0 once the line is written.
    EXPECT_EQ(VLIBCErrorLogSet(fifo.c_str(), "via pipe"), 0);
    char buf[32] = {};
    // Nine bytes: the eight of the text plus the appended newline.
    EXPECT_EQ(read(rd, buf, sizeof(buf) - 1), 9);
    EXPECT_STREQ(buf, "via pipe\n");
    close(rd);
}

}  // namespace
