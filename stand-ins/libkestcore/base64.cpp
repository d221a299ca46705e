// Stand-in of the appliance core library's Base64 encoder.
#include "kestcore.h"

namespace {
// The symbols are indexed by six-bit groups; the literal's terminator is never read.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

extern "C" int VLIBCBase64SzEncodeFull(const void *pData, int cbData, char *szOut, long cbOut,
                                       int flags) {
    // A null pData with cbData 0 is accepted and yields an empty string.
    if ((pData == nullptr && cbData != 0) || cbData < 0 || szOut == nullptr || flags != 0) {
        return 0;
    }
    // Computed wide: 4 * ceil(INT_MAX / 3) does not fit an int.
    long long need = 4 * ((static_cast<long long>(cbData) + 2) / 3) + 1;
    // For example, 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9; the check comes before any write, so
    // szOut is untouched on failure.
    if (cbOut < need) {
        return 0;
    }
    const auto *in = static_cast<const unsigned char *>(pData);
    char *out = szOut;
    long long i = 0;
    for (; i + 3 <= cbData; i += 3) {
        // Three bytes make 24 bits, cut into four six-bit indexes from the high end.
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One byte left gives two symbols and "==" ("M" gives "TQ=="); two give three symbols and "=".
    if (i < cbData) {
        bool two = i + 1 < cbData;
        unsigned v = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    return 1;
}
