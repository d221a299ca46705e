// Key=value files: reading, setting, and the line functions under them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstring>

#include "platform.h"
#include "test_support.h"

namespace {

struct GetCase {
    const char *name;
    const char *content;
    const char *key;
    int cbValue;
    int flags;
    int result;
    const char *value;  // expected buffer content (buffer starts as "untouched")
    int code;           // expected record when the call fails or finds nothing
    int line;
};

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
    char value[32] = "untouched";
    ResetErr();
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), c.key, value, c.cbValue, c.flags), c.result);
    EXPECT_STREQ(value, c.value);
    if (c.code != 0) {
        EXPECT_EQ(LastErr(), (ErrRecord{c.code, "file_get_key_value", c.line}));
    } else {
        EXPECT_EQ(VLIBCErrGet(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetKeyValue, testing::ValuesIn(kGetCases), CaseName());

TEST(GetKeyValueSize, NullBufferReportsTheSizeOnly) {
    TestDir dir;
    std::string f = dir.Write("conf", "a=hello\n");
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "a", nullptr, 0, 0), 6);
    EXPECT_EQ(VLIBCFileGetKeyValue(f.c_str(), "b", nullptr, 0, 0), 0);
}

TEST(GetKeyValueSize, LongLinesAreReadWhole) {
    TestDir dir;
    std::string big(100000, 'v');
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
    EXPECT_EQ(VLIBCFileGetKeyValue((dir / "missing").c_str(), "a", v, 4, 0), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0900, "file_get_key_value", 29}));
}

struct SetCase {
    const char *name;
    const char *before;  // nullptr: the file does not exist
    const char *key;
    const char *value;
    const char *fmt;
    const char *after;
};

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
    EXPECT_EQ(VLIBCFileSetKeyValue(f.c_str(), c.key, c.value, c.fmt), 1);
    EXPECT_EQ(dir.Read("conf"), c.after);
    char buf[8192];
    EXPECT_GT(VLIBCFileGetKeyValue(f.c_str(), c.key, buf, sizeof(buf), 0), 0);
    EXPECT_STREQ(buf, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetKeyValue, testing::ValuesIn(kSetCases), CaseName());

TEST(SetKeyValueFile, KeepsOwnerGroupAndAllModeBits) {
    TestDir dir;
    std::string f = dir.Write("conf", "a=1\n");
    ASSERT_EQ(chown(f.c_str(), 1024, 100), 0);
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
    EXPECT_EQ(dir.Read("conf"), "a=1\n");
    EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf"});
}

TEST(SetKeyValueFile, FullDiskLeavesTheFileAsItWas) {
    Sandbox sb;
    sb.VolumeImage(4);
    SandboxResult r = sb.RunFn([] {
        std::string big(20000, 'x');
        FILE *fp = fopen("/volume1/conf", "w");
        fprintf(fp, "a=1\nb=%s\n", big.c_str());
        fclose(fp);
        // Fill every last block, reserved ones included (this runs as root).
        if (system("for bs in 65536 4096 1024; do dd if=/dev/zero of=/volume1/fill$bs bs=$bs; "
                   "done >/dev/null 2>&1; sync") != 0) {
            return 99;
        }
        ResetErr();
        int rc = VLIBCFileSetKeyValue("/volume1/conf", "a", "2", nullptr);
        int newRc = VLIBCFileSetKeyValue("/volume1/new", "k", big.c_str(), nullptr);
        printf("%d %d 0x%04X %d\n", rc, newRc, VLIBCErrGet(), access("/volume1/new", F_OK));
        fflush(stdout);
        return system("ls /volume1");
    });
    std::string dump = sb.DumpDevice("md2");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "-1 -1 0x0B00 -1") << r.Describe();
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "conf\nfill1024\nfill4096\nfill65536\nlost+found\n")
        << r.Describe();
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
    for (const Case &c : cases) {
        std::string copy = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(copy.data(), c.key), c.match) << c.line;
    }
    ResetErr();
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
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(VLIBCStringTrimSpace(s.data(), nullptr), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(s.c_str(), c.out) << "[" << c.in << "]";
        std::string src = c.in;
        char dst[32];
        VLIBCStringTrimSpace(src.data(), dst);
        EXPECT_STREQ(dst, c.out);
    }
    ResetErr();
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "string_trim_space", 50}));
    char overlap[] = "  ab  ";
    ResetErr();
    EXPECT_EQ(VLIBCStringTrimSpace(overlap, overlap + 1), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "string_trim_space", 58}));
    EXPECT_EQ(VLIBCStringTrimSpace(overlap + 1, overlap), 2);  // dst before src is allowed
    EXPECT_STREQ(overlap, "ab");
}

TEST(StrSepNonEmpty, SkipsEmptyTokens) {
    char text[] = "==a==b=";
    char *p = text;
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&p, "="), "a");
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&p, "="), "b");
    EXPECT_EQ(VLIBCStrSepNonEmpty(&p, "="), nullptr);
    EXPECT_EQ(VLIBCStrSepNonEmpty(nullptr, "="), nullptr);
    char *null = nullptr;
    EXPECT_EQ(VLIBCStrSepNonEmpty(&null, "="), nullptr);
}

TEST(FileIsRegular, FollowsLinks) {
    TestDir dir;
    std::string f = dir.Write("f", "");
    ASSERT_EQ(symlink(f.c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(f.c_str()), 1);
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
        sb.Remove("/etc.defaults/kestinfo.conf");
        if (c.content != nullptr) {
            sb.Write("/etc.defaults/kestinfo.conf", c.content);
        }
        SandboxResult r = sb.RunFn([&] { return KESTConfDefaultsKeyIsYes(c.key); });
        EXPECT_EQ(r.ExitCode(), c.result) << (c.content ? c.content : "(no file)") << r.Describe();
    }
}

}  // namespace
