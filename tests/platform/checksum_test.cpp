// Checksum files: the sample rule, the verifier over every file type, the
// bad files, the summary totals and the scratch file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <cinttypes>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "syscall_seam.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------- sample rule

struct Sample {
    // rc is what KESTChecksumFileSample returns, and the three longs are its out-parameters. The
    // defaulted equality lets each test check all four at once.
    int rc;
    long mark, sum, size;
    bool operator==(const Sample &) const = default;
};

// Lets gtest print a failing Sample as its four named fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Sample &s) {
    return os << "rc=" << s.rc << " mark=" << s.mark << " sum=" << s.sum << " size=" << s.size;
}

// Sum and size start at -7 so a test can see whether the call wrote them. Mark goes in as the
// input and comes back as whatever the call leaves there.
Sample SampleOf(const std::string &path, long mark) {
    Sample s = {0, mark, -7, -7};
    s.rc = KESTChecksumFileSample(path.c_str(), &s.mark, &s.sum, &s.size);
    return s;
}

class SampleRule : public testing::Test {
  protected:
    // Builds regular files of 10, 2, 0 and 5000 bytes, a link, a FIFO and block and character
    // device nodes. The link is made before its target exists, which symlink allows.
    SampleRule() {
        dir.Write("ten", "0123456789");
        dir.Write("two", "ab");
        dir.Write("empty", "");
        dir.Write("big", SandboxBytes(5000, 1));
        EXPECT_EQ(symlink("fifo", (dir / "link").c_str()), 0);
        EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        EXPECT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        EXPECT_EQ(mknod((dir / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    TestDir dir;
};

// Offsets come from the mark minus the file's size: mark 17 on the ten-byte file gives offset 7.
TEST_F(SampleRule, OffsetFromTheMarkAndTheClamp) {
    // Offset 7 leaves three bytes: it steps back by four, to 3.
    EXPECT_EQ(SampleOf(dir / "ten", 17), (Sample{0, 3, '3' + '4' + '5' + '6', 10}));
    // Mark 16 gives offset 6, which leaves exactly four bytes, so there is no step back and the
    // sum is '6' through '9'.
    EXPECT_EQ(SampleOf(dir / "ten", 16), (Sample{0, 6, '6' + '7' + '8' + '9', 10}));
    // A mark equal to the size gives offset 0, the first four bytes.
    EXPECT_EQ(SampleOf(dir / "ten", 10), (Sample{0, 0, '0' + '1' + '2' + '3', 10}));
    // Fewer than four bytes: all of them, from offset 0.
    EXPECT_EQ(SampleOf(dir / "two", 3), (Sample{0, 0, 'a' + 'b', 2}));
    // Mark -1 gives the same result as mark 3 here, since a file under four bytes has only offset
    // 0.
    EXPECT_EQ(SampleOf(dir / "two", -1), (Sample{0, 0, 'a' + 'b', 2}));
    // A mark below the size: a negative offset; nothing is written.
    EXPECT_EQ(SampleOf(dir / "ten", 9), (Sample{0x3200, 9, -7, -7}));
    // A missing file returns its own nonzero code. As with the negative offset, the mark stays as
    // passed and sum and size stay -7.
    EXPECT_EQ(SampleOf(dir / "nosuch", 0), (Sample{0x2700, 0, -7, -7}));
}

// The mark is ignored for these types. For a negative mark, zero and one far past the size, each
// type yields its own fixed mark and sum with size 0.
TEST_F(SampleRule, FilesThatAreNotRead) {
    for (long mark : {-5L, 0L, 999L}) {
        EXPECT_EQ(SampleOf(dir / "blk", mark), (Sample{0, 117, 2552, 0}));
        EXPECT_EQ(SampleOf(dir / "chr", mark), (Sample{0, 130, 1814, 0}));
        EXPECT_EQ(SampleOf(dir / "fifo", mark), (Sample{0, 51, 1824, 0}));
        EXPECT_EQ(SampleOf(dir / "empty", mark), (Sample{0, 0, 2767, 0}));
    }
    // A link is its own size ("fifo": 4) and sums to its offset; its target
    // (a FIFO nobody writes) is never opened.
    EXPECT_EQ(SampleOf(dir / "link", 10), (Sample{0, 6, 6, 4}));
    // Mark 3 is below the link's size of 4, a negative offset, and gives the same code as mark 9
    // on the ten-byte file.
    EXPECT_EQ(SampleOf(dir / "link", 3), (Sample{0x3200, 3, -7, -7}));
}

TEST_F(SampleRule, WritersRandomOffsetIsReproducedByItsMark) {
    std::string big = dir.Read("big");
    for (int i = 0; i < 50; i++) {
        // Mark -1 asks for a random offset, and the returned mark is that offset.
        Sample w = SampleOf(dir / "big", -1);
        ASSERT_EQ(w.rc, 0);
        ASSERT_GE(w.mark, 0);
        // 4996 is the last offset of the 5000-byte file that still has four bytes after it.
        ASSERT_LE(w.mark, 4996);
        long sum = 0;
        for (long k = w.mark; k < w.mark + 4; k++) {
            sum += static_cast<unsigned char>(big[static_cast<size_t>(k)]);
        }
        EXPECT_EQ(w.sum, sum);
        // Feeding back offset plus size, as a writer stores it, must reproduce the identical
        // sample, since mark minus size recovers the same offset.
        EXPECT_EQ(SampleOf(dir / "big", w.mark + w.size), w);
    }
}

// ---------------------------------------------------------------- verifier

constexpr const char kDir[] = "/tmp/boot";
const std::string kLongName(245, 'n');  // "/tmp/boot/" and it: 255 bytes

// What the writers put into a checksum file, computed inside the sandbox.
struct Lines {
    // Maps a file name to its full data line, newline included. operator[] uses at(), so a name
    // that was never written throws instead of yielding an empty line.
    std::map<std::string, std::string> of;
    std::string operator[](const std::string &name) const { return of.at(name); }
};

// Returns the n-th blank-separated token, counting from 0, by skipping blanks and cutting at the
// next blank or newline n+1 times. For example, Field("12 34 name 5 6\n", 2) is "name".
std::string Field(const std::string &line, int n) {
    size_t pos = 0;
    std::string tok;
    for (int i = 0; i <= n; i++) {
        pos = line.find_first_not_of(" \t", pos);
        size_t end = line.find_first_of(" \t\n", pos);
        tok = line.substr(pos, end - pos);
        pos = end;
    }
    return tok;
}

// Rebuilds a line from its first five fields, with field n swapped for value, single-spaced and
// ending in a newline. Any sixth field is dropped. For example, Replace("1 2 a 3 4\n", 1, "0123")
// gives "1 0123 a 3 4\n".
std::string Replace(const std::string &line, int n, const std::string &value) {
    std::string out;
    for (int i = 0; i < 5; i++) {
        out += (i ? " " : "") + (i == n ? value : Field(line, i));
    }
    return out + "\n";
}

// The data line of a file as a writer makes it: the checksum program's line
// (or its stand-in for links and devices), then mark and sum of a sample at
// a random offset.
std::string WriterLine(const std::string &name) {
    std::string path = std::string(kDir) + "/" + name;
    struct stat st;
    // lstat describes a link itself rather than its target, so a link's size is the length of its
    // target text.
    if (lstat(path.c_str(), &st) != 0) {
        return "<missing " + name + ">";
    }
    std::string head;
    if (S_ISREG(st.st_mode)) {
        // The checksum program gets the bare name, so it runs from the boot directory and its line
        // ends in that name.
        if (chdir(kDir) != 0) {
            return "<chdir>";
        }
        FILE *fp = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), nullptr);
        char buf[512];
        // Keeps only the last line read. That line still carries its newline, which pop_back then
        // removes.
        while (fp != nullptr && VLIBCProcFgets(buf, sizeof(buf), fp) != nullptr) {
            head = buf;
        }
        VLIBCProcPclose(fp);
        head.pop_back();
    } else {
        // Other types get a checksum of 0 and a size of 0, except a link, which gets its own
        // length. For example, the link to "fifo" gets "0 4 link".
        head = "0 " + std::to_string(S_ISLNK(st.st_mode) ? st.st_size : 0) + " " + name;
    }
    // Mark -1 asks for a random offset. The line stores mark plus size, the same form the
    // random-offset test feeds back.
    long mark = -1, sum = 0, size = 0;
    KESTChecksumFileSample(path.c_str(), &mark, &sum, &size);
    return head + " " + std::to_string(mark + size) + " " + std::to_string(sum) + "\n";
}

// "#Kestcksum" and the totals of size, mark and sum of the data lines.
std::string Summary(const std::string &text, int64_t adjustSize = 0) {
    // adjustSize is added to the size total, so a test can build a summary that is off by exactly
    // that much. Totals come from fields 1, 3 and 4 of each newline-terminated line, and text
    // after the last newline is not counted.
    int64_t size = adjustSize, mark = 0, sum = 0;
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
        std::string line = text.substr(pos, nl - pos + 1);
        size += std::stoll(Field(line, 1));
        mark += std::stoll(Field(line, 3));
        sum += std::stoll(Field(line, 4));
        pos = nl + 1;
    }
    char buf[128];
    snprintf(buf, sizeof(buf), "#Kestcksum %" PRId64 " %" PRId64 " %" PRId64 "\n", size, mark, sum);
    return buf;
}

// Order of the data lines in AllLines. The long name is kept apart under "long" because only one
// case uses it.
const char *const kFiles[] = {"zImage", "rd.gz", "empty", "f123", "ten",
                              "link",   "fifo",  "blk",   "chr"};

std::string AllLines(const Lines &l) {
    std::string s;
    for (const char *f : kFiles) {
        s += l[f];
    }
    return s;
}

class Verifier : public testing::Test {
  protected:
    Verifier() {
        // The long name sits in the same boot directory, so its joined path reaches 255 bytes. The
        // FIFO and device nodes are made directly through sb.Path.
        sb.Write("/tmp/boot/zImage", SandboxBytes(5000, 2));
        sb.Write("/tmp/boot/rd.gz", "ab");
        sb.Write("/tmp/boot/empty", "");
        sb.Write("/tmp/boot/f123", SandboxBytes(123, 3));
        sb.Write("/tmp/boot/ten", "0123456789");
        sb.Write("/tmp/boot/" + kLongName, "long");
        sb.Symlink("fifo", "/tmp/boot/link");
        EXPECT_EQ(mkfifo(sb.Path("/tmp/boot/fifo").c_str(), 0644), 0);
        EXPECT_EQ(mknod(sb.Path("/tmp/boot/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        EXPECT_EQ(mknod(sb.Path("/tmp/boot/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }

    // Called inside the sandboxed run, so each line's checksum and random offset come from the
    // same file tree the verifier then reads.
    static Lines Written() {
        Lines l;
        for (const char *f : kFiles) {
            l.of[f] = WriterLine(f);
        }
        l.of["long"] = WriterLine(kLongName);
        return l;
    }

    Sandbox sb;
};

struct VerifyCase {
    const char *name;
    std::function<std::string(const Lines &)> text;  // the checksum file
    // Passed to ChecksumVerifyEx as its second argument. A missing summary fails only when it is
    // nonzero.
    int blRequireSummary;
    // The expected return of ChecksumVerifyEx, compared as a decimal in the printed output.
    int code;
};

// 2^64 + 5 as marks of at most 15 digits: a total that wraps around to 5.
std::string WrappingFifoLines() {
    std::string s;
    // 18446 × 999999999999999 is 18445999999999981554. Adding 744073709570067 gives
    // 18446744073709551621, which is 2^64 + 5.
    for (int i = 0; i < 18446; i++) {
        s += "0 0 fifo 999999999999999 1824\n";
    }
    return s + "0 0 fifo 744073709570067 1824\n";
}

const VerifyCase kVerifyCases[] = {
    {"EveryFileType", AllLines, 0, 0},
    {"EveryFileTypeWithSummary", [](const Lines &l) { return AllLines(l) + Summary(AllLines(l)); },
     1, 0},
    {"SummaryRequiredButMissing", AllLines, 1, 0x3800},
    {"SummaryMismatch", [](const Lines &l) { return AllLines(l) + Summary(AllLines(l), 1); }, 0,
     0x3800},
    {"SummaryWithBlanksAndTrailingText",
     [](const Lines &l) {
         // Drops the summary's '#' and newline, then writes it back after "# \t" with a trailing
         // word. A summary with blanks after the '#' and text at its end is still accepted.
         std::string s = Summary(l["zImage"]);
         return l["zImage"] + "# \t" + s.substr(1, s.size() - 2) + " more\n";
     },
     1, 0},
    {"LinesAfterSummaryNeverRead",
     [](const Lines &l) { return l["zImage"] + Summary(l["zImage"]) + "\n\nbad\n"; }, 1, 0},
    {"SummaryWordLonger",
     [](const Lines &l) { return l["ten"] + "#Kestcksum1 10 " + Field(l["ten"], 3) + " 210\n"; }, 0,
     0x3800},
    {"SummaryNumberMissing",
     [](const Lines &l) { return l["fifo"] + "#Kestcksum 0 " + Field(l["fifo"], 3) + "\n"; }, 0,
     0x3800},
    {"SummaryOnly", [](const Lines &) { return std::string("#Kestcksum 0 0 0\n"); }, 0, 0x3800},
    {"EmptyFile", [](const Lines &) { return std::string(); }, 0, 0x3800},
    {"EmptyLineAfterData", [](const Lines &l) { return l["zImage"] + "\n"; }, 0, 0x3800},
    {"BlankLine", [](const Lines &l) { return l["zImage"] + " \t\n"; }, 0, 0x3800},
    {"CommentLine", [](const Lines &l) { return "# boot images\n" + l["zImage"]; }, 0, 0x3800},
    {"LastLineWithoutNewline",
     [](const Lines &l) { return l["fifo"].substr(0, l["fifo"].size() - 1); }, 0, 0},
    {"FourFields", [](const Lines &) { return std::string("0 0 fifo 51\n"); }, 0, 0x3800},
    {"SixthFieldIgnored",
     [](const Lines &l) { return l["rd.gz"].substr(0, l["rd.gz"].size() - 1) + " extra\n"; }, 0, 0},
    {"LeadingBlanks", [](const Lines &l) { return " \t " + l["zImage"]; }, 0, 0},
    {"MissingFile", [](const Lines &) { return std::string("0 0 nosuch 51 1824\n"); }, 0, 0x2700},
    {"SizeTextDiffers", [](const Lines &l) { return Replace(l["f123"], 1, "0123"); }, 0, 0x3800},
    {"SizeDiffers", [](const Lines &l) { return Replace(l["f123"], 1, "124"); }, 0, 0x3800},
    {"SumDiffers",
     [](const Lines &l) {
         // Adds one to the sum field.
         return Replace(l["zImage"], 4, std::to_string(std::stol(Field(l["zImage"], 4)) + 1));
     },
     0, 0x3800},
    {"CrcDiffers",
     [](const Lines &l) {
         // Flips the lowest bit of the checksum field.
         return Replace(l["zImage"], 0, std::to_string(std::stoul(Field(l["zImage"], 0)) ^ 1));
     },
     0, 0x3800},
    {"FifoAnyMark", [](const Lines &) { return std::string("0 0 fifo whatever 1824\n"); }, 0, 0},
    {"FifoWrongSum", [](const Lines &) { return std::string("0 0 fifo 51 1825\n"); }, 0, 0x3800},
    {"FifoWrongCrc", [](const Lines &) { return std::string("1 0 fifo 51 1824\n"); }, 0, 0x3800},
    {"DevicesAnyMark",
     [](const Lines &) { return std::string("0 0 blk -3 2552\n0 0 chr 7 1814\n"); }, 0, 0},
    {"EmptyFileAnyMark", [](const Lines &l) { return Replace(l["empty"], 3, "x"); }, 0, 0},
    {"LinkSumIsMarkLessSize", [](const Lines &) { return std::string("0 4 link 10 6\n"); }, 0, 0},
    {"LinkWrongSum", [](const Lines &) { return std::string("0 4 link 10 7\n"); }, 0, 0x3800},
    {"GrownFile",
     [](const Lines &l) {
         std::string line = Replace(l["f123"], 3, "123");  // offset 0
         // The line keeps mark 123, but the file grows to 124 bytes. Mark minus size is then -1,
         // which gives the same code as a mark below the size in the sample rule.
         int fd = open("/tmp/boot/f123", O_WRONLY | O_APPEND);
         (void)!write(fd, "x", 1);
         close(fd);
         return line;
     },
     0, 0x3200},
    {"ShrunkFile",
     [](const Lines &l) {
         // Mark 9996 minus size 5000 gives offset 4996. Truncating to 1000 bytes puts that offset
         // past the end.
         std::string line = Replace(l["zImage"], 3, "9996");  // offset 4996
         (void)!truncate("/tmp/boot/zImage", 1000);
         return line;
     },
     0, 0x0a00},
    {"LineLongerThanTheBuffer",
     [](const Lines &l) {
         // Adds a blank and 600 characters before the newline of an otherwise valid line.
         return l["fifo"].substr(0, l["fifo"].size() - 1) + " " + std::string(600, 'x') + "\n";
     },
     0, 0x3800},
    {"TokenCutAtItsLimit",
     [](const Lines &) { return std::string("0000000000000000 0 fifo 51 1824\n"); }, 0, 0x2700},
    {"LongestNameThatFits", [](const Lines &l) { return l["long"]; }, 0, 0},
    // The joined path would be cut to the path of the file above.
    {"PathTooLong", [](const Lines &l) { return Replace(l["long"], 2, kLongName + "xxxxx"); }, 0,
     0x3800},
    {"TotalsThatWrapAroundMatchNothing",
     [](const Lines &) {
         // 18447 FIFO lines with sum 1824 each give the sum total, and 5 is the wrapped mark
         // total. The expected code shows that such a summary is not accepted.
         std::string s = WrappingFifoLines();
         return s + "#Kestcksum 0 5 " + std::to_string(18447 * 1824) + "\n";
     },
     0, 0x3800},
    {"TotalsThatOverflowWithoutSummary", [](const Lines &) { return WrappingFifoLines(); }, 0, 0},
    // A socket goes to the checksum program, which cannot open it.
    {"ChecksumProgramFails",
     [](const Lines &) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         // Binding creates /tmp/boot/sock, the file the returned line names.
         snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/boot/sock");
         (void)!bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
         return std::string("4294967295 0 sock 0 2767\n");
     },
     0, 0x8100},
};

// Runs every case in one sandboxed process, each rewriting checksum.kest and printing its name and
// return code. The parent compares the whole output with the table, so one failure shows every
// case's code.
TEST_F(Verifier, ChecksumFiles) {
    SandboxResult r = sb.RunFn([] {
        Lines l = Written();
        for (const VerifyCase &c : kVerifyCases) {
            std::string text = c.text(l);
            SandboxWriteFile("/tmp/boot/checksum.kest", text);
            printf("%s %d\n", c.name, ChecksumVerifyEx(kDir, c.blRequireSummary));
            // The texts of small cases that need no summary go to stderr, which the comparison
            // below prints on a mismatch.
            if (!c.blRequireSummary && text.size() < 4096) {
                fprintf(stderr, "%s:\n%s", c.name, text.c_str());
            }
        }
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    std::string want;
    for (const VerifyCase &c : kVerifyCases) {
        want += std::string(c.name) + " " + std::to_string(c.code) + "\n";
    }
    EXPECT_EQ(r.out, want) << r.err;
    // No case may write to the syslog.
    EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
}

TEST_F(Verifier, EntryPointsAndMissingChecksumFile) {
    SandboxResult r = sb.RunFn([] {
        // The first three results are for a null directory, an empty one and the boot directory
        // before checksum.kest exists.
        printf("%d %d %d\n", KESTChecksumVerify(nullptr), KESTChecksumVerify(""),
               KESTChecksumVerify(kDir));
        SandboxWriteFile("/tmp/boot/checksum.kest", WriterLine("ten"));
        // The directory with a trailing slash must give the same result as without it.
        printf("%d %d\n", KESTChecksumVerify(kDir), KESTChecksumVerify("/tmp/boot/"));
        // "/tmp/" and 240 characters make a 245-byte directory name.
        std::string longDir = "/tmp/" + std::string(240, 'd');
        printf("%d\n", KESTChecksumVerify(longDir.c_str()));
        return 0;
    });
    EXPECT_EQ(r.out, "12544 12544 2304\n0 0\n14336\n") << r.Describe();
}

// The stream layer: a read error after a passing line.
struct FailingStream {
    // first is served on the first read call, and served records that it has been.
    std::string first;
    bool served = false;
};

// The first line, then a failure (or the end of the file).
template <bool kFail>
ssize_t ReadOnce(void *cookie, char *buf, size_t size) {
    // Every read after the first sets errno to EIO, then returns -1 when kFail is set and 0, end
    // of file, otherwise.
    auto *s = static_cast<FailingStream *>(cookie);
    if (s->served) {
        errno = EIO;
        return kFail ? -1 : 0;
    }
    s->served = true;
    // Copies at most size bytes. Since served is already set, the rest of a longer first line is
    // never served.
    size_t n = std::min(size, s->first.size());
    memcpy(buf, s->first.data(), n);
    return static_cast<ssize_t>(n);
}

TEST_F(Verifier, ReadErrorAfterAPassingLineFails) {
    SandboxResult r = sb.RunFn([] {
        // The same passing line is followed by end of file, giving 0, or by a read error, giving
        // 14336.
        std::string line = WriterLine("zImage");
        for (bool fail : {false, true}) {
            FailingStream s{line, false};
            cookie_io_functions_t io = {};
            io.read = fail ? ReadOnce<true> : ReadOnce<false>;
            FILE *fp = fopencookie(&s, "r", io);
            printf("%d ", ChecksumVerifyStream(fp, kDir, 0));
            fclose(fp);
        }
        return 0;
    });
    EXPECT_EQ(r.out, "0 14336 ") << r.Describe();
}

// ---------------------------------------------------------------- scratch file

std::string Status(Sandbox &sb, const std::string &inside) {
    // Describes the path without following links: "file" or "other", the permission bits in octal
    // and the owner's uid, for example "file 600 0".
    struct stat st;
    if (lstat(sb.Path(inside).c_str(), &st) != 0) {
        return "missing";
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%s %o %u", S_ISREG(st.st_mode) ? "file" : "other",
             st.st_mode & 07777, st.st_uid);
    return buf;
}

TEST_F(Verifier, ScratchFileIsRootsAloneAndNeverALinksTarget) {
    sb.Write("/etc/victim", "keep\n", 0644);
    // Each plant prepares /tmp/cksum.tmp before a run, and code is the verifier's expected return.
    struct Plant {
        const char *name;
        std::function<void()> plant;
        int code;
    } const plants[] = {
        {"nothing", [] {}, 0},
        {"link", [&] { sb.Symlink("/etc/victim", "/tmp/cksum.tmp"); }, 0},
        {"dangling link", [&] { sb.Symlink("/tmp/made-by-root", "/tmp/cksum.tmp"); }, 0},
        {"other user's file",
         [&] {
             sb.Write("/tmp/cksum.tmp", "1 2 x\n", 0666);
             EXPECT_EQ(chown(sb.Path("/tmp/cksum.tmp").c_str(), 1024, 100), 0);
         },
         0},
        {"directory", [&] { sb.Mkdir("/tmp/cksum.tmp/d"); }, 0x8100},
        // Moved aside whole: another user cannot stop every check.
        {"other user's directory",
         [&] {
             sb.Mkdir("/tmp/cksum.tmp", 0777);
             sb.Write("/tmp/cksum.tmp/mine", "kept\n");
             EXPECT_EQ(chown(sb.Path("/tmp/cksum.tmp").c_str(), 1024, 100), 0);
         },
         0},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        // Removed first, so each plant starts with no scratch file left by the previous run.
        sb.Remove("/tmp/cksum.tmp");
        p.plant();
        SandboxResult r = sb.RunFn([] {
            // umask 0 means the mode 600 checked later is the one the verifier sets, not one
            // narrowed by the umask.
            umask(0);
            std::string text = WriterLine("zImage") + WriterLine("chr");
            SandboxWriteFile("/tmp/boot/checksum.kest", text);
            // The code is shifted right by 8 to fit an exit status, and the expected code is
            // shifted the same way before comparing.
            return KESTChecksumVerify(kDir) >> 8;
        });
        EXPECT_EQ(r.ExitCode(), p.code >> 8) << r.Describe();
        // Neither link's target may be written or created by any plant's run.
        EXPECT_EQ(sb.Read("/etc/victim"), "keep\n");
        EXPECT_FALSE(sb.Exists("/tmp/made-by-root"));
        if (p.code == 0) {
            EXPECT_EQ(Status(sb, "/tmp/cksum.tmp"), "file 600 0");
            EXPECT_EQ(sb.Read("/tmp/cksum.tmp"), "0 0\n");  // the last line's, left in place
        }
    }
    // Entries that VLIBCFileTakenFolderIs reports with 1 are searched for the other user's file.
    // The concatenation shows exactly one copy survives.
    std::string kept;
    for (const std::string &e : DirEntries(sb.Path("/tmp"))) {
        if (VLIBCFileTakenFolderIs(e.c_str()) == 1) {
            kept += sb.Read("/tmp/" + e + "/cksum.tmp/mine");
        }
    }
    EXPECT_EQ(kept, "kept\n");
}

TEST_F(Verifier, ScratchFileComparison) {
    struct Case {
        const char *content;  // nullptr: no scratch file
        const char *crc, *size;
        int code;
    } const cases[] = {
        {nullptr, "1", "2", 0x0900},         {"", "1", "2", 0x3800},
        {"123\n", "123", "", 0x3800},        {"123 45 name\n", "123", "45", 0},
        {" \t123\t45\n", "123", "45", 0},    {"123 45 name\n", "123", "4", 0x3800},
        {"123 45\nx y\n", "x", "y", 0x3800},
    };
    // Only the first line's first two fields are compared, as whole tokens split on blanks or
    // tabs. "123 45 name" matches size "45" but not "4", and "x y" on a second line never matches.
    for (const Case &c : cases) {
        sb.Remove("/tmp/cksum.tmp");
        if (c.content != nullptr) {
            sb.Write("/tmp/cksum.tmp", c.content);
        }
        SandboxResult r = sb.RunFn([&] { return ChecksumTmpMatch(c.crc, c.size) >> 8; });
        EXPECT_EQ(r.ExitCode(), c.code >> 8) << (c.content ? c.content : "(none)");
    }
    // A link at the path is not the scratch file.
    sb.Remove("/tmp/cksum.tmp");
    sb.Write("/tmp/elsewhere", "123 45\n");
    sb.Symlink("/tmp/elsewhere", "/tmp/cksum.tmp");
    SandboxResult r = sb.RunFn([] { return ChecksumTmpMatch("123", "45") >> 8; });
    // 0x09 is the code the case with no scratch file expects, so the link is treated as absent.
    EXPECT_EQ(r.ExitCode(), 0x09);
}

// The descriptors open in this process.
int OpenDescriptors() {
    // Counts the descriptors from 0 to 4095 that fstat accepts.
    int n = 0;
    struct stat st;
    for (int fd = 0; fd < 4096; fd++) {
        n += fstat(fd, &st) == 0 ? 1 : 0;
    }
    return n;
}

// A scratch file that cannot be taken as a stream (fdopen looks at the
// descriptor's flags first) leaves no descriptor open, however often.
TEST_F(Verifier, ScratchFileThatCannotBeReadLeavesNoDescriptor) {
    sb.Write("/tmp/cksum.tmp", "123 45\n");
    SandboxResult r = sb.RunFn([] {
        const int before = OpenDescriptors();
        // From here fcntl fails with ENOMEM. Exit 90 marks that this could not be set up, distinct
        // from 91 for a wrong result.
        if (!SyscallsRefuse({SYS_fcntl}, ENOMEM)) {
            return 90;
        }
        // Fifty calls, so a descriptor left open on each failure would show as 50 more.
        for (int i = 0; i < 50; i++) {
            if (ChecksumTmpMatch("123", "45") != VLIBC_ERR_OPEN) {
                return 91;
            }
        }
        printf("%d more\n", OpenDescriptors() - before);
        return 0;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "0 more\n");
}

}  // namespace
