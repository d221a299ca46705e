// The temporary file through which a text file is rewritten: made beside the
// file ("%s.XXXXXX"), given the file's owner, group and mode, and moved over
// it by one rename, so that readers see the old or the new file, never a
// half-written one.
#pragma once

#include <sys/stat.h>
#include <cstdio>
#include <string>

// The step of a rewrite that failed; callers record it under their own lines.
enum class KVTempStep {
    kOk,
    kStat,       // the status of the file being rewritten cannot be read
    kDirectory,  // it is a directory
    kCreate,     // the name does not fit, or mkstemp failed
    kStream,     // the descriptor cannot be opened as a stream
    kFlush,
    kSync,  // fsync, fchown or fchmod
    kClose,
    kRename,
};

// Removed with the object unless Commit moved it over the file.
struct KVTempFile {
    std::string path;
    FILE *fp = nullptr;
    bool committed = false;
    struct stat st = {};  // of the file being rewritten

    KVTempFile() = default;
    ~KVTempFile();
    KVTempFile(const KVTempFile &) = delete;
    KVTempFile &operator=(const KVTempFile &) = delete;

    // Takes the status of file, open as in, and creates the temporary file
    // with fp open on it for writing.
    KVTempStep Begin(FILE *in, const char *file);
    // Flushes and syncs fp, gives the temporary file the owner, group and
    // permission bits (set-id and sticky included) of the file, closes it
    // and renames it onto file.
    KVTempStep Commit(const char *file);
};

// The lines under which a caller records each failed step.
struct KVTempLines {
    int stat, directory, create, stream, flush, sync, close, rename;
};

// Records a failed step under src: 0x2700 for the status, 0x0900 for a
// directory and for making the temporary file, 0x2800 for the rename, 0x0b00
// for the rest.
void KVTempRecord(KVTempStep step, const char *src, const KVTempLines &lines);
