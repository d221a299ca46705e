// Text-file and string utilities: sections, substring replacement, the
// caseless value test, touching marker files, directory listings, line
// matching, reading in pieces and tokens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "list_support.h"
#include "platform.h"
#include "test_support.h"

namespace {

// Streams the current error record through its output operator, so code running inside a sandbox
// can print it; the form compared is, for example, "[0x0A00 file_replace_sub_str:97]".
std::string RecordText() {
    std::ostringstream os;
    os << LastErr();
    return os.str();
}

// The names of a sandbox directory as one line.
std::string Listing(const char *dir) {
    std::string s;
    for (const std::string &n : DirEntries(dir)) {
        // Names are joined by single spaces with no leading or trailing space, in the order
        // DirEntries returns them; an empty directory gives "".
        s += (s.empty() ? "" : " ") + n;
    }
    return s;
}

// Uses lstat so a symbolic link is reported itself and not its target; a failed call adds a
// nonfatal failure naming the path and returns a zeroed struct.
struct stat StatOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// An old modification time, so that a rewrite would show.
void Age(const std::string &path) {
    // Access and modification times both become 1000000000 seconds; later checks compare st_mtime
    // with that same value to show a file was not rewritten.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ------------------------------------------------------ VLIBCFileEnumSection

TEST(EnumSection, NamesInFileOrderAfterTheListsItems) {
    TestDir dir;
    // Of these lines only "[a]", "[ b ]", "[c]d]", "[]", "[z] \t\r" and "[last]" count: spaces
    // inside the brackets are kept, the name runs to the last ']', trailing blanks and a carriage
    // return are allowed, and the last line needs no newline. A leading space, text after ']', a
    // ';' or a quote before '[' makes the line no header.
    std::string f = dir.Write("conf",
                              "[a]\nk=1\n[ b ]\n; [no]\n[c]d]\n[]\n[x] ; note\n [y]\n"
                              "[z] \t\r\n\"[q]\"\n[last]");
    List l;
    l.Add("before");
    ResetErr();
    // The result 7 is the list's total with "before" included, not the six names this call added.
    EXPECT_EQ(VLIBCFileEnumSection(f.c_str(), l.ref()), 7);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"before", "a", " b ", "c]d", "", "z", "last"}));
    EXPECT_EQ(VLIBCErrGet(), 0);
}

