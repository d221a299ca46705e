// The volume table: rows and their columns, the row filter's answers, and a
// table that is missing or cannot be read.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "volume_support.h"

namespace {

// "device mount status task container location" of every row, one a line.
std::string Rows(const VolTabRow *row) {
    std::string s;
    // Walks the pNext chain in list order and prints the numeric codes the enumeration stored, not
    // the words of the table.
    for (; row != nullptr; row = row->pNext) {
        char b[512];
        snprintf(b, sizeof(b), "%s %s %d %d %d %d\n", row->szDevice, row->szMountPoint, row->status,
                 row->task, row->container, row->location);
        s += b;
    }
    return s;
}

// The value that keeps every row. In FilterAnswers this is answer 0.
int TakeAll(VolTabRow *, void *) {
    return VOLTAB_FILTER_TAKE;
}

// Enumerates through the filter and prints the result and the rows.
std::string Enum(VolTabFilter filter) {
    // A non-null dummy shows that the enumeration overwrites the caller's pointer. "none" is
    // printed only if it writes nullptr.
    VolTabRow *rows = reinterpret_cast<VolTabRow *>(0x1);  // what the caller had
    int rc = KESTVolumeTableEnum(&rows, &filter);
    std::string s = "rc " + std::to_string(rc) + (rows == nullptr ? " none\n" : "\n") + Rows(rows);
    KESTVolumeTableListFree(rows);
    return s;
}

std::string Padded(std::string row, size_t len) {
    // Spaces are added up to len, and a longer row is cut to len.
    row.resize(len, ' ');
    return row;
}

// This 216-byte device is kept cut to 127 bytes, and its row is still taken.
const std::string kLongDevice = "/dev/disk/by-id/" + std::string(200, 'd');
// A mount point this long gets the whole row rejected instead of being cut.
const std::string kLongMountPoint = "/volume9/" + std::string(200, 'm');
// Both its first piece and its tail would pass for rows.
const std::string kLongLine = Padded("/dev/md8 /volume8 x y loc-internal cnr-internal", 1023) +
                              "/dev/md88 /volume88 a b loc-usb cnr-cross";

// Rows come back last-first. Status and task map "normal", "none" and unknown words, including
// "Crashed"/"Building", to 1, and "crashed"/"building" to 2. A row needs exactly six columns split
// by any blanks. An unknown location rejects the row, while an unknown container becomes 8. A line
// over 1023 bytes is rejected as a whole, and its tail is not read as another row.
TEST(VolumeTable, RowsColumnsAndBadRows) {
    Sandbox sb;
    sb.Write(KESTVolumeTableFile,
             "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
             "/dev/md3 /volume2 crashed building loc-eunit cnr-eunit\n"
             "/dev/sdq1 /volumeUSB1/usbshare Crashed Building loc-usb cnr-cross\n"
             "/dev/sdr1 /volumeSATA1/satashare x y loc-esata other\n"
             "\n"
             "/dev/md4 /volume4 x loc-internal cnr-internal\n"
             "/dev/md4 /volume4 x y loc-internal cnr-internal extra\n"
             "\t/dev/md5\t/volume5  x  y loc-internal  cnr-internal  \n"
             "/dev/md6 /volume6 x y loc-cloud cnr-internal\n"
             "/dev/md6 /volume6 x y LOC-INTERNAL cnr-internal\n"
             "/dev/md7 /volume7 x y loc-internal CNR-INTERNAL\n" +
                 kLongLine + "\n" + Padded("/dev/md10 /volume10 x y loc-eunit cnr-eunit", 1023) +
                 "\n" + kLongDevice + " /volume11 x y loc-internal cnr-internal\n" + "/dev/md12 " +
                 kLongMountPoint + " x y loc-internal cnr-internal\n" +
                 "/dev/md13 /volume13 x y loc-usb cnr-internal");
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        printf("%s", Enum({TakeAll, nullptr}).c_str());
        PrintErr("err");
        return 0;
    });
    EXPECT_EQ(r.out,
              "rc 0\n"
              "/dev/md13 /volume13 1 1 2 4\n" +
                  kLongDevice.substr(0, 127) +
                  " /volume11 1 1 2 1\n"
                  "/dev/md10 /volume10 1 1 4 2\n"
                  "/dev/md7 /volume7 1 1 8 1\n"
                  "/dev/md5 /volume5 1 1 2 1\n"
                  "/dev/sdr1 /volumeSATA1/satashare 1 1 8 8\n"
                  "/dev/sdq1 /volumeUSB1/usbshare 1 1 1 4\n"
                  "/dev/md3 /volume2 2 2 4 2\n"
                  "/dev/md2 /volume1 1 1 2 1\n"
                  "err 0xF100 volume_table_enum:129\n")
        << r.Describe();
    const std::string bad = "debug: volume_table_enum:119 Wrong volume table row format [";
    const std::string parse =
        "debug: volume_table_enum:130 Fail to parse volume table column from [";
    EXPECT_EQ(LoggedWithPriority(r),
              (std::vector<std::string>{
                  bad + "]",
                  bad + "/dev/md4 /volume4 x loc-internal cnr-internal]",
                  bad + "/dev/md4 /volume4 x y loc-internal cnr-internal extra]",
                  "debug: volume_table_enum:69 Invalid location [loc-cloud] in volumetab column",
                  parse + "/dev/md6 /volume6 x y loc-cloud cnr-internal]",
                  "debug: volume_table_enum:69 Invalid location [LOC-INTERNAL] in volumetab column",
                  parse + "/dev/md6 /volume6 x y LOC-INTERNAL cnr-internal]",
                  bad + kLongLine.substr(0, 1023) + "]",
                  // A mount point that does not fit is not acted on cut short.
                  parse + "/dev/md12 " + kLongMountPoint + " x y loc-internal cnr-internal]",
              }));
}

