// Caseless comparison and upper-casing of Unicode text. Only what every ICU
// since 56 agrees on is expected here.
#include <gtest/gtest.h>

#include <unicode/uclean.h>
#include <unicode/ucol.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "test_support.h"

namespace {

// "ΐ" (Greek small iota with dialytika and tonos): three units upper-cased.
constexpr const char kIotaDialytikaTonos[] = "\xCE\x90";
// The upper-case form of kIotaDialytikaTonos: three code points in six bytes. Upper-casing the
// two-byte source into a 7-byte buffer leaves room for the terminator. A 6-byte buffer does not.
constexpr const char kIotaUpper[] = "\xCE\x99\xCC\x88\xCC\x81";
// 'a' followed by the byte 0xFF, which never occurs in valid UTF-8. The failure cases use it to
// get past the parameter checks and reach the conversion failure.
constexpr const char kInvalid[] = "a\xFF";

// Each case expects exactly -1, 0 or 1, not just a sign. Strings whose upper-case forms match
// compare equal even when their byte lengths differ: the two-byte ΐ equals its six-byte upper-case
// form.
TEST(UnicodeCaseCmp, OrdersUpperCaseForms) {
    struct Case {
        const char *s1, *s2;
        int result;
    } const cases[] = {
        {"abc", "ABC", 0},
        {"a", "b", -1},
        {"b", "a", 1},
        {"B", "a", 1},
        {"", "", 0},
        {"", "a", -1},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},  // été, ÉTÉ
        {"e", "\xC3\xA9", -1},                          // accents stay apart
        {"\xC3\xA9", "e", 1},
        {"stra\xC3\x9F"
         "e",
         "STRASSE", 0},  // the sharp s upper-cases to SS
        {kIotaDialytikaTonos, kIotaUpper, 0},
    };
    // Both strings go into the failure message, so a failing case names its pair.
    for (const Case &c : cases) {
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.s1, c.s2), c.result) << c.s1 << " / " << c.s2;
    }
}

// Null arguments and undecodable UTF-8 both return -2, but they leave different error records. An
// invalid second string records a different line than an invalid first one, so each side is
// checked on its own. The truncated lead byte records the same as kInvalid in first place.
TEST(UnicodeCaseCmp, FailuresGiveMinusTwo) {
    struct Case {
        const char *s1, *s2;
        ErrRecord err;
    } const cases[] = {
        {nullptr, "a", {0x0d00, "unicode_utf8str_case_cmp", 32}},
        {"a", nullptr, {0x0d00, "unicode_utf8str_case_cmp", 32}},
        {kInvalid, "a", {0x8000, "unicode_utf8str_case_cmp", 58}},
        {"a", kInvalid, {0x8000, "unicode_utf8str_case_cmp", 86}},
        {"\xC3", "a", {0x8000, "unicode_utf8str_case_cmp", 58}},  // cut short
    };
    for (const Case &c : cases) {
        // Clearing the record first means that LastErr shows only this call. A record left by an
        // earlier case cannot then match.
        ResetErr();
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.s1, c.s2), -2) << c.err;
        EXPECT_EQ(LastErr(), c.err);
    }
}

// The return is always the byte length of the whole upper-case form, whatever cbDst is. The
// expectations show three cases. When cbDst exceeds that length, dst gets the string. When cbDst
// is from 1 up to the length, dst gets an empty string: "hello" with cbDst 5 returns 5 and leaves
// "". With cbDst 0, dst is not written at all.
TEST(UnicodeUtf8Upper, WritesWhatFitsAndAlwaysTellsTheLength) {
    struct Case {
        const char *src;
        int cbDst;
        int result;
        const char *dst;  // NULL: dst untouched
    } const cases[] = {
        {"hello", 6, 5, "HELLO"},
        {"hello", 5, 5, ""},
        {"hello", 1, 5, ""},
        {"hello", 0, 5, nullptr},
        {"", 4, 0, ""},
        {"", 0, 0, nullptr},
        {"stra\xC3\x9F"
         "e",
         16, 7, "STRASSE"},
        {"\xC3\x9F", 3, 2, "SS"},  // two bytes stay two bytes
        {kIotaDialytikaTonos, 7, 6, kIotaUpper},
        {kIotaDialytikaTonos, 6, 6, ""},
        {"\xC3\xA9t\xC3\xA9", 16, 5, "\xC3\x89T\xC3\x89"},
    };
    for (const Case &c : cases) {
        char dst[32];
        // The '#' fill shows which bytes the call leaves alone. With cbDst 0 the first byte must
        // still be '#'.
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.src, dst, c.cbDst), c.result) << c.src << c.cbDst;
        if (c.dst == nullptr) {
            EXPECT_EQ(dst[0], '#') << c.src << " with cbDst 0 writes nothing";
        } else {
            EXPECT_STREQ(dst, c.dst) << c.src << c.cbDst;
        }
    }
    // A null dst with cbDst 0 only measures.
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("abc", nullptr, 0), 3) << "measuring needs no buffer";
}