TEST(EnumSection, HeaderLinesUpTo1023Bytes) {
    TestDir dir;
    std::string longName(1020, 'n');  // "[" name "]\n": 1023 bytes
    std::string other(5000, 'x');     // long lines that are no header do not matter
    // The header line comes after a 5000-byte line and is still found, so only header lines are
    // held to the length limit.
    std::string f = dir.Write("conf", other + "\n[" + longName + "]\n");
    List l;
    EXPECT_EQ(VLIBCFileEnumSection(f.c_str(), l.ref()), 1);
    EXPECT_EQ(l.Items(), std::vector<std::string>{longName});

    // One byte more ends the listing; nothing is recorded for it.
    f = dir.Write("conf", "[a]\n[" + longName + "x]\n[b]\n");
    List l2;
    ResetErr();
    // The 1021-byte name makes a 1024-byte line: the call returns -1 with no record, keeps "a" and
    // never reaches "[b]".
    EXPECT_EQ(VLIBCFileEnumSection(f.c_str(), l2.ref()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
    EXPECT_EQ(l2.Items(), std::vector<std::string>{"a"});
}

TEST(EnumSection, Failures) {
    TestDir dir;
    std::string f = dir.Write("conf", "[a]\n");
    List l;
    StrList *none = nullptr;
    ResetErr();
    EXPECT_EQ(VLIBCFileEnumSection(nullptr, l.ref()), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_enum_section", 22}));
    EXPECT_EQ(VLIBCFileEnumSection(f.c_str(), nullptr), -1);
    // A handle to a null list is refused like a null handle, with the same record, so the function
    // never creates the list itself.
    EXPECT_EQ(VLIBCFileEnumSection(f.c_str(), &none), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_enum_section", 22}));
    ResetErr();
    EXPECT_EQ(VLIBCFileEnumSection((dir / "missing").c_str(), l.ref()), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_enum_section", 26}));
    // None of the failed calls added an item.
    EXPECT_EQ(l->nItem, 0);
}

// A directory opens but cannot be read: that is no file without sections.
TEST(EnumSection, ReadErrorIsAFailure) {
    TestDir dir;
    List l;
    l.Add("kept");
    // The path names a directory, so opening succeeds and reading fails; the call returns -1 and
    // the item already in the list stays.
    EXPECT_EQ(VLIBCFileEnumSection(dir.Path().c_str(), l.ref()), -1);
    EXPECT_EQ(l.Items(), std::vector<std::string>{"kept"});
}

// ---------------------------------------------------- VLIBCFileReplaceSubStr

struct ReplaceCase {
    // Printed by PrintTo and used to name each instantiated case.
    const char *name;
    std::string before;
    const char *szOld;
    const char *szNew;
    // Expected return: the number of occurrences replaced, or 0 when there is none; for example "x
    // aa y aa\nzaa" gives 2 + 1 = 3.
    int result;
    std::string after;
};

void PrintTo(const ReplaceCase &c, std::ostream *os) {
    *os << c.name;
}

// "NoOverlap" shows the search resumes after each match, so "aaa" yields one match. Each line is
// searched including its newline, so "a\n" can be replaced, but a match never spans two lines. NUL
// bytes and a 20003-byte line without a newline are handled whole.
const ReplaceCase kReplaceCases[] = {
    {"NoOverlap", "aaa\n", "aa", "b", 1, "ba\n"},
    {"EveryLineEveryOccurrence", "x aa y aa\nzaa\nnone\n", "aa", "B", 3, "x B y B\nzB\nnone\n"},
    {"EmptyReplacement", "key=old\n", "old", "", 1, "key=\n"},
    {"LongerReplacement", "a\nb", "b", "longer text", 1, "a\nlonger text"},
    {"NewlineInsideALine", "a\nb\n", "a\n", "c ", 1, "c b\n"},
    {"NeverSpansLines", "a\nb\n", "a\nb", "x", 0, "a\nb\n"},
    {"NulBytesKept", std::string("a\0aa\n", 5), "aa", "b", 1, std::string("a\0b\n", 4)},
    {"LongLineWhole", std::string(10000, 'x') + "old" + std::string(10000, 'y'), "old", "new", 1,
     std::string(10000, 'x') + "new" + std::string(10000, 'y')},
    {"Absent", "nothing here\n", "aa", "b", 0, "nothing here\n"},
};

class ReplaceSubStr : public testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceSubStr, Rewrites) {
    const ReplaceCase &c = GetParam();
    TestDir dir;
    std::string f = dir.Write("conf", c.before);
    // Ageing the file first makes any rewrite visible through the modification time.
    Age(f);
    ResetErr();
    EXPECT_EQ(VLIBCFileReplaceSubStr(f.c_str(), c.szOld, c.szNew), c.result);
    EXPECT_EQ(dir.Read("conf"), c.after);
    // Only "conf" remains, so no temporary file is left beside it.
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf"});
    // Zero replacements return 0 but still leave a record, and the file keeps its aged time
    // because it is not written at all.
    if (c.result == 0) {
        // Nothing to replace: the file is not even rewritten.
        EXPECT_EQ(LastErr(), (ErrRecord{0x2000, "file_replace_sub_str", 91}));
        EXPECT_EQ(StatOf(f).st_mtime, 1000000000);
    } else {
        EXPECT_EQ(VLIBCErrGet(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSubStr, testing::ValuesIn(kReplaceCases), CaseName());

TEST(ReplaceSubStrFile, KeepsOwnerGroupAndAllModeBits) {
    TestDir dir;
    std::string f = dir.Write("grub.cfg", "set timeout=5\n");
    ASSERT_EQ(chown(f.c_str(), 1024, 100), 0);
    // chown can clear set-user and set-group bits, so the mode is set after the owner; 06741
    // includes both.
    ASSERT_EQ(chmod(f.c_str(), 06741), 0);
    EXPECT_EQ(VLIBCFileReplaceSubStr(f.c_str(), "=5", "=0"), 1);
    struct stat st = StatOf(f);
    EXPECT_EQ(st.st_uid, 1024u);
    EXPECT_EQ(st.st_gid, 100u);
    // Masking with 07777 compares the set-id and sticky bits as well as the permissions.
    EXPECT_EQ(st.st_mode & 07777, 06741u);
    EXPECT_EQ(dir.Read("grub.cfg"), "set timeout=0\n");
}

TEST(ReplaceSubStrFile, AbsentTextLeavesOwnerAndTime) {
    TestDir dir;
    std::string f = dir.Write("conf", "abc\n");
    ASSERT_EQ(chown(f.c_str(), 1024, 100), 0);
    Age(f);
    struct stat before = StatOf(f);
    EXPECT_EQ(VLIBCFileReplaceSubStr(f.c_str(), "zz", "y"), 0);
    struct stat after = StatOf(f);
    // The same inode shows the file was not replaced by another one through a rename.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 1024u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(ReplaceSubStrFile, Refusals) {
    TestDir dir;
    std::string f = dir.Write("conf", "abc\n");
    std::string missing = dir / "missing";
    // Each case gives the call's three arguments and the code and source line its record must
    // carry.
    struct Refusal {
        const char *file, *szOld, *szNew;
        int code, line;
    } const cases[] = {
        {nullptr, "a", "b", 0x0d00, 28},         {f.c_str(), nullptr, "b", 0x0d00, 28},
        {f.c_str(), "a", nullptr, 0x0d00, 28},   {f.c_str(), "", "b", 0x0d00, 28},
        {missing.c_str(), "a", "b", 0x0900, 32}, {dir.Path().c_str(), "a", "b", 0x0900, 40},
    };
    // An empty old string is refused like a null one; a missing file and a directory fail with
    // records at different source lines.
    for (const Refusal &r : cases) {
        ResetErr();
        EXPECT_EQ(VLIBCFileReplaceSubStr(r.file, r.szOld, r.szNew), -1);
        EXPECT_EQ(LastErr(), (ErrRecord{r.code, "file_replace_sub_str", r.line}));
    }
    // After every refusal the file is unchanged and no other entry has appeared.
    EXPECT_EQ(dir.Read("conf"), "abc\n");
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf"});
}

// Failures the host cannot show: a file that cannot be read, a file that
// cannot be renamed over, a full file system. Each leaves the file as it was
// and no temporary file behind.

// Replaces "old" in /tmp/conf while source is bound over it: the result, the
// record and what /tmp holds afterwards.
std::string ReplaceOverBoundFile(Sandbox &sb, const char *source) {
    // Written before the bind, so this content is what remains visible once the mount is gone.
    sb.Write("/tmp/conf", "a=old\n");
    return sb
        .RunFn([source] {
            // While bound, opening, reading and renaming "/tmp/conf" all reach the source instead;
            // returning 99 prints nothing, so the caller's comparison fails.
            if (mount(source, "/tmp/conf", nullptr, MS_BIND, nullptr) != 0) {
                return 99;
            }
            ResetErr();
            int rc = VLIBCFileReplaceSubStr("/tmp/conf", "old", "new");
            // Output line one: the return value and the record.
            printf("%d %s\n", rc, RecordText().c_str());
            // Unmounted before the listing so the listing shows the real /tmp.
            umount("/tmp/conf");
            // Output line two: what /tmp holds, showing whether a temporary file was left.
            printf("%s\n", Listing("/tmp").c_str());
            return 0;
        })
        .out;
}

TEST(ReplaceSubStrFile, ReadErrorBeforeTheFirstOccurrence) {
    Sandbox sb;
    // Reading an open /proc/self/mem at offset 0 fails at once.
    EXPECT_EQ(ReplaceOverBoundFile(sb, "/proc/self/mem"),
              "-1 [0x0A00 file_replace_sub_str:97]\nconf\n");
    // The file beneath the bind was never touched.
    EXPECT_EQ(sb.Read("/tmp/conf"), "a=old\n");
}

TEST(ReplaceSubStrFile, FailedRenameRemovesTheTemporaryFile) {
    Sandbox sb;
    // Bound over conf, this content is what gets read, so "old" is found and the replacement
    // proceeds as far as the rename.
    sb.Write("/tmp/src", "a=old\n");
    // A mount point cannot be renamed over.
    EXPECT_EQ(ReplaceOverBoundFile(sb, "/tmp/src"),
              "-1 [0x2800 file_replace_sub_str:117]\nconf src\n");
    // The bound source was not changed either.
    EXPECT_EQ(sb.Read("/tmp/src"), "a=old\n");
}

TEST(ReplaceSubStrFile, FullFileSystemRemovesTheTemporaryFile) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        mkdir("/tmp/small", 0755);
        // A 16 KiB tmpfs holds the 10000-byte file, but not its rewrite: turning every 'a' into
        // "bb" makes 100 × 199 = 19900 bytes.
        if (mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=16k") != 0) {
            return 99;
        }
        std::string line(99, 'a');
        std::string text;
        for (int i = 0; i < 100; i++) {
            text += line + "\n";
        }
        SandboxWriteFile("/tmp/small/conf", text);
        ResetErr();
        int rc = VLIBCFileReplaceSubStr("/tmp/small/conf", "a", "bb");
        int code = VLIBCErrGet();
        int at = VLIBCErrGetLine();
        // Space can run out at any of several writing steps depending on block use, so any of
        // these four source lines is accepted; any other line is printed to show up in the
        // comparison.
        bool known = at == 67 || at == 72 || at == 80 || at == 101;
        printf("%d 0x%04X %s %s\n", rc, code, known ? "known-line" : std::to_string(at).c_str(),
               Listing("/tmp/small").c_str());
        printf("%s\n", SandboxReadFile("/tmp/small/conf") == text ? "unchanged" : "changed");
        return 0;
    });
    // Only "conf" remains, with its content unchanged.
    EXPECT_EQ(r.out, "-1 0x0B00 known-line conf\nunchanged\n") << r.Describe();
}

// ---------------------------------------------------- VLIBCFileCheckKeyValue

TEST(CheckKeyValue, CaselessValueDefaultWhenAbsent) {
    struct Case {
        const char *content;
        int result;
    } const cases[] = {
        {"a=yes\n", 1},       {"a=YES\n", 1},    {"a=Yes\n", 1}, {"a=\"yes\"\n", 1},
        {"a=\"yes \"\n", 0},  {"a = yes \n", 1}, {"a=no\n", 0},  {"a=yesyes\n", 0},
        {"a=no\na=yes\n", 0}, {"b=yes\n", 7},    {"a=\n", 7},    {"a\n", 7},
        {"#a=yes\n", 7},      {"", 7},
    };
    // The table shows a caseless comparison, quotes stripped with the text inside kept exactly
    // ("yes " fails), blanks around an unquoted key and value ignored, and the first "a" deciding.
    // A missing key, an empty value, a line without '=', a commented line and an empty file all
    // give the default.
    TestDir dir;
    for (const Case &c : cases) {
        std::string f = dir.Write("conf", c.content);
        // A default of 7 tells "absent" apart from the 0 and 1 results.
        EXPECT_EQ(VLIBCFileCheckKeyValue(f.c_str(), "a", "yes", 7), c.result) << c.content;
    }
}

TEST(CheckKeyValue, UnreadableValueIsNoAndLoggedForDebugging) {
    Sandbox sb;
    // 512 bytes and more do not fit the value buffer.
    sb.Write("/tmp/conf", "a=" + std::string(512, 'y') + "\nb=" + std::string(511, 'y') + "\n");
    // Run in a sandbox so the system-log lines can be read back from the result.
    SandboxResult r = sb.RunFn([] {
        std::string v511(511, 'y');
        // A 512-byte value gives 0, not the default, while a 511-byte value still compares equal.
        int tooLong = VLIBCFileCheckKeyValue("/tmp/conf", "a", "x", 7);
        int longest = VLIBCFileCheckKeyValue("/tmp/conf", "b", v511.c_str(), 7);
        // A missing file also gives 0 rather than the default.
        int missing = VLIBCFileCheckKeyValue("/tmp/missing", "a", "x", 7);
        printf("%d %d %d\n", tooLong, longest, missing);
        ResetErr();
        // A null key returns 0, not -1, and sets a record.
        int bad = VLIBCFileCheckKeyValue("/tmp/conf", nullptr, "x", 7);
        printf("%d %s\n", bad, RecordText().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "0 1 0\n0 [0x0D00 file_check_key_value:18]\n") << r.Describe();
    // Exactly two log lines: for the value that is too long and for the missing file; the null key
    // logs nothing.
    ASSERT_EQ(r.syslog.size(), 2u) << r.Describe();
    EXPECT_EQ(r.syslog[0].priority, LOG_USER | LOG_DEBUG);
    EXPECT_EQ(r.syslog[0].message,
              "file_check_key_value:25 VLIBCFileGetKeyValue(a) failed [0x0100 "
              "file_get_key_value:61]");
    EXPECT_EQ(r.syslog[1].message,
              "file_check_key_value:25 VLIBCFileGetKeyValue(a) failed [0x0900 "
              "file_get_key_value:29]");
}

// ------------------------------------------------------------ VLIBCFileTouch

// What stands at the marker path before the call. Markers live in
// world-writable /tmp: whatever someone planted there is neither followed,
// truncated nor waited on.
struct TouchCase {
    const char *name;
    // Prepares what stands at "/tmp/m" before the call; it may also write "/tmp/victim".
    void (*plant)(Sandbox &sb);
    int result;
    const char *message;  // the system-log line, "" for none
    const char *after;    // what is at the path afterwards
};

void PrintTo(const TouchCase &c, std::ostream *os) {
    *os << c.name;
}

// What lstat finds at a sandbox path, with the content of a regular file.
std::string Describe(Sandbox &sb, const char *inside) {
    // lstat keeps links from being followed, so a link is reported as "link" whatever it points
    // to.
    struct stat st;
    if (lstat(sb.Path(inside).c_str(), &st) != 0) {
        return "absent";
    }
    if (S_ISREG(st.st_mode)) {
        char mode[8];
        // Four octal digits of permission and special bits, so a file reads as, for example, "file
        // 0644 [content]".
        snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
        return std::string("file ") + mode + " [" + sb.Read(inside) + "]";
    }
    if (S_ISLNK(st.st_mode)) {
        return "link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "dir";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "fifo";
    }
    return S_ISCHR(st.st_mode) ? "chr" : "other";
}

// Only a missing path or an existing regular file succeeds. Each other kind gives -1 with one
// error-level log line and is left in place, and a link's target is neither created nor changed.
const TouchCase kTouchCases[] = {
    {"MissingIsCreatedEmpty", [](Sandbox &) {}, 0, "", "file 0644 []"},
    {"RegularIsLeftAlone", [](Sandbox &sb) { sb.Write("/tmp/m", "content", 0600); }, 0, "",
     "file 0600 [content]"},
    {"Directory", [](Sandbox &sb) { sb.Mkdir("/tmp/m"); }, -1,
     "file_touch:27 file exist: /tmp/m, errno=Is a directory", "dir"},
    {"FifoIsNotWaitedOn",
     [](Sandbox &sb) { ASSERT_EQ(mkfifo(sb.Path("/tmp/m").c_str(), 0666), 0); }, -1,
     "file_touch:27 file exist: /tmp/m, errno=File exists", "fifo"},
    {"DeviceIsNotOpened",
     [](Sandbox &sb) {
         ASSERT_EQ(mknod(sb.Path("/tmp/m").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
     },
     -1, "file_touch:27 file exist: /tmp/m, errno=File exists", "chr"},
    {"DanglingLinkIsNotFollowed", [](Sandbox &sb) { sb.Symlink("/tmp/victim", "/tmp/m"); }, -1,
     "file_touch:27 file exist: /tmp/m, errno=File exists", "link"},
    {"LinkToAFileIsNotFollowed",
     [](Sandbox &sb) {
         sb.Write("/tmp/victim", "precious");
         sb.Symlink("/tmp/victim", "/tmp/m");
     },
     -1, "file_touch:27 file exist: /tmp/m, errno=File exists", "link"},
};

class Touch : public testing::TestWithParam<TouchCase> {};

TEST_P(Touch, MakesOnlyARegularFile) {
    const TouchCase &c = GetParam();
    Sandbox sb;
    c.plant(sb);
    // A victim planted by the case is read now so its content can be compared afterwards.
    bool victim = sb.Exists("/tmp/victim");
    std::string victimBefore = victim ? sb.Read("/tmp/victim") : "";
    SandboxResult r = sb.RunFn([] {
        // Fixing the umask makes the mode of a newly created marker predictable: 0644 here.
        umask(022);
        ResetErr();
        int rc = VLIBCFileTouch("/tmp/m");
        printf("%d %s\n", rc, RecordText().c_str());
        return 0;
    });
    // Success or failure, the call leaves no error record; failures show only in the system log.
    EXPECT_EQ(r.out, std::to_string(c.result) + " [0x0000 (null):0]\n") << r.Describe();
    std::vector<std::string> want;
    // An empty message means no log line is expected.
    if (*c.message != '\0') {
        want.push_back(c.message);
    }
    EXPECT_EQ(r.Messages(), want) << r.Describe();
    // Every log line from the call is at error priority.
    for (const SyslogRecord &rec : r.syslog) {
        EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR);
    }
    EXPECT_EQ(Describe(sb, "/tmp/m"), c.after);
    EXPECT_EQ(sb.Exists("/tmp/victim"), victim);
    if (victim) {
        EXPECT_EQ(sb.Read("/tmp/victim"), victimBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Touch, testing::ValuesIn(kTouchCases), CaseName());

TEST(TouchFailures, NullPathAndMissingDirectory) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        // A null path sets a record and also logs a line.
        int rc = VLIBCFileTouch(nullptr);
        printf("%d %s\n", rc, RecordText().c_str());
        ResetErr();
        // A missing parent directory gives -1 with a log line but no record.
        rc = VLIBCFileTouch("/tmp/none/m");
        printf("%d %s\n", rc, RecordText().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 [0x0D00 file_touch:16]\n-1 [0x0000 (null):0]\n") << r.Describe();
    EXPECT_EQ(r.Messages(),
              (std::vector<std::string>{
                  "file_touch:15 Bad parameters",
                  "file_touch:27 file exist: /tmp/none/m, errno=No such file or directory"}))
        << r.Describe();
}

// ---------------------------------------------------------- VLIBCFileEnumDir

// A directory holding every kind of entry the lister tells apart.
class EnumDir : public testing::Test {
  protected:
    // Regular files (including names that start with '#' or ';' and a non-ASCII name),
    // directories, links to a file, to a directory and to nothing, and a FIFO.
    void SetUp() override {
        for (const char *f : {"a.cfg", "b@brick", "#hidden", ";semi", "Straße.conf"}) {
            dir.Write(f, "x");
        }
        for (const char *d : {"d1", "x@brick"}) {
            ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
        }
        ASSERT_EQ(symlink("a.cfg", (dir / "lf").c_str()), 0);
        ASSERT_EQ(symlink("d1", (dir / "ld").c_str()), 0);
        ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
        // The FIFO and the dangling link appear in none of the expected lists.
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    }

    // The names listed after one given item, sorted (directory order is
    // the file system's).
    std::vector<std::string> Names(const char *pattern, int flags, int *result) {
        // The item added first checks that results are appended; it is dropped again before the
        // names are sorted, because directory order is not fixed.
        List l;
        l.Add("first");
        *result = VLIBCFileEnumDir(dir.Path().c_str(), pattern, l.ref(), flags);
        std::vector<std::string> names = l.Items();
        names.erase(names.begin());
        std::sort(names.begin(), names.end());
        return names;
    }

    TestDir dir;
};

TEST_F(EnumDir, KindsAndPatterns) {
    using V = std::vector<std::string>;
    // Expected results: 0x80 lists regular files and the link to one, 0x40 lists directories and
    // the link to one, 0 and 0xc0 list both. A pattern never matches a name beginning with '#' or
    // ';'. Matching is case-sensitive unless 0x400 is set, which also folds "ß" to "SS".
    struct Case {
        const char *pattern;
        int flags;
        V names;
    } const cases[] = {
        {nullptr, 0x80, {"#hidden", ";semi", "Straße.conf", "a.cfg", "b@brick", "lf"}},
        {nullptr, 0x40, {"d1", "ld", "x@brick"}},
        {nullptr,
         0,
         {"#hidden", ";semi", "Straße.conf", "a.cfg", "b@brick", "d1", "ld", "lf", "x@brick"}},
        {nullptr,
         0xc0,
         {"#hidden", ";semi", "Straße.conf", "a.cfg", "b@brick", "d1", "ld", "lf", "x@brick"}},
        {"@brick", 0, {"b@brick", "x@brick"}},
        {"@brick", 0x40, {"x@brick"}},
        {"hidden", 0, {}},
        {"semi", 0, {}},
        {".cfg", 0x80 | 0x4, {"a.cfg"}},
        {"a", 0x80 | 0x2, {"a.cfg"}},
        {"A.CFG", 0x80, {}},
        {"A.CFG", 0x80 | 0x400, {"a.cfg"}},
        {"STRASSE", 0x80 | 0x400 | 0x2, {"Straße.conf"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pattern ? c.pattern : "NULL") << " " << c.flags);
        int result = 0;
        EXPECT_EQ(Names(c.pattern, c.flags, &result), c.names);
        // The count includes the item added first: it is the list's total.
        EXPECT_EQ(result, static_cast<int>(c.names.size()) + 1);
    }
}

TEST_F(EnumDir, CountIsTheListsTotal) {
    List l;
    EXPECT_EQ(VLIBCFileEnumDir(dir.Path().c_str(), "@brick", l.ref(), 0), 2);
    // The second call appends the same two names again, so duplicates are kept and the total
    // becomes 4.
    EXPECT_EQ(VLIBCFileEnumDir(dir.Path().c_str(), "@brick", l.ref(), 0), 4);
}

TEST_F(EnumDir, Failures) {
    List l;
    StrList *none = nullptr;
    const std::string missing = dir / "missing";
    ResetErr();
    EXPECT_EQ(VLIBCFileEnumDir(nullptr, nullptr, l.ref(), 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_enum_dir", 20}));
    // Flags of -1 are refused with the same record as a null path or list.
    EXPECT_EQ(VLIBCFileEnumDir(dir.Path().c_str(), nullptr, l.ref(), -1), -1);
    EXPECT_EQ(VLIBCFileEnumDir(dir.Path().c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(VLIBCFileEnumDir(dir.Path().c_str(), nullptr, &none, 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_enum_dir", 20}));
    ResetErr();
    EXPECT_EQ(VLIBCFileEnumDir(missing.c_str(), nullptr, l.ref(), 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_enum_dir", 24}));
    // A regular file given as the directory fails; its record is not checked.
    EXPECT_EQ(VLIBCFileEnumDir((dir / "a.cfg").c_str(), nullptr, l.ref(), 0), -1);
    // No refused or failed call added an item.
    EXPECT_EQ(l->nItem, 0);
}

// ------------------------------------------------------- VLIBCFileLineMatch

struct MatchCase {
    const char *line;
    const char *pattern;
    // Flag bits as in the directory lister's table: 0x2, 0x4 and 0x400 appear here alone and
    // combined.
    int flags;
    int result;
};

void PrintTo(const MatchCase &c, std::ostream *os) {
    *os << "\"" << c.line << "\" \"" << c.pattern << "\" " << c.flags;
}

// "\xc7\xb0" (j with caron, 2 bytes) upper-cases to J and a combining caron
// (3 bytes): longer than the text itself.
const MatchCase kMatchCases[] = {
    {"a.cfg", ".cfg", 0x4, 1},
    {"a.cfg\n", ".cfg", 0x4, 1},
    {"a.cfg\nrest", ".cfg", 0x4, 1},
    {"a.cfg.bak", ".cfg", 0x4, 0},
    {"cfg", ".cfg", 0x4, 0},
    {"abc", "ab", 0x2, 1},
    {"xab", "ab", 0x2, 0},
    {"abc", "ab", 0x2 | 0x4, 1},
    {"abc", "", 0x2, 1},
    {"xaby", "ab", 0, 1},
    {"a\n", "\n", 0, 1},
    {"xaby", "ba", 0, 0},
    {"#ab", "ab", 0, 0},
    {";ab", "", 0, 0},
    {"ABC", "abc", 0, 0},
    {"ABC", "abc", 0x400, 1},
    {"Straße", "STRASSE", 0x400, 1},
    {"Straße", "strasse", 0x400 | 0x4, 1},
    {"abc", "\xc7\xb0", 0x400, 0},
    {"abc", "\xc7\xb0", 0x400 | 0x2, 0},
    {"\xc7\xb0x", "J\xcc\x8cX", 0x400, 1},
    {"\xc7\xb0x", "\xc7\xb0X", 0x400 | 0x2, 1},
    {"\xff", "", 0x400, 0},
    {"abc", "\xff", 0x400, 0},
};

class LineMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(LineMatch, Matches) {
    const MatchCase &c = GetParam();
    // The table shows that with 0x4 a newline ends the text, that an empty pattern matches, that
    // lines starting with '#' or ';' never match, and that under 0x400 an invalid UTF-8 byte in
    // either the text or the pattern makes the match fail.
    EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineMatch, testing::ValuesIn(kMatchCases));

TEST(LineMatchRefusals, BadParameters) {
    for (auto [line, pattern, flags] :
         {std::tuple<const char *, const char *, int>{nullptr, "a", 0},
          {"a", nullptr, 0},
          {"a", "a", -1}}) {
        ResetErr();
        // Each refusal returns 0, the same as "no match", so only the record tells the two apart.
        EXPECT_EQ(VLIBCFileLineMatch(line, pattern, flags), 0);
        EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_line_match", 19}));
    }
}

// -------------------------------------------------------- VLIBCFileReadLines

TEST(ReadLines, PiecesOfAtMost1023Bytes) {
    TestDir dir;
    // 1999 bytes plus the newline split into 1023 bytes and then the remaining 976 with the
    // newline.
    std::string line2000(1999, 'l');
    // 1023 bytes fill a piece exactly, so the newline comes as a piece of its own.
    std::string line1023(1023, 'm');
    struct Case {
        std::string content;
        std::vector<std::string> items;
    } const cases[] = {
        {line2000 + "\n", {line2000.substr(0, 1023), line2000.substr(1023) + "\n"}},
        {line1023 + "\n", {line1023, "\n"}},
        {"a\n\nb", {"a\n", "\n", "b"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        std::string f = dir.Write("conf", c.content);
        List l;
        l.Add("first");
        // Success returns 0, not a count; empty lines are kept as "\n" and a last line without a
        // newline is kept as it is.
        EXPECT_EQ(VLIBCFileReadLines(f.c_str(), l.ref()), 0);
        std::vector<std::string> want = {"first"};
        want.insert(want.end(), c.items.begin(), c.items.end());
        EXPECT_EQ(l.Items(), want);
    }
}

TEST(ReadLines, Failures) {
    TestDir dir;
    List l;
    StrList *none = nullptr;
    ResetErr();
    EXPECT_EQ(VLIBCFileReadLines(nullptr, l.ref()), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_read_lines", 13}));
    EXPECT_EQ(VLIBCFileReadLines("/x", nullptr), -1);
    EXPECT_EQ(VLIBCFileReadLines("/x", &none), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_read_lines", 13}));
    ResetErr();
    EXPECT_EQ(VLIBCFileReadLines((dir / "missing").c_str(), l.ref()), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_read_lines", 18}));
    // A read error: nothing recorded.
    ResetErr();
    // Reading a directory fails with -1 but leaves no record and adds nothing.
    EXPECT_EQ(VLIBCFileReadLines(dir.Path().c_str(), l.ref()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
    EXPECT_EQ(l->nItem, 0);
}

// The same pieces with the bytes read, NUL bytes among them; an answer other
// than 0 ends the reading with it.
TEST(ReadLines, PiecesWithTheirBytes) {
    TestDir dir;
    const std::string nul(1, '\0');
    const std::string longWithNul = "a" + nul + std::string(1500, 'b');
    std::string f = dir.Write("conf", longWithNul + "\nc" + nul + "d\ne\nf\n");
    struct Seen {
        std::vector<std::string> pieces;
        size_t stopAt;
    } seen{{}, 4};
    // Captures nothing, so it converts to a plain function pointer; the state travels through the
    // void pointer.
    auto take = [](const char *piece, size_t cb, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        s->pieces.emplace_back(piece, cb);
        return s->pieces.size() == s->stopAt ? 7 : 0;
    };
    // The reader returns the callback's 7 and stops, so "f\n" is never passed on.
    EXPECT_EQ(VLIBCFileReadPieces(f.c_str(), take, &seen), 7);
    EXPECT_EQ(seen.pieces, (std::vector<std::string>{longWithNul.substr(0, 1023),
                                                     longWithNul.substr(1023) + "\n",
                                                     "c" + nul + "d\n", "e\n"}));
    // A stopAt of 0 is never reached, since the count is at least 1 after the first piece: all
    // five pieces arrive and the call returns 0.
    seen = {{}, 0};
    EXPECT_EQ(VLIBCFileReadPieces(f.c_str(), take, &seen), 0);
    EXPECT_EQ(seen.pieces.size(), 5u);
    ResetErr();
    // The records for a null callback and a missing file carry the name file_read_lines.
    EXPECT_EQ(VLIBCFileReadPieces(f.c_str(), nullptr, &seen), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_read_lines", 13}));
    EXPECT_EQ(VLIBCFileReadPieces((dir / "missing").c_str(), take, &seen), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_read_lines", 18}));
}

// ------------------------------------------------------------ VLIBCStringTok

TEST(StringTok, OnlyNonEmptyTokens) {
    using V = std::vector<std::string>;
    struct Case {
        const char *s;
        const char *delims;
        V tokens;
    } const cases[] = {
        {",,a,,b,c,,", ",", {"a", "b", "c"}},
        {"/dev/md2\t/volume1  ext4", " \t", {"/dev/md2", "/volume1", "ext4"}},
        {"abc", "", {"abc"}},
        {"", ",", {}},
        {",,,", ",", {}},
    };
    for (const Case &c : cases) {
        List l;
        l.Add("first");
        // Unlike the section and directory listers, the result counts only the tokens added, not
        // the list's total. Empty tokens are dropped and an empty delimiter string yields the
        // whole text as one token.
        EXPECT_EQ(VLIBCStringTok(c.s, c.delims, l.ref()), static_cast<int>(c.tokens.size())) << c.s;
        V want = {"first"};
        want.insert(want.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(l.Items(), want);
    }
}

TEST(StringTok, BadParameters) {
    List l;
    StrList *none = nullptr;
    for (auto [s, delims, pp] :
         {std::tuple<const char *, const char *, StrList **>{nullptr, ",", l.ref()},
          {"a", nullptr, l.ref()},
          {"a", ",", nullptr},
          {"a", ",", &none}}) {
        ResetErr();
        // Each of the four is refused with -1 and the same record.
        EXPECT_EQ(VLIBCStringTok(s, delims, pp), -1);
        EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "string_tok", 17}));
    }
}

// ------------------------------------------------------------- full lists

// Every function that adds to a list fails when the list cannot take the
// next item, with the list's record, and leaves the items it had: a list past
// 1 GiB filled to its last bytes cannot double.
TEST(ListAdders, FailWhenTheListCannotGrow) {
    TestDir dir;
    std::string conf = dir.Write("conf", "[s]\n");
    // An extra entry gives the directory lister something to add besides "conf".
    dir.Write("entry", "");
    List l(0x40000001);
    ASSERT_EQ(l.Add("a"), 0);
    // Filler slots up to the last pointer that fits, then no item fits.
    int last = (l->cbFree - 1) / static_cast<int>(sizeof(char *));
    ASSERT_EQ(l.Insert(last, ""), last);
    // Fewer than a pointer plus two bytes remain free, so even a one-character item with its NUL
    // cannot be stored.
    ASSERT_LT(l->cbFree, static_cast<int>(sizeof(char *)) + 2);
    // Counted once after filling; every adder must leave exactly this many items.
    const int items = l->nItem;
    struct Adder {
        const char *name;
        std::function<int()> add;
    } const adders[] = {
        {"EnumSection", [&] { return VLIBCFileEnumSection(conf.c_str(), l.ref()); }},
        {"EnumDir", [&] { return VLIBCFileEnumDir(dir.Path().c_str(), nullptr, l.ref(), 0); }},
        {"ReadLines", [&] { return VLIBCFileReadLines(conf.c_str(), l.ref()); }},
        {"StringTok", [&] { return VLIBCStringTok("a b", " ", l.ref()); }},
    };
    for (const Adder &a : adders) {
        SCOPED_TRACE(a.name);
        ResetErr();
        EXPECT_EQ(a.add(), -1);
        // The record comes from the list insertion itself, not from the adding function.
        EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "list_insert", 42}));
        EXPECT_EQ(l->nItem, items);
    }
}

}  // namespace