// A NUL byte ends no line: a long line that holds one is still one bad row,
// and a short one is one row of what comes before it.
TEST(VolumeTable, ALineWithANulByteIsOneRow) {
    const std::string nul(1, '\0');
    Sandbox sb;
    // The lines hold: 1023 bytes with a NUL, then a tail; a short line with a NUL; 1023 bytes
    // ending in a NUL; and a plain row.
    sb.Write(KESTVolumeTableFile,
             Padded("/dev/md8 /volume8 x y loc-internal cnr-internal" + nul, 1023) +
                 "/dev/md88 /volume88 a b loc-usb cnr-cross\n" +
                 "/dev/md9 /volume9 x y loc-internal cnr-internal" + nul +
                 "/dev/md99 /volume99 a b loc-usb cnr-cross\n" +
                 Padded("/dev/md10 /volume10 x y loc-eunit cnr-eunit" + nul, 1023) + "\n" +
                 "/dev/md1 /volume1 x y loc-eunit cnr-eunit\n");
    SandboxResult r = sb.RunFn([] {
        printf("%s", Enum({TakeAll, nullptr}).c_str());
        return 0;
    });
    // Only the text before each NUL is parsed, and the rows still come back last-first.
    EXPECT_EQ(r.out,
              "rc 0\n"
              "/dev/md1 /volume1 1 1 4 2\n"
              "/dev/md10 /volume10 1 1 4 2\n"
              "/dev/md9 /volume9 1 1 2 1\n")
        << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r),
              std::vector<std::string>{"debug: volume_table_enum:119 Wrong volume table row "
                                       "format [/dev/md8 /volume8 x y loc-internal cnr-internal]"});
}

// Scripted answers, one per row in file order; the rows met are noted.
struct Script {
    // Handed out one per row. Once they run out, the scripted filter answers 0.
    std::vector<int> answers;
    std::string met;
    size_t next = 0;
};

// Adding 7 skips "/volume" and leaves each mount point's number. That number is noted for every
// row the filter is asked about.
int Scripted(VolTabRow *row, void *arg) {
    auto *s = static_cast<Script *>(arg);
    s->met += std::string(row->szMountPoint + 7) + " ";
    return s->next < s->answers.size() ? s->answers[s->next++] : 0;
}

struct FilterCase {
    const char *name;
    std::vector<int> answers;
    const char *want;  // result, volumes handed out, rows met
};

// Answer 0 takes a row, 1 drops it, and 2 takes it and stops. Answer 3 aborts: the result is -1
// and no rows are handed out, even ones already taken. Any other value takes. Taken rows come back
// last-first.
const FilterCase kFilterCases[] = {
    {"TakeEvery", {0, 0, 0, 0}, "0 out 4 3 2 1 met 1 2 3 4 "},
    {"Drop", {1, 0, 1, 0}, "0 out 4 2 met 1 2 3 4 "},
    {"DropEvery", {1, 1, 1, 1}, "0 none met 1 2 3 4 "},
    {"TakeAndStopAtTheFirst", {2, 0, 0, 0}, "0 out 1 met 1 "},
    {"TakeAndStopAtTheThird", {0, 1, 2, 0}, "0 out 3 1 met 1 2 3 "},
    {"AbortAfterTaking", {0, 0, 3, 0}, "-1 none met 1 2 3 "},
    {"AbortAtTheFirst", {3}, "-1 none met 1 "},
    {"OtherAnswersTake", {7, -1, 4, 0}, "0 out 4 3 2 1 met 1 2 3 4 "},
};