// Failures return -1 here, not -2. A null src, a negative cbDst, or a null dst with a nonzero size
// leaves the parameter record. Invalid UTF-8 leaves the conversion record, even when the call is
// only measuring.
TEST(UnicodeUtf8Upper, Failures) {
    char dst[8];
    struct Case {
        const char *src;
        char *dst;
        int cbDst;
        ErrRecord err;
    } const cases[] = {
        {nullptr, dst, 8, {0x0d00, "unicode_utf8str_upper", 34}},
        {"a", dst, -1, {0x0d00, "unicode_utf8str_upper", 34}},
        {"a", nullptr, 1, {0x0d00, "unicode_utf8str_upper", 34}},
        {kInvalid, dst, 8, {0x8000, "unicode_utf8str_upper", 64}},
        {kInvalid, nullptr, 0, {0x8000, "unicode_utf8str_upper", 64}},
    };
    for (const Case &c : cases) {
        ResetErr();
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.src, c.dst, c.cbDst), -1) << c.err;
        EXPECT_EQ(LastErr(), c.err);
    }
}

// The buffers come from malloc, and VLIBCUnicodeUtf16StrUpper may swap in a larger one through the
// pointer it is given. They are therefore released with free.
struct FreeDeleter {
    void operator()(UChar *p) const { free(p); }
};

// Upper-cases src into a fresh heap buffer of cch units.
struct Upper16 {
    // The length in UTF-16 units of the upper-case form, or -1 on failure.
    int result;
    // The units read up to the terminator; empty when result is negative.
    std::u16string text;
};
// Passes the address of buf, so the callee can replace the allocation. The owner takes whatever
// buf points to after the call. The callers here always give a positive cch.
Upper16 Utf16Upper(const char16_t *src, int cch) {
    UChar *buf = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(cch)));
    int n = VLIBCUnicodeUtf16StrUpper(src, &buf, cch);
    // The owner is created only after the call, because buf may no longer be the block that malloc
    // returned.
    std::unique_ptr<UChar, FreeDeleter> owner(buf);
    // The result is terminated inside the (possibly grown) buffer: the
    // sanitizer build reads no further than that.
    return {n, n >= 0 ? std::u16string(buf) : u""};
}

// Every case expects the complete upper-case text back, whether the buffer has spare room, exactly
// the result length with no room for the terminator, or less. So any result that does not fit
// together with its terminator must come back in a grown buffer. For example, "abc" with cch 3
// gives result 3 and "ABC".
TEST(UnicodeUtf16Upper, GrowsTheBufferOnceWhenTheResultDoesNotFit) {
    struct Case {
        const char16_t *src;
        int cch;
        int result;
        const char16_t *upper;
    } const cases[] = {
        {u"abc", 4, 3, u"ABC"},
        {u"abc", 3, 3, u"ABC"},  // fills the buffer exactly: no room to terminate
        {u"abc", 1, 3, u"ABC"},
        {u"\u00DF", 3, 2, u"SS"},
        {u"\u00DF", 2, 2, u"SS"},
        {u"\u0390", 3, 3, u"\u0399\u0308\u0301"},  // the buffer the comparison gives it
        {u"\u0390", 1, 3, u"\u0399\u0308\u0301"},
        {u"", 1, 0, u""},
    };
    for (const Case &c : cases) {
        Upper16 u = Utf16Upper(c.src, c.cch);
        EXPECT_EQ(u.result, c.result) << c.cch;
        EXPECT_EQ(u.text, c.upper) << c.cch;
    }
}

// Parameter failures: a null ppDst, a cch of 0, and a null src. The last case passes a null buffer
// with cch 8, so the mapping fails for a reason other than room and leaves a different record.
TEST(UnicodeUtf16Upper, Failures) {
    UChar *buf = static_cast<UChar *>(malloc(8 * sizeof(UChar)));
    std::unique_ptr<UChar, FreeDeleter> owner(buf);
    UChar *none = nullptr;
    struct Case {
        const UChar *src;
        UChar **ppDst;
        int cch;
        ErrRecord err;
    } const cases[] = {
        {u"a", nullptr, 8, {0x0d00, "unicode_utf16str_upper", 28}},
        {u"a", &buf, 0, {0x0d00, "unicode_utf16str_upper", 28}},
        {nullptr, &buf, 8, {0x0d00, "unicode_utf16str_upper", 28}},
        // A mapping that fails for another reason than room: no buffer.
        {u"a", &none, 8, {0x8000, "unicode_utf16str_upper", 41}},
    };
    for (const Case &c : cases) {
        ResetErr();
        EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(c.src, c.ppDst, c.cch), -1) << c.err;
        EXPECT_EQ(LastErr(), c.err);
    }
    // After every failure buf must still be the original block, so owner frees the right pointer.
    // none must still be null.
    EXPECT_EQ(buf, owner.get());
    EXPECT_EQ(none, nullptr);
}

