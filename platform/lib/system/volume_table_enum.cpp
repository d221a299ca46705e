// The storage service's volume table: one volume per line of six columns,
// read afresh through the caller's row filter.
#include <syslog.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_list.h"
#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_table_enum";
constexpr const char kDelims[] = " \t\n";
constexpr int kColumns = 6;
// Longest piece the line reader hands out.
constexpr size_t kPieceMax = 1023;

struct WordCode {
    const char *szWord;
    int code;
};
constexpr WordCode kLocations[] = {
    {"loc-internal", VOLTAB_LOC_INTERNAL},
    {"loc-eunit", VOLTAB_LOC_EUNIT},
    {"loc-usb", VOLTAB_LOC_USB},
    {"loc-esata", VOLTAB_LOC_ESATA},
};
constexpr WordCode kContainers[] = {
    {"cnr-cross", VOLTAB_CNR_CROSS},
    {"cnr-internal", VOLTAB_CNR_INTERNAL},
    {"cnr-eunit", VOLTAB_CNR_EUNIT},
};

template <size_t N>
int CodeOf(const WordCode (&table)[N], const char *szWord, int dflt) {
    for (const WordCode &w : table) {
        if (strcmp(w.szWord, szWord) == 0) {
            return w.code;
        }
    }
    return dflt;
}

int LocationOf(const char *szWord) {
    int loc = CodeOf(kLocations, szWord, -1);
    if (loc < 0) {
        syslog(LOG_DEBUG, "%s:%d Invalid location [%s] in volumetab column", kSrc, 69, szWord);
    }
    return loc;
}

// Fills the row from its six columns: false for a row error.
bool FillRow(VolTabRow *row, const StrList *cols) {
    const char *szMountPoint = VLIBCListGet(cols, 1);
    // A cut mount point would be measured and searched as another path.
    if (strlen(szMountPoint) >= sizeof(row->szMountPoint)) {
        return false;
    }
    snprintf(row->szDevice, sizeof(row->szDevice), "%s", VLIBCListGet(cols, 0));
    snprintf(row->szMountPoint, sizeof(row->szMountPoint), "%s", szMountPoint);
    row->status = strcmp(VLIBCListGet(cols, 2), "crashed") == 0 ? VOLTAB_STATUS_CRASHED
                                                                : VOLTAB_STATUS_NORMAL;
    row->task =
        strcmp(VLIBCListGet(cols, 3), "building") == 0 ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE;
    row->location = LocationOf(VLIBCListGet(cols, 4));
    row->container = CodeOf(kContainers, VLIBCListGet(cols, 5), VOLTAB_CNR_OTHER);
    return row->location > 0;
}

// The table's lines as the reader hands them out: the first piece of each,
// its bytes counted (a NUL byte among them ends no piece), and whether the
// line went on beyond it.
struct TableLine {
    std::string first;
    bool tooLong = false;
};
struct TableLines {
    std::vector<TableLine> lines;
    bool goesOn = false;  // the last piece filled the reader's buffer without a newline
};

int TakePiece(const char *piece, size_t cb, void *arg) {
    auto *t = static_cast<TableLines *>(arg);
    try {
        if (!t->goesOn) {
            t->lines.push_back({std::string(piece, cb), false});
        } else if (!(cb == 1 && piece[0] == '\n')) {
            // More than its newline came apart: a longer line is one bad row.
            t->lines.back().tooLong = true;
        }
    } catch (...) {
        return -1;
    }
    t->goesOn = cb == kPieceMax && piece[cb - 1] != '\n';
    return 0;
}

// Length of a line without its newline, for messages.
int TextLen(const char *line) {
    return static_cast<int>(strcspn(line, "\n"));
}
}  // namespace

int KESTVolumeTableEnum(VolTabRow **ppList, VolTabFilter *pFilter) {
    if (ppList == nullptr || pFilter == nullptr || pFilter->pfnFilter == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", kSrc, 90);
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 91);
        return -1;
    }
    // Whatever path returns, the caller never holds an old or a freed list.
    *ppList = nullptr;
    if (VLIBCFileIsRegular(KESTVolumeTableFile) != 1) {
        return 0;
    }
    StrListOwner cols(512);
    if (cols.list == nullptr) {
        return -1;
    }
    TableLines table;
    if (VLIBCFileReadPieces(KESTVolumeTableFile, TakePiece, &table) != 0) {
        syslog(LOG_DEBUG, "%s:%d Fail to open [%s]", kSrc, 108, KESTVolumeTableFile);
        return -1;
    }
    VolTabRow *taken = nullptr;
    for (const TableLine &tableLine : table.lines) {
        const char *line = tableLine.first.c_str();
        VLIBCListClear(cols.list);
        if (tableLine.tooLong || VLIBCStringTok(line, kDelims, &cols.list) != kColumns) {
            syslog(LOG_DEBUG, "%s:%d Wrong volume table row format [%.*s]", kSrc, 119,
                   TextLen(line), line);
            continue;
        }
        auto *row = static_cast<VolTabRow *>(calloc(1, sizeof(VolTabRow)));
        if (row == nullptr) {
            syslog(LOG_DEBUG, "%s:%d calloc failed. %m", kSrc, 125);
            continue;
        }
        if (!FillRow(row, cols.list)) {
            VLIBCErrSet(VLIBC_ERR_VOLUME_TABLE, kSrc, 129);
            syslog(LOG_DEBUG, "%s:%d Fail to parse volume table column from [%.*s]", kSrc, 130,
                   TextLen(line), line);
            free(row);
            continue;
        }
        int answer = pFilter->pfnFilter(row, pFilter->pArg);
        if (answer == VOLTAB_FILTER_DROP) {
            free(row);
            continue;
        }
        if (answer == VOLTAB_FILTER_ABORT) {
            free(row);
            KESTVolumeTableListFree(taken);
            return -1;
        }
        row->pNext = taken;
        taken = row;
        if (answer == VOLTAB_FILTER_TAKE_AND_STOP) {
            break;
        }
    }
    *ppList = taken;
    return 0;
}

void KESTVolumeTableListFree(VolTabRow *pRow) {
    while (pRow != nullptr) {
        VolTabRow *next = pRow->pNext;
        free(pRow);
        pRow = next;
    }
}

int VolumeTableLocationFilter(VolTabRow *pRow, void *pArg) {
    if (pRow == nullptr) {
        return VOLTAB_FILTER_ABORT;
    }
    if (pArg == nullptr) {
        return VOLTAB_FILTER_DROP;
    }
    return (pRow->location & *static_cast<const int *>(pArg)) != 0 ? VOLTAB_FILTER_TAKE
                                                                   : VOLTAB_FILTER_DROP;
}
