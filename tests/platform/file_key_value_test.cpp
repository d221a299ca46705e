// Key=value files: reading, setting, and the line functions under them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "list_support.h"
#include "platform.h"
#include "test_support.h"

namespace {

// One read per row; result is the value's length plus one when found ("x y" gives 4, "" gives 1),
// 0 when the key is absent and -1 on error.
struct GetCase {
    const char *name;
    const char *content;
    const char *key;
    // The buffer size passed to the call; it must exceed the value's length, so a nine-byte value
    // needs at least ten.
    int cbValue;
    // 0 keeps the first matching line, 1 the last, and a negative value is refused.
    int flags;
    int result;
    const char *value;  // expected buffer content (buffer starts as "untouched")
    int code;           // expected record when the call fails or finds nothing
    int line;
};

// Traced rules: blanks and one pair of quotes are trimmed from the file's key and value, but the
// caller's key is compared as given; an empty value counts as absent; the first '=' after the key
// splits and leading '=' are skipped; '#' or ';' in the first byte make a comment; sections are
// ignored; keys are case-sensitive. A size that is too small, zero or negative fails before the
// buffer is touched.
const GetCase kGetCases[] = {
    {"FirstMatchWins", "a=1\na=2\n", "a", 16, 0, 2, "1", 0, 0},
    {"LastMatchWins", "a=1\na=2\n", "a", 16, 1, 2, "2", 0, 0},
    {"KeyTextTrimmedCallerKeyNot", " a = x y \n", "a", 16, 0, 4, "x y", 0, 0},
    {"CallerKeyUsedUnchanged", " a = x y \n", " a", 16, 0, 0, "untouched", 0x2000, 81},
    {"QuotedValue", "a=\"x\"\n", "a", 16, 0, 2, "x", 0, 0},
    {"TwoQuotesAreEmpty", "a=\"\"\n", "a", 16, 0, 1, "", 0, 0},
    {"QuotesKeepInnerBlanks", "a=\" a \"\n", "a", 16, 0, 4, " a ", 0, 0},
    {"BlanksOnlyAreEmpty", "a=  \t\n", "a", 16, 0, 1, "", 0, 0},
    {"CarriageReturnTrimmed", "a=v\r\n", "a", 16, 0, 2, "v", 0, 0},
    {"NothingAfterEquals", "a=\n", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"NothingAfterEqualsAtEof", "a=", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"BareKeyHasNoValue", "a\n", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"EmptyLineThenValue", "a=\na=5\n", "a", 16, 0, 2, "5", 0, 0},
    {"FurtherEqualsInValue", "a=b=c\n", "a", 16, 0, 4, "b=c", 0, 0},
    {"LeadingEqualsSkipped", "==a=b\n", "a", 16, 0, 2, "b", 0, 0},
    {"HashComment", "#a=1\n", "#a", 16, 0, 0, "untouched", 0x2000, 81},
    {"SemicolonComment", ";a=1\n", ";a", 16, 0, 0, "untouched", 0x2000, 81},
    {"BlankBeforeHashIsNoComment", " #a=1\n", "#a", 16, 0, 2, "1", 0, 0},
    {"CommentNeverMatchesItsKey", "#a=1\n", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"NoCommentAfterValue", "a=b # c\n", "a", 16, 0, 6, "b # c", 0, 0},
    {"SectionsIgnored", "[one]\na=1\n[two]\nb=2\n", "b", 16, 0, 2, "2", 0, 0},
    {"CaseCounts", "A=1\n", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"LastLineWithoutNewline", "x=1\na=last", "a", 16, 0, 5, "last", 0, 0},
    {"NineBytesFitTen", "a=123456789\n", "a", 10, 0, 10, "123456789", 0, 0},
    {"NineBytesDoNotFitNine", "a=123456789\n", "a", 9, 0, -1, "untouched", 0x0100, 61},
    {"ZeroSizeBufferIsTooSmall", "a=1\n", "a", 0, 0, -1, "untouched", 0x0100, 61},
    {"NegativeSizeIsTooSmall", "a=1234567890123456789\n", "a", -1, 0, -1, "untouched", 0x0100, 61},
    {"MostNegativeSizeIsTooSmall", "a=1\n", "a", INT_MIN, 1, -1, "untouched", 0x0100, 61},
    {"AbsentKey", "b=1\n", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"EmptyFile", "", "a", 16, 0, 0, "untouched", 0x2000, 81},
    {"NegativeFlags", "a=1\n", "a", 16, -1, -1, "untouched", 0x0d00, 25},
};

void PrintTo(const GetCase &c, std::ostream *os) {
    *os << c.name;
}

class GetKeyValue : public testing::TestWithParam<GetCase> {};

TEST_P(GetKeyValue, Reads) {
    const GetCase &c = GetParam();
    TestDir dir;
    std::string f = dir.Write("conf", c.content);
    // The preset text shows whether the call wrote anything; every failing or not-found row
    // expects it intact.
    char value[32] = "untouched";
    // Cleared first so a record left by an earlier row cannot pass for this one's.
    ResetErr();
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), c.key, value, c.cbValue, c.flags), c.result);
    EXPECT_STREQ(value, c.value);
    if (c.code != 0) {
        EXPECT_EQ(LastErr(), (ErrRecord{c.code, "file_get_key_value", c.line}));
    } else {
        // A found value leaves the cleared record at 0.
        EXPECT_EQ(VLIBCErrGet(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetKeyValue, testing::ValuesIn(kGetCases), CaseName());

TEST(GetKeyValueSize, NullBufferReportsTheSizeOnly) {
    TestDir dir;
    std::string f = dir.Write("conf", "a=hello\n");
    // With no buffer the call returns the size a buffer would need, 6 for "hello", and 0 for an
    // absent key.
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "a", nullptr, 0, 0), 6);
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "b", nullptr, 0, 0), 0);
}

