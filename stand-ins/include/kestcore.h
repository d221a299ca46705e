// The part of the appliance's core library (libkestcore.so.6) that the
// collector calls. Our own stand-in interface.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Encodes cbData bytes as Base64 text (RFC 4648, padded with "=", no line
// breaks) with its NUL terminator in szOut. It writes no more than cbOut bytes,
// terminator included, and fails when the text and its terminator do not fit:
// 4 * ceil(cbData / 3) + 1 bytes are needed. flags must be 0. Non-zero on
// success, 0 on failure (bad arguments, or the text does not fit; then szOut is
// left as it was).
int VLIBCBase64SzEncodeFull(const void *pData, int cbData, char *szOut, long cbOut, int flags);

#ifdef __cplusplus
}
#endif
