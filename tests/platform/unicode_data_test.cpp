// The ICU data that the program links holds what the caseless comparison
// and the upper-casing load: the static configuration links only those
// items instead of ICU's whole data.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unicode/ucol.h>

#include "platform.h"
#include "test_support.h"
#include "unicode_report.h"

namespace {

// The root collator opens from the data without falling back, and orders
// as its collation data says, not by code points.
TEST(UnicodeData, RootCollatorOpensWithoutFallback) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator *coll = ucol_open("", &status);
    EXPECT_EQ(status, U_ZERO_ERROR) << u_errorName(status);
    ASSERT_NE(coll, nullptr);
    ucol_close(coll);

    struct Case {
        const char *s1, *s2;
        int result;
    } const cases[] = {
        {"_", "a", -1},                                  // punctuation before letters
        {"\xE2\x82\xAC", "a", -1},                       // currency too
        {"\xC3\xA4", "z", -1},                           // ä
        {"\xC3\xA9", "f", -1},                           // é
        {"\xC3\xB8", "p", -1},                           // ø
        {"\xC3\xB1", "o", -1},                           // ñ
        {"\xE4\xB8\x80", "\xEA\xB0\x80", 1},             // Han after Hangul
        {"\xC3\xA9t\xC3\xA9", "E\xCC\x81T\xC3\x89", 0},  // precomposed or not
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.s1, c.s2), c.result) << c.s1 << " / " << c.s2;
    }
}

// Over a broad sample, the same answers as with ICU's whole data.
TEST(UnicodeData, SameResultsAsTheWholeData) {
    std::string whole;
    int st = SandboxHostRun({TOVA_UNICODE_WHOLE_DATA}, &whole);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << whole.substr(0, 2000);
    std::string report = UnicodeReport();
    ASSERT_EQ(report.size(), whole.size());
    size_t at = 0;
    while (at < report.size() && report[at] == whole[at]) {
        at++;
    }
    EXPECT_EQ(at, report.size()) << "differs at byte " << at << ": "
                                 << report.substr(at > 40 ? at - 40 : 0, 80)
                                 << "\nwhole data: " << whole.substr(at > 40 ? at - 40 : 0, 80);
}

}  // namespace