TEST(GetKeyValueSize, LongLinesAreReadWhole) {
    TestDir dir;
    std::string big(100000, 'v');
    // A 5000-byte comment line comes before a 100000-byte value; the call must read both whole and
    // return 100001.
    std::string f = dir.Write("conf", std::string(5000, '#') + "\nk=" + big + "\n");
    std::vector<char> buf(big.size() + 1);
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0),
              static_cast<int>(big.size() + 1));
    EXPECT_EQ(std::string(buf.data()), big);
}

TEST(GetKeyValueErrors, BadArgumentsAndMissingFile) {
    TestDir dir;
    char v[4];
    ResetErr();
    EXPECT_EQ(VLIBCFileGetKeyValue(nullptr, "a", v, 4, 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_get_key_value", 25}));
    EXPECT_EQ(VLIBCFileGetKeyValue("/x", nullptr, v, 4, 0), -1);
    EXPECT_EQ(VLIBCFileGetKeyValue("/x", "a", nullptr, 4, 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_get_key_value", 25}));
    ResetErr();
    // A missing file sets a different code from the bad arguments.
    EXPECT_EQ(VLIBCFileGetKeyValue((dir / "missing").c_str(), "a", v, 4, 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_get_key_value", 29}));
}

// fmt nullptr gives the plain key=value line, as the expected texts show; before nullptr means no
// file exists yet.
struct SetCase {
    const char *name;
    const char *before;  // nullptr: the file does not exist
    const char *key;
    const char *value;
    const char *fmt;
    const char *after;
};

// Traced rules: the first matching line is rewritten and later ones for the key dropped; the text
// before '=' stays and the blanks after it go; a bare key or empty value is replaced; other lines
// keep their bytes, and an absent key is appended after a newline when the file lacks one. A
// comment holding the key does not match. The format may carry flags, width, precision and %%
// around two %s, and a '%' in the value is plain data.
const SetCase kSetCases[] = {
    {"CreatesMissingFile", nullptr, "a", "1", nullptr, "a=1\n"},
    {"CreatesWithCallersFormat", nullptr, "extramsg", "x y", "%s=\"%s\"\n", "extramsg=\"x y\"\n"},
    {"ReplacesFirstDropsLater", "x=0\na=1\ny=2\na=3\nz\n", "a", "9", nullptr, "x=0\na=9\ny=2\nz\n"},
    {"KeepsIndentAndKeyText", "  name = old\n", "name", "new", nullptr, "  name =new\n"},
    {"LeadingEqualsKept", "==a=1\n", "a", "2", nullptr, "==a=2\n"},
    {"BareKeyGetsValue", "a\nb=1\n", "a", "2", nullptr, "a=2\nb=1\n"},
    {"EmptyValueLineReplaced", "a=\n", "a", "2", nullptr, "a=2\n"},
    {"OtherLinesByteForByte", "; c\n# d\n[s]\n  b = 1 \r\n\n", "a", "2", nullptr,
     "; c\n# d\n[s]\n  b = 1 \r\n\na=2\n"},
    {"AppendsAfterMissingNewline", "b=1", "a", "2", nullptr, "b=1\na=2\n"},
    {"AppendsToEmptyFile", "", "a", "2", nullptr, "a=2\n"},
    {"CommentWithKeyIsNotReplaced", "#a=1\n", "a", "2", nullptr, "#a=1\na=2\n"},
    {"QuotedFormat", "extramsg=\"old\"\n", "extramsg", "new", "%s=\"%s\"\n", "extramsg=\"new\"\n"},
    {"PaddedKeyFormat", "x=0\na=1\n", "a", "2", "%-4s=%s\n", "x=0\na   =2\n"},
    {"PrecisionFormat", nullptr, "a", "2", "%.20s=%s\n", "a=2\n"},
    {"FlagsWidthPrecision", "a=1\n", "a", "abc", "%-4s=%8.3s\n", "a   =     abc\n"},
    {"AllStandardFlags", "a=1\n", "a", "2", "#%%\n%+ #0s=%s\n", "#%\na=2\n"},
    {"ValueWithPercentIsData", "a=1\n", "a", "%s%n", nullptr, "a=%s%n\n"},
    {"LongAppendedLineIsWhole", "b=1", "a", nullptr, nullptr, nullptr},  // filled below
};

void PrintTo(const SetCase &c, std::ostream *os) {
    *os << c.name;
}

class SetKeyValue : public testing::TestWithParam<SetCase> {};

TEST_P(SetKeyValue, Rewrites) {
    // A copy, so the last row's nullptr fields can point at the 6000-byte value built here;
    // longValue and longAfter outlive every use of c.
    SetCase c = GetParam();
    std::string longValue(6000, 'L');
    std::string longAfter;
    if (c.value == nullptr) {
        c.value = longValue.c_str();
        longAfter = "b=1\na=" + longValue + "\n";
        c.after = longAfter.c_str();
    }
    TestDir dir;
    std::string f = dir / "conf";
    if (c.before != nullptr) {
        dir.Write("conf", c.before);
    }
    // 1 means the file was written.
    EXPECT_EQ(VLIBCFileSetKeyValue(f.c_str(), c.key, c.value, c.fmt), 1);
    EXPECT_EQ(dir.Read("conf"), c.after);
    char buf[8192];
    // Reading the key back must give the value set, even one written through a padded or quoted
    // format.
    EXPECT_GT(VLIBCFileGetKeyValue(f.c_str(), c.key, buf, sizeof(buf), 0), 0);
    EXPECT_STREQ(buf, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetKeyValue, testing::ValuesIn(kSetCases), CaseName());

TEST(SetKeyValueFile, KeepsOwnerGroupAndAllModeBits) {
    TestDir dir;
    std::string f = dir.Write("conf", "a=1\n");
    ASSERT_EQ(chown(f.c_str(), 1024, 100), 0);
    // 06741 includes the setuid and setgid bits; the rewrite must restore all of them with owner
    // and group and leave no extra file in the folder.
    ASSERT_EQ(chmod(f.c_str(), 06741), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(f.c_str(), "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1024u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 06741u);
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf"});
}

TEST(SetKeyValueFile, NewFileGetsTheOrdinaryCreationMode) {
    TestDir dir;
    // The umask is fixed at 022 so the expected 0644 is certain, then restored.
    mode_t old = umask(022);
    EXPECT_EQ(VLIBCFileSetKeyValue((dir / "new").c_str(), "a", "1", nullptr), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(SetKeyValueFile, LinkToAFileIsReplacedByARegularFile) {
    TestDir dir;
    std::string target = dir.Write("target", "a=1\n");
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    // A link to a file is replaced by a regular file holding the new text, and the target keeps
    // its old text.
    EXPECT_EQ(VLIBCFileSetKeyValue((dir / "link").c_str(), "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.Read("link"), "a=2\n");
    EXPECT_EQ(dir.Read("target"), "a=1\n");
}

TEST(SetKeyValueFile, NeverCreatesThroughAPlantedLink) {
    TestDir dir;
    std::string victim = dir / "victim";
    // The link points nowhere; setting through it must fail and must not create the target.
    ASSERT_EQ(symlink(victim.c_str(), (dir / "conf").c_str()), 0);
    ResetErr();
    EXPECT_EQ(VLIBCFileSetKeyValue((dir / "conf").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_set_key_value", 38}));
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
}

TEST(SetKeyValueFile, ExistingFileThatCannotBeOpenedIsLeftAlone) {
    TestDir dir;
    // A loop of links: the file is there but cannot be opened.
    ASSERT_EQ(symlink("loop2", (dir / "loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (dir / "loop2").c_str()), 0);
    ResetErr();
    EXPECT_EQ(VLIBCFileSetKeyValue((dir / "loop1").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_set_key_value", 38}));
    EXPECT_EQ(DirEntries(dir.Path()), (std::vector<std::string>{"loop1", "loop2"}));
}

TEST(SetKeyValueFile, Refusals) {
    TestDir dir;
    std::string f = dir.Write("conf", "a=1\n");
    struct Refusal {
        const char *file, *key, *value, *fmt;
        int code, line;
    };
    std::string d = dir.Path();
    // Every row must fail: null arguments, a key holding '=' or a newline, a value holding a
    // newline, and any format other than two plain %s with optional flags, width and precision,
    // such as a third or missing %s, %d, %*, %.*, %ls, positional arguments, %m, or an ending
    // inside a conversion. A directory as the file gets its own code.
    const Refusal cases[] = {
        {nullptr, "a", "1", nullptr, 0x0d00, 30},
        {f.c_str(), nullptr, "1", nullptr, 0x0d00, 30},
        {f.c_str(), "a", nullptr, nullptr, 0x0d00, 30},
        {f.c_str(), "a=b", "1", nullptr, 0x0d00, 30},
        {f.c_str(), "a\nb", "1", nullptr, 0x0d00, 30},
        {f.c_str(), "a", "1\nb=2", nullptr, 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%s=%s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%d\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "a=1\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%*s=%s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%.*s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%ls=%s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%2$s=%1$s\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%s%m\n", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%s%", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%s%-", 0x0d00, 30},
        {f.c_str(), "a", "1", "%s=%s%.", 0x0d00, 30},
        {d.c_str(), "a", "1", nullptr, 0x0900, 69},
    };
    for (const Refusal &r : cases) {
        ResetErr();
        EXPECT_EQ(VLIBCFileSetKeyValue(r.file, r.key, r.value, r.fmt), -1);
        EXPECT_EQ(LastErr(), (ErrRecord{r.code, "file_set_key_value", r.line}));
    }
    // None of the refusals touched the file or left anything behind.
    EXPECT_EQ(dir.Read("conf"), "a=1\n");
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf"});
}

TEST(SetKeyValueFile, FullDiskLeavesTheFileAsItWas) {
    Sandbox sb;
    sb.VolumeImage(4);
    SandboxResult r = sb.RunFn([] {
        std::string big(20000, 'x');
        FILE *fp = fopen("/volume1/conf", "w");
        // conf spans many blocks, so a rewrite needs fresh space that the full volume cannot give.
        fprintf(fp, "a=1\nb=%s\n", big.c_str());
        fclose(fp);
        // Fill every last block, reserved ones included (this runs as root).
        if (system("for bs in 65536 4096 1024; do dd if=/dev/zero of=/volume1/fill$bs bs=$bs; "
                   "done >/dev/null 2>&1; sync") != 0) {
            // 99 cannot be mistaken for the exit status of ls, so a failed fill shows.
            return 99;
        }
        ResetErr();
        // Both calls must fail: the rewrite of conf and the creation of new with a 20000-byte
        // value.
        int rc = VLIBCFileSetKeyValue("/volume1/conf", "a", "2", nullptr);
        int newRc = VLIBCFileSetKeyValue("/volume1/new", "k", big.c_str(), nullptr);
        // access gives -1 when new does not exist.
        printf("%d %d 0x%04X %d\n", rc, newRc, VLIBCErrGet(), access("/volume1/new", F_OK));
        fflush(stdout);
        // ls writes the remaining names after the first output line, and no temporary file may be
        // among them.
        return system("ls /volume1");
    });
    std::string dump = sb.DumpDevice("md2");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "-1 -1 0x0B00 -1") << r.Describe();
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "conf\nfill1024\nfill4096\nfill65536\nlost+found\n")
        << r.Describe();
    // Read from the dumped volume after the run, conf still begins with its old first line.
    EXPECT_EQ(SandboxReadFile(dump + "/conf").substr(0, 4), "a=1\n");
}

TEST(LineKeyMatch, Cases) {
    struct Case {
        const char *line, *key;
        int match;
    } const cases[] = {
        {"a=1", "a", 1},   {" a =1", "a", 1}, {"\"a\"=1", "a", 1}, {"a\n", "a", 1},
        {"==a=1", "a", 1}, {"#a=1", "#a", 0}, {";a", ";a", 0},     {" #a=1", "#a", 1},
        {"===", "", 0},    {"ab=1", "a", 0},  {"a b=1", "a b", 1}, {"A=1", "a", 0},
    };
    // Traced rules: blanks and quotes around the line's key are ignored and leading '=' skipped;
    // '#' or ';' in the first byte make a comment, but after a blank they are key text; the key
    // must match whole and by case, inner blanks kept; an all-'=' line has no key, not even an
    // empty one.
    for (const Case &c : cases) {
        // A writable copy, as the function takes the line as char *.
        std::string copy = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(copy.data(), c.key), c.match) << c.line;
    }
    ResetErr();
    // A null line answers 0 and sets the record.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "file_line_key_match", 15}));
}

TEST(SectionHeaderLine, Cases) {
    struct Case {
        const char *line;
        int result;
    } const cases[] = {
        {"[a]\n", 1},  {"[]", 1},   {"[", 0},  {"[a] \t\r\n", 1},
        {"[a]x\n", 0}, {" [a]", 0}, {"a]", 0}, {"[\v]\f", 1},
    };
    // Traced rules: '[' must be the first byte and ']' may be followed only by whitespace, \v and
    // \f included; "[]" counts, a lone '[' does not.
    for (const Case &c : cases) {
        EXPECT_EQ(IsSectionHeaderLine(c.line, static_cast<int>(strlen(c.line))), c.result)
            << c.line;
    }
    EXPECT_EQ(IsSectionHeaderLine(nullptr, 0), 0);
}

TEST(TrimSpace, Cases) {
    struct Case {
        const char *in, *out;
    } const cases[] = {
        {"  \t\r\n", ""},   {"\"", "\""}, {"\"\"", ""},   {" \" a \" ", " a "},
        {"\va\f", "\va\f"}, {"x", "x"},   {"\"a", "\"a"}, {"\"\"\"", "\""},
    };
    // Traced rules: the return is the trimmed length; blanks, tabs, CR and LF go from both ends
    // while \v and \f stay; then one pair of enclosing quotes goes, keeping inner blanks; a lone
    // quote stays and three quotes leave one.
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(VLIBCStringTrimSpace(s.data(), nullptr), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(s.c_str(), c.out) << "[" << c.in << "]";
        std::string src = c.in;
        char dst[32];
        // With a destination the result is written there and the source only read.
        VLIBCStringTrimSpace(src.data(), dst);
        EXPECT_STREQ(dst, c.out);
    }
    ResetErr();
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "string_trim_space", 50}));
    char overlap[] = "  ab  ";
    ResetErr();
    // A destination that starts inside the source, after its start, is refused.
    EXPECT_EQ(VLIBCStringTrimSpace(overlap, overlap + 1), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "string_trim_space", 58}));
    // "ab", two bytes, copied towards the start of the same buffer.
    EXPECT_EQ(VLIBCStringTrimSpace(overlap + 1, overlap), 2);  // dst before src is allowed
    EXPECT_STREQ(overlap, "ab");
}

TEST(StrSepNonEmpty, SkipsEmptyTokens) {
    char text[] = "==a==b=";
    char *p = text;
    // Empty tokens between '=' are skipped; after "b" only an empty tail remains, so the third
    // call gives nullptr.
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&p, "="), "a");
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&p, "="), "b");
    EXPECT_EQ(VLIBCStrSepNonEmpty(&p, "="), nullptr);
    // A null pointer, or a pointer to null, gives nullptr.
    EXPECT_EQ(VLIBCStrSepNonEmpty(nullptr, "="), nullptr);
    char *null = nullptr;
    EXPECT_EQ(VLIBCStrSepNonEmpty(&null, "="), nullptr);
}

TEST(FileIsRegular, FollowsLinks) {
    TestDir dir;
    std::string f = dir.Write("f", "");
    ASSERT_EQ(symlink(f.c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(f.c_str()), 1);
    // A link to a regular file counts; a folder, a missing path or null give 0.
    EXPECT_EQ(VLIBCFileIsRegular((dir / "l").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(dir.Path().c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular((dir / "none").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

TEST(ConfDefaultsKeyIsYes, ReadsTheFactoryDefaults) {
    struct Case {
        const char *content;  // nullptr: no file
        const char *key;
        int result;
    } const cases[] = {
        {"support_emmc_boot=yes\n", "support_emmc_boot", 1},
        {"support_emmc_boot=YES\n", "support_emmc_boot", 1},
        {"support_emmc_boot=\"yes\"\n", "support_emmc_boot", 1},
        {"support_emmc_boot=yesss\n", "support_emmc_boot", 0},
        {"support_emmc_boot=no\n", "support_emmc_boot", 0},
        {"other=yes\n", "support_emmc_boot", 0},
        {nullptr, "support_emmc_boot", 0},
        {"x=yes\n", nullptr, 0},
    };
    Sandbox sb;
    for (const Case &c : cases) {
        // One sandbox for all rows; the file is removed first so a row without content really has
        // no file.
        sb.Remove("/etc.defaults/kestinfo.conf");
        if (c.content != nullptr) {
            sb.Write("/etc.defaults/kestinfo.conf", c.content);
        }
        SandboxResult r = sb.RunFn([&] { return KESTConfDefaultsKeyIsYes(c.key); });
        // yes counts in any case and inside quotes but not with extra letters; a missing file or a
        // null key gives 0.
        EXPECT_EQ(r.ExitCode(), c.result) << (c.content ? c.content : "(no file)") << r.Describe();
    }
}

// ------------------------------------------- key=value files in /tmp

// What a user (uid 1000) can plant in /tmp, where the updater keeps its
// key=value files.
constexpr uid_t kUser = 1000;
// Text whose appearance anywhere in /tmp would show a read got through the folder's 0700.
constexpr char kSecret[] = "advice=from a root-only folder\n";

using Lines = std::vector<std::string>;

// Formats the record with ErrRecord's operator<<, e.g. "[0x0900 file_get_key_value:29]" as the
// reader test expects.
std::string LastErrText() {
    std::ostringstream os;
    os << LastErr();
    return os.str();
}

// A root-only folder holding a file every user could read, were it not for
// the folder.
void RootOnlyFile(Sandbox &sb) {
    sb.Mkdir("/secret", 0700);
    sb.Write("/secret/text", kSecret, 0644);
}

void OwnedByUser(Sandbox &sb, const std::string &inside) {
    ASSERT_EQ(lchown(sb.Path(inside).c_str(), kUser, kUser), 0);
}

// Every regular file below a folder of the host, links not followed, with
// its text.
void FilesBelow(const std::string &dir, const std::string &shown, Lines *out) {
    for (const std::string &name : DirEntries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat, so links are not followed; links and FIFOs are skipped and only regular files are
        // listed.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Recurses so set-aside folders are listed with their contents.
            FilesBelow(path, shown + "/" + name, out);
        } else if (S_ISREG(st.st_mode)) {
            out->push_back(shown + "/" + name + ": " + SandboxReadFile(path));
        }
    }
}

// The files in the sandbox's /tmp, a take's folder named ".taken-XXXXXX".
Lines TmpFiles(Sandbox &sb) {
    Lines files;
    FilesBelow(sb.Path("/tmp"), "/tmp", &files);
    // The set-aside folder's six random characters are replaced so lines compare stably, and
    // sorting removes directory order.
    static const std::regex taken(R"(\.taken-[A-Za-z0-9]{6})");
    for (std::string &f : files) {
        f = std::regex_replace(f, taken, ".taken-XXXXXX");
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One planted object per row, put at the path before the run, with the /tmp contents and the
// single log line expected afterwards.
struct PlantCase {
    const char *name;
    const char *path;  // the key=value file the updater writes
    const char *fmt;   // its format
    void (*plant)(Sandbox &sb, const std::string &path);
    Lines tmpAfter;      // the files in /tmp afterwards
    const char *logged;  // the library's line about what stood there
};

void PrintTo(const PlantCase &c, std::ostream *os) {
    *os << c.name;
}

// A FIFO or a link is removed; a user's file, a second name of a root-only file or a user's folder
// with its contents is moved whole into a .taken folder.
const PlantCase kPlants[] = {
    {"UsersFifo",
     "/tmp/update.message",
     "%s=\"%s\"\n",
     [](Sandbox &sb, const std::string &path) {
         ASSERT_EQ(mkfifo(sb.Path(path).c_str(), 0666), 0);
         OwnedByUser(sb, path);
     },
     {"/tmp/update.message: extramsg=\"check\"\n"},
     "[/tmp/update.message] is not a regular file of its own: removed"},
    {"UsersLinkToARootOnlyFile",
     "/tmp/update.message",
     "%s=\"%s\"\n",
     [](Sandbox &sb, const std::string &path) {
         RootOnlyFile(sb);
         sb.Symlink("/secret/text", path);
         OwnedByUser(sb, path);
     },
     {"/tmp/update.message: extramsg=\"check\"\n"},
     "[/tmp/update.message] is not a regular file of its own: removed"},
    {"UsersFile",
     "/tmp/customized_reason",
     nullptr,
     [](Sandbox &sb, const std::string &path) {
         sb.Write(path, "mine=1\n", 0666);
         OwnedByUser(sb, path);
     },
     {"/tmp/.taken-XXXXXX/customized_reason: mine=1\n", "/tmp/customized_reason: extramsg=check\n"},
     "[/tmp/customized_reason] is not a regular file of its own: moved aside to "
     "[/tmp/.taken-XXXXXX/customized_reason]"},
    {"SecondNameOfARootOnlyFile",
     "/tmp/customized_reason",
     nullptr,
     [](Sandbox &sb, const std::string &path) {
         RootOnlyFile(sb);
         ASSERT_EQ(link(sb.Path("/secret/text").c_str(), sb.Path(path).c_str()), 0);
     },
     {"/tmp/.taken-XXXXXX/customized_reason: " + std::string(kSecret),
      "/tmp/customized_reason: extramsg=check\n"},
     "[/tmp/customized_reason] is not a regular file of its own: moved aside to "
     "[/tmp/.taken-XXXXXX/customized_reason]"},
    {"UsersFolderWithAFile",
     "/tmp/update.message",
     "%s=\"%s\"\n",
     [](Sandbox &sb, const std::string &path) {
         sb.Mkdir(path, 0777);
         sb.Write(path + "/mine", "kept\n");
         OwnedByUser(sb, path + "/mine");
         OwnedByUser(sb, path);
     },
     {"/tmp/.taken-XXXXXX/update.message/mine: kept\n",
      "/tmp/update.message: extramsg=\"check\"\n"},
     "[/tmp/update.message] is not a regular file of its own: moved aside to "
     "[/tmp/.taken-XXXXXX/update.message]"},
};

class SetKeyValueInTmp : public testing::TestWithParam<PlantCase> {};

// The writer neither waits on what a user planted, nor reads through it,
// nor writes into it: that goes aside (a file or a folder kept whole, a link
// or a FIFO removed), and the file is made afresh, root's own.
TEST_P(SetKeyValueInTmp, WhatAUserPlantedGoesAside) {
    const PlantCase &c = GetParam();
    Sandbox sb;
    c.plant(sb, c.path);
    SandboxResult r = sb.RunFn(
        [&c] {
            alarm(20);  // a call that blocks ends the run, and the test fails
            ResetErr();
            const int rc = VLIBCFileSetKeyValue(c.path, "extramsg", "check", c.fmt);
            // Prints 1 and an empty rest on success, otherwise the record for the failure message.
            printf("%d %s\n", rc, rc == 1 ? "" : LastErrText().c_str());
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(r.out, "1 \n") << r.Describe();
    EXPECT_EQ(TmpFiles(sb), c.tmpAfter);
    struct stat st;
    ASSERT_EQ(lstat(sb.Path(c.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The new file is root's, regular and has one name, so it is neither the planted object nor a
    // second name of another file.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    // The taken folder's random name is normalized here as well before comparing with the row's
    // line.
    Lines logged = SourceLines(r, "file_set_key_value");
    static const std::regex taken(R"(\.taken-[A-Za-z0-9]{6})");
    for (std::string &l : logged) {
        l = std::regex_replace(l, taken, ".taken-XXXXXX");
    }
    EXPECT_EQ(logged, Lines{c.logged}) << r.Describe();
    // Nothing of the root-only file's text left the root-only folder.
    if (sb.Exists("/secret/text")) {
        // Where the root-only file still exists, its text is unchanged.
        EXPECT_EQ(sb.Read("/secret/text"), kSecret);
    }
    // What was set aside is out of every user's reach.
    for (const std::string &e : DirEntries(sb.Path("/tmp"))) {
        if (e.rfind(".taken-", 0) == 0) {
            ASSERT_EQ(lstat(sb.Path("/tmp/" + e).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            // Each set-aside folder is root's with mode 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetKeyValueInTmp, testing::ValuesIn(kPlants), CaseName());

// Root's own file in /tmp is rewritten as it is, owner and mode kept.
TEST(SetKeyValueInTmpOwn, RootsOwnFileIsRewritten) {
    Sandbox sb;
    // Root's own regular file, mode 0600.
    sb.Write("/tmp/customized_reason", "a=1\n", 0600);
    SandboxResult r = sb.RunFn([] {
        return VLIBCFileSetKeyValue("/tmp/customized_reason", "can_continue", "no", nullptr);
    });
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    // The new key is appended in place and no .taken folder appears.
    EXPECT_EQ(TmpFiles(sb), Lines{"/tmp/customized_reason: a=1\ncan_continue=no\n"});
    struct stat st;
    ASSERT_EQ(lstat(sb.Path("/tmp/customized_reason").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing is logged for root's own file.
    EXPECT_EQ(SourceLines(r, "file_set_key_value"), Lines{});
}

// The readers of the library never wait on a FIFO in /tmp and never read
// through a link there: each fails as for a file it cannot open.
TEST(ReadersInTmp, NeverBlockNorFollowALink) {
    Sandbox sb;
    RootOnlyFile(sb);
    // A user's FIFO and a user's link to the root-only file; opening the FIFO for reading would
    // block while no writer exists.
    ASSERT_EQ(mkfifo(sb.Path("/tmp/fifo").c_str(), 0666), 0);
    OwnedByUser(sb, "/tmp/fifo");
    sb.Symlink("/secret/text", "/tmp/link");
    OwnedByUser(sb, "/tmp/link");
    SandboxResult r = sb.RunFn(
        [] {
            // SIGALRM ends the run if any reader blocks.
            alarm(20);
            for (const char *path : {"/tmp/fifo", "/tmp/link"}) {
                char value[64] = "untouched";
                ResetErr();
                const int get = VLIBCFileGetKeyValue(path, "advice", value, sizeof(value), 0);
                printf("%s get=%d %s %s", path, get, value, LastErrText().c_str());
                List sections;
                List lines;
                // Every other reader must return -1, and the check 0, for both paths.
                printf(" sections=%d lines=%d replace=%d pid=%d check=%d\n",
                       VLIBCFileEnumSection(path, sections.ref()),
                       VLIBCFileReadLines(path, lines.ref()),
                       VLIBCFileReplaceSubStr(path, "root-only", "open"), VLIBCPidFileRead(path),
                       VLIBCFileCheckKeyValue(path, "advice", "from a root-only folder", 7));
            }
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(r.out,
              "/tmp/fifo get=-1 untouched [0x0900 file_get_key_value:29] sections=-1 lines=-1 "
              "replace=-1 pid=-1 check=0\n"
              "/tmp/link get=-1 untouched [0x0900 file_get_key_value:29] sections=-1 lines=-1 "
              "replace=-1 pid=-1 check=0\n")
        << r.Describe();
    EXPECT_EQ(sb.Read("/secret/text"), kSecret);
    // No regular file appeared in /tmp; TmpFiles does not list the FIFO or the link.
    EXPECT_EQ(TmpFiles(sb), Lines{});
}

}  // namespace
