// The storage service's volume table: one volume per line of six columns,
// read afresh through the caller's row filter.
#include <syslog.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A piece that fills the reader's buffer without a newline goes on in the next.
bool GoesOn(const char *piece) {
    size_t len = strlen(piece);
    return len == kPieceMax && piece[len - 1] != '\n';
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
    StrListOwner lines(512);
    StrListOwner cols(512);
    if (lines.list == nullptr || cols.list == nullptr) {
        return -1;
    }
    if (VLIBCFileReadLines(KESTVolumeTableFile, &lines.list) != 0) {
        syslog(LOG_DEBUG, "%s:%d Fail to open [%s]", kSrc, 108, KESTVolumeTableFile);
        return -1;
    }
    VolTabRow *taken = nullptr;
    const int nPieces = lines.list->nItem;
    for (int i = 0; i < nPieces; i++) {
        const char *line = VLIBCListGet(lines.list, i);
        if (GoesOn(line) && i + 1 < nPieces) {
            if (strcmp(VLIBCListGet(lines.list, i + 1), "\n") == 0) {
                i++;  // only its newline came apart: the line fits
            } else {
                // A longer line is one bad row: its tail is no row of its own.
                syslog(LOG_DEBUG, "%s:%d Wrong volume table row format [%.*s]", kSrc, 119,
                       TextLen(line), line);
                while (i + 1 < nPieces && GoesOn(VLIBCListGet(lines.list, ++i))) {
                }
                continue;
            }
        }
        VLIBCListClear(cols.list);
        if (VLIBCStringTok(line, kDelims, &cols.list) != kColumns) {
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
