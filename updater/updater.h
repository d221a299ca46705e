// The updater's bottom layer: the run settings, the status files and the
// update log, with the log macros that every source of the updater uses. It
// calls nothing else of the updater; the README's layout names the layers
// above it.
#pragma once

#include <syslog.h>

#include "platform.h"

// Run settings, set by main and the update run.
extern char gVolume[32];
extern char gPatchDir[256];
extern char gLang[8];
extern char gSelfPath[1024];
extern int gGroupUpdate;
extern int gNetInstall;
extern int gSupportEmmcBoot;
// The volume of a group update with eMMC boot (-g).
inline constexpr char EmmcGroupVolume[] = "/tmp";

// Present on a running system; a network install has none (gNetInstall).
inline constexpr char RunningSystemMarker[] = "/initrd";

// Stage letters of the progress file.
enum UpdateStage : char {
    UPDATE_STAGE_ANALYSIS = 'A',
    UPDATE_STAGE_BOOT_MEDIA = 'P',
    UPDATE_STAGE_STAGING = 'C',
    UPDATE_STAGE_DONE = 'R',
    UPDATE_STAGE_DONE_S = 'S',
};

// Status files read by the appliance's update interface.
inline constexpr const char UpdateProgressFile[] = "/tmp/update.progress";
inline constexpr const char UpdateMessageFile[] = "/tmp/update.message";
inline constexpr const char CustomizedReasonFile[] = "/tmp/customized_reason";
inline constexpr const char UpdateLogFile[] = "/var/log/kestupdate.log";

int UPDTWriteStatusFile(const char *szPath, const char *szText, int blWait);
// A line of the run's result (its failure line, its last line), which the
// interface must see: where another process holds the file's lock past the
// retries, the line goes into a new file of root's own (0644) that takes the
// path's place.
int UPDTWriteStatusResult(const char *szPath, const char *szText);
void UPDTSetProgress(char stage, int value);
// The progress line of the run's result: a failure's stage with the negated
// code, or the last stage with 0; never lost to a lock.
void UPDTSetProgressResult(char stage, int value);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTLogWrite(const char *szMsg);
// Advice for the user: "extramsg" of the message file, quoted; a failed
// write is only logged.
void UPDTSetExtraMsg(const char *szAdvice);

// The source file of the last library failure, never NULL, for "%s".
inline const char *UPDTErrFile(void) {
    const char *file = VLIBCErrGetFile();
    return file != nullptr ? file : "(null)";
}

// System-log line of the updater: source name and line first. Every source
// file of the updater names the source its lines carry, after its includes:
//   #define UPDT_SOURCE "updater_util"
// (several files may make up one source).
#define UPDT_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, UPDT_SOURCE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same line at another priority.
#define UPDT_LOG_AT(priority, fmt, ...) \
    syslog(priority, "%s:%d " fmt, UPDT_SOURCE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same with the function's name and line first: "%s(%d): ".
#define UPDT_LOG_FN(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The line with the thread's error record after it, as "[0x%04X %s:%d]".
#define UPDT_LOG_ERR_RECORD(fmt, ...)                                                           \
    do {                                                                                        \
        int errCode_ = VLIBCErrGet();                                                           \
        const char *errFile_ = UPDTErrFile();                                                   \
        int errLine_ = VLIBCErrGetLine();                                                       \
        UPDT_LOG(fmt "[0x%04X %s:%d]", __VA_OPT__(__VA_ARGS__, ) errCode_, errFile_, errLine_); \
    } while (0)

// The same line for a step that serves several sources: the caller names
// the source its lines carry.
#define UPDT_LOG_AS(source, fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, source, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