// ICU's memory can be cut off through its own allocator hooks; with the root
// data loaded beforehand, only the collator itself then fails to open.
bool gIcuMemoryFails = false;
// The allocator hooks route ICU through malloc and realloc. They return nullptr while
// gIcuMemoryFails is set. The context argument is ignored.
void *IcuAlloc(const void *, size_t size) {
    return gIcuMemoryFails ? nullptr : malloc(size);
}
void *IcuRealloc(const void *, void *p, size_t size) {
    return gIcuMemoryFails ? nullptr : realloc(p, size);
}
// Freeing always works, so blocks allocated before memory was cut off can still be released.
void IcuFree(const void *, void *p) {
    free(p);
}

// The collator cache lives as long as its process: every case below runs in
// a process of its own, started afresh from the program file.
class UnicodeCollatorDeathTest : public testing::Test {
  protected:
    // The style is set in the constructor, so it is already in force when each EXPECT_EXIT below
    // forks its child.
    UnicodeCollatorDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// There are two separate processes. In the first, two direct opens must return the same pointer.
// In the second, a comparison opens the collator, and later direct opens must return that same
// cached one. Each child prints to stderr because EXPECT_EXIT matches its pattern against stderr.
// It then calls _exit, so no exit-time output follows that line.
TEST_F(UnicodeCollatorDeathTest, FirstOpenIsCachedForTheProcess) {
    EXPECT_EXIT(
        {
            UCollator *first = VLIBCUnicodeOpenCollator();
            fprintf(stderr, "open=%d same=%d\n", first != nullptr,
                    first == VLIBCUnicodeOpenCollator());
            _exit(0);
        },
        testing::ExitedWithCode(0), "^open=1 same=1\n$");
    EXPECT_EXIT(
        {
            int cmp = VLIBCUnicodeUtf8StrCaseCmp("x", "X");  // opens it
            UCollator *coll = VLIBCUnicodeOpenCollator();
            fprintf(stderr, "cmp=%d open=%d same=%d\n", cmp, coll != nullptr,
                    coll == VLIBCUnicodeOpenCollator());
            _exit(0);
        },
        testing::ExitedWithCode(0), "^cmp=0 open=1 same=1\n$");
}

// The order of steps matters. The hooks go in before this process uses ICU, which the expected
// U_ZERO_ERROR confirms. A root collator is then opened and closed while memory still works, and
// only then is memory cut off. Both the direct open and the comparison then fail with the open's
// record, and the comparison returns -2. Once memory is back, the next open succeeds and is
// cached, and "a" against "b" gives -1. This shows that the failed open was not cached.
TEST_F(UnicodeCollatorDeathTest, FailedOpenIsRetried) {
    EXPECT_EXIT(
        {
            UErrorCode status = U_ZERO_ERROR;
            u_setMemoryFunctions(nullptr, IcuAlloc, IcuRealloc, IcuFree, &status);
            ucol_close(ucol_open("", &status));
            gIcuMemoryFails = true;
            ResetErr();
            UCollator *none = VLIBCUnicodeOpenCollator();
            ErrRecord openErr = LastErr();
            ResetErr();
            int cmp = VLIBCUnicodeUtf8StrCaseCmp("a", "b");
            ErrRecord cmpErr = LastErr();
            gIcuMemoryFails = false;
            UCollator *coll = VLIBCUnicodeOpenCollator();
            fprintf(stderr, "%s none=%d open=%d/%s/%d cmp=%d rec=%d/%d coll=%d same=%d after=%d\n",
                    u_errorName(status), none == nullptr, openErr.code, openErr.file.c_str(),
                    openErr.line, cmp, cmpErr.code, cmpErr.line, coll != nullptr,
                    coll == VLIBCUnicodeOpenCollator(), VLIBCUnicodeUtf8StrCaseCmp("a", "b"));
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "^U_ZERO_ERROR none=1 open=2304/unicode_open_collator/31 cmp=-2 rec=2304/31 coll=1 "
        "same=1 after=-1\n$");
}

}  // namespace