TEST(VolumeTable, FilterAnswers) {
    Sandbox sb;
    sb.Write(KESTVolumeTableFile,
             "/dev/md1 /volume1 x y loc-internal cnr-internal\n"
             "/dev/md2 /volume2 x y loc-eunit cnr-eunit\n"
             "/dev/md3 /volume3 x y loc-usb cnr-cross\n"
             "/dev/md4 /volume4 x y loc-esata cnr-cross\n");
    // The same table file is used by every case, and each run enumerates it afresh.
    for (const FilterCase &c : kFilterCases) {
        SCOPED_TRACE(c.name);
        SandboxResult r = sb.RunFn([&] {
            Script s{c.answers, "", 0};
            VolTabRow *rows = reinterpret_cast<VolTabRow *>(0x1);
            VolTabFilter filter = {Scripted, &s};
            ResetErr();
            int rc = KESTVolumeTableEnum(&rows, &filter);
            std::string out = std::to_string(rc) + (rows ? " out" : " none");
            for (const VolTabRow *row = rows; row != nullptr; row = row->pNext) {
                out += std::string(" ") + (row->szMountPoint + 7);
            }
            KESTVolumeTableListFree(rows);
            printf("%s met %s|%d", out.c_str(), s.met.c_str(), LastErr().code);
            return 0;
        });
        EXPECT_EQ(r.out, std::string(c.want) + "|0") << r.Describe();
        // Even an abort leaves the error record at 0 and the log empty.
        EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
    }
}

// The filter answers 0 (take) when the row's location bit is in the mask. It answers 1 (drop) when
// the bit is not in the mask, when the mask is 0, and when the mask is null. A null row gets 3,
// which aborts the enumeration.
TEST(VolumeTable, LocationFilter) {
    VolTabRow row = {};
    const int masks[] = {0, 1, 2, 3, 4, 8, 12, 15};
    std::string answers;
    for (int loc : {1, 2, 4, 8}) {
        row.location = loc;
        for (int mask : masks) {
            answers += std::to_string(VolumeTableLocationFilter(&row, &mask));
        }
        answers += std::to_string(VolumeTableLocationFilter(&row, nullptr)) + " ";
    }
    int mask = 15;
    EXPECT_EQ(answers, "101011101 110011101 111101001 111110001 ");
    EXPECT_EQ(VolumeTableLocationFilter(nullptr, &mask), 3);
    EXPECT_EQ(VolumeTableLocationFilter(nullptr, nullptr), 3);
}

// A missing table and a directory at its path both give 0, no rows and no log.
TEST(VolumeTable, MissingTableIsEmpty) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        printf("%s", Enum({TakeAll, nullptr}).c_str());
        // Not a regular file: the same.
        if (KESTFSMkdirP(KESTVolumeTableFile, nullptr, 0, -1, -1, -1) != 0) {
            // A failed setup returns 1, which makes the output comparison fail.
            return 1;
        }
        printf("%s", Enum({TakeAll, nullptr}).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "rc 0 none\nrc 0 none\n") << r.Describe();
    EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
}

TEST(VolumeTable, UnreadableTableAndBadArguments) {
    Sandbox sb;
    // Mode 0600 makes the table unreadable once the process has dropped root.
    sb.Write(KESTVolumeTableFile, "/dev/md1 /volume1 x y loc-internal cnr-internal\n", 0600);
    SandboxResult r = sb.RunFn([] {
        VolTabRow *rows = nullptr;
        VolTabFilter filter = {TakeAll, nullptr};
        ResetErr();
        int noOut = KESTVolumeTableEnum(nullptr, &filter);
        ErrRecord e1 = LastErr();
        ResetErr();
        int noFilter = KESTVolumeTableEnum(&rows, nullptr);
        VolTabFilter empty = {nullptr, nullptr};
        int noFunction = KESTVolumeTableEnum(&rows, &empty);
        ErrRecord e2 = LastErr();
        printf("%d %d %d %s 0x%04X %s:%d 0x%04X %s:%d\n", noOut, noFilter, noFunction,
               rows ? "rows" : "none", e1.code, e1.file.c_str(), e1.line, e2.code, e2.file.c_str(),
               e2.line);
        if (!BecomeNobody()) {
            return 1;
        }
        ResetErr();
        // An unreadable table gives -1 and no rows. The open failure is logged only at debug
        // priority, and the error record comes from file_read_lines.
        printf("%s", Enum({TakeAll, nullptr}).c_str());
        PrintErr("err");
        return 0;
    });
    EXPECT_EQ(r.out,
              "-1 -1 -1 none 0x0D00 volume_table_enum:91 0x0D00 volume_table_enum:91\n"
              "rc -1 none\n"
              "err 0x0900 file_read_lines:18\n")
        << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r),
              (std::vector<std::string>{
                  "err: volume_table_enum:90 Bad parameters",
                  "err: volume_table_enum:90 Bad parameters",
                  "err: volume_table_enum:90 Bad parameters",
                  "debug: volume_table_enum:108 Fail to open [/run/keststorage/volumetab]",
              }));
}

}  // namespace
