// Caseless comparison and upper-casing of Unicode text (ICU).
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// The root-locale collator, opened on first use and kept for the process;
// NULL when it cannot be opened (the next call tries again).
UCollator *VLIBCUnicodeOpenCollator(void);
// Full upper-case mapping (root rules) of src into the heap buffer *ppDst of
// cchDst units, grown once (realloc) when the result and its terminator do
// not fit. The length of the result in units, or -1.
int VLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppDst, int cchDst);
// -1, 0 or 1 as the upper-case forms of the UTF-8 strings collate; -2 on
// any failure.
int VLIBCUnicodeUtf8StrCaseCmp(const char *s1, const char *s2);
// Upper-cases UTF-8 src into dst: the byte length of the result whether or
// not it fitted (dst empty then); cbDst 0 only measures. -1 on failure.
int VLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int cbDst);
