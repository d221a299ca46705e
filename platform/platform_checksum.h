// Checksum files ("checksum.kest") and the verifier of a directory against
// its checksum file. These functions return their error code (VLIBC_ERR_*)
// instead of recording it, and log nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdio>

// The checksum file of a directory, named relative to it.
inline constexpr const char ChecksumFileName[] = "checksum.kest";
// Output of the checksum program for the file being verified; rewritten for
// every data line, readable and writable by root alone.
inline constexpr const char ChecksumTmpFile[] = "/tmp/cksum.tmp";
// The appliance's checksum program, run with "-o" "3" and the path.
inline constexpr const char ChecksumProgram[] = "/usr/bin/cksum";
// Word of the summary line: "#", blanks, the word and the three totals.
inline constexpr const char ChecksumSummaryWord[] = "Kestcksum";

// What the sample rule reports for files it does not read: the offset it
// stands for and the sum a data line must hold.
struct ChecksumFixedSample {
    mode_t type;  // S_IFBLK, S_IFCHR, S_IFIFO, or 0 for an empty file of another type
    long offset;
    long sum;
};
inline constexpr ChecksumFixedSample kChecksumFixedSamples[] = {
    {S_IFBLK, 117, 2552},
    {S_IFCHR, 130, 1814},
    {S_IFIFO, 51, 1824},
    {0, 0, 2767},
};

// The five fields of a data line, each cut at its limit.
struct ChecksumLine {
    char szCrc[16];
    char szSize[16];
    char szName[256];
    char szMark[16];
    char szSum[16];
};

// The three totals of the data lines read so far. A total that overflowed
// can match no summary line.
struct ChecksumTotals {
    int64_t size;
    int64_t mark;
    int64_t sum;
    bool sizeOverflow;
    bool markOverflow;
    bool sumOverflow;
};

// *pMark on entry: the mark (negative: a random offset, as a writer does).
// On success: *pMark the offset sampled, *pSum the sum, *pSize the size, 0.
int KESTChecksumFileSample(const char *path, long *pMark, long *pSum, long *pSize);
// 0x3100 for a NULL or empty directory, else ChecksumVerifyEx(dir, 0).
int KESTChecksumVerify(const char *dir);
// 0 when the directory's checksum file is good and every file it names
// matches; else the code of the first failure.
int ChecksumVerifyEx(const char *dir, int blRequireSummary);
// 0 when the first two tokens of the scratch file's first line are these.
int ChecksumTmpMatch(const char *szCrc, const char *szSize);

// The layers under ChecksumVerifyEx. The checksum file as a stream (read
// to its end or to the first failure):
int ChecksumVerifyStream(FILE *fp, const char *dir, int blRequireSummary);
// One data line into its fields: false when it has fewer than five.
bool ChecksumParseDataLine(const char *szLine, ChecksumLine *pLine);
// A line beginning with "#": 0 when it is a summary line matching the
// totals, else 0x3800.
int ChecksumCheckSummaryLine(const char *szLine, const ChecksumTotals *pTotals);
// One data line against the file it names; adds to the totals.
int ChecksumVerifyLine(const char *dir, const ChecksumLine *pLine, ChecksumTotals *pTotals);
