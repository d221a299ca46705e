// Text-file and string utilities on top of the key=value format and the
// string list.
#pragma once

#include <sys/stat.h>
#include <cstdio>

#include "platform_list.h"

// Flags of VLIBCFileLineMatch, handed on by VLIBCFileEnumDir.
enum : int {
    VLIBC_FILE_MATCH_PREFIX = 0x2,      // the text begins with the pattern
    VLIBC_FILE_MATCH_SUFFIX = 0x4,      // the text up to its last newline ends with it
    VLIBC_FILE_MATCH_CASELESS = 0x400,  // both texts upper-cased first
    VLIBC_FILE_ENUM_DIR = 0x40,         // VLIBCFileEnumDir: take directories
    VLIBC_FILE_ENUM_REG = 0x80,         // VLIBCFileEnumDir: take regular files
};

// Appends the name of every section header of the file to the list; the
// list's item count, or -1.
int VLIBCFileEnumSection(const char *file, StrList **pp);
// Replaces every occurrence of szOld by szNew: the number of replacements,
// 0 when there was none (the file untouched), -1 on failure.
int VLIBCFileReplaceSubStr(const char *file, const char *szOld, const char *szNew);
// 1 when the key's value equals value ignoring ASCII case, 0 when it differs
// or cannot be read, dflt when the key is absent.
int VLIBCFileCheckKeyValue(const char *file, const char *key, const char *value, int dflt);
// Makes sure a regular file is at path, creating a missing one empty: 0, or -1.
int VLIBCFileTouch(const char *path);
// Appends the names of the entries of dir that pass the flags and the pattern
// (NULL: every name); the list's item count, or -1.
int VLIBCFileEnumDir(const char *dir, const char *pattern, StrList **pp, int flags);
// 1 when line matches pattern, else 0.
int VLIBCFileLineMatch(const char *line, const char *pattern, int flags);
// Appends the file's text to the list in pieces of at most 1023 bytes: 0 at
// the end of the file, -1 on failure.
int VLIBCFileReadLines(const char *file, StrList **pp);
// Reads the file in the same pieces, each handed to pfn with the number of
// bytes read (a NUL byte among them does not end a piece): 0 at the end of
// the file, -1 on failure, or the first non-zero answer of pfn, which ends
// the reading.
int VLIBCFileReadPieces(const char *file, int (*pfn)(const char *piece, size_t cb, void *arg),
                        void *arg);
// rename that never replaces what stands at szTo (EEXIST): 0, or -1 with
// errno. Where the kernel or the file system lacks the flag, a second name
// and the removal of the first, only while it still holds the file; for a
// directory or a file system without second names, a look first. When the
// first name cannot go, the second is taken back while it still holds the
// file: -1 with the errno of the removal; -2 with that errno when the taking
// back failed too (the file keeps a second name, at szTo or at a take of it
// beside). -2 with EBUSY when another file was renamed to szFrom meanwhile:
// that one stays, and the file is at szTo.
int VLIBCFileRenameNoReplace(const char *szFrom, const char *szTo);
// What a take of a file adds to a name: a take's own folder is named
// ".taken-" and the six characters of mkdtemp; an earlier form, which is
// still taken up, named the file "<name>.taken-XXXXXX".
inline constexpr char VLIBCFileTakenInfix[] = ".taken-";
// Takes the file at szPath away from its name when it is the file of st
// (device, inode, size and change time), to a fresh name in szTaken:
// "<szDir>/.taken-XXXXXX/<base name>", a folder of its own in szDir (beside
// the file when szDir is NULL) that holds the file under its name, so that
// a take fits wherever the file does. The caller keeps that file open (or
// under another name), so that no other file can be given its inode number
// meanwhile. 1 taken; 0 the name does not hold that file (a file taken
// meanwhile is back, or gone when a newer one took the name); -1 nothing was
// moved; -2 the other file could not go back and stays at szTaken.
int VLIBCFileTakeIfSame(const char *szPath, const struct stat &st, const char *szDir, char *szTaken,
                        int cbTaken);
// Puts a taken file back at szPath, never over a file that holds the name by
// now: then the taken one, older, goes. 0 (also when it was gone already),
// or -1 with errno, the file still at szTaken. The take's folder goes with
// the file.
int VLIBCFileTakenPutBack(const char *szTaken, const char *szPath);
// Renames a taken file to szTo (over what stands there, as rename does), or
// removes it (szTo NULL); the take's folder goes with it. 0, or -1 with
// errno, the file still at szTaken.
int VLIBCFileTakenRelease(const char *szTaken, const char *szTo);
// 1 when szEntry is the name of a take's own folder, else 0.
int VLIBCFileTakenFolderIs(const char *szEntry);
// The length of the name a take of the earlier form left szEntry of
// ("<name>.taken-XXXXXX"), or -1 when szEntry is no such take.
int VLIBCFileTakenNameLen(const char *szEntry);
// 1 when the folder that holds szPath may be written by others than root
// and the caller (writable by all, or by a group other than root's, or owned
// by another user: /tmp, a volume's folder), 0 when not, -1 with errno when
// it cannot be looked at.
int VLIBCFileFolderIsShared(const char *szPath);
// 1 when *pSt is a regular file of its own: one name only, owned by root or
// by the caller; else 0.
int VLIBCFileIsOwn(const struct stat *pSt);
// Opens szPath for reading as a regular file, never blocking on what stands
// there (a FIFO or a device is not even opened) and, in a shared folder,
// never through a link at the name; with blOwn, a file in a shared folder
// must also be one of its own (VLIBCFileIsOwn). The descriptor (blocking
// again), or -1 with errno: ENOENT nothing there, EISDIR a directory, EINVAL
// something else that is no regular file (a link in a shared folder, a FIFO,
// a socket, a device), EPERM a file that is not one of its own, or what the
// look or the open met. *pSt (may be NULL) gets the status of the file, or of
// what was judged (not followed in a shared folder).
int VLIBCFileOpenRegular(const char *szPath, int blOwn, struct stat *pSt);
// The same, as a stream for reading: NULL with errno on failure.
FILE *VLIBCFileOpenRegularStream(const char *szPath, int blOwn);
// Moves what stands at szPath, judged as *pSt (lstat), away from the name
// while the name still holds it: a link, a FIFO, a socket or a device node
// is removed (2); a file or a folder, with all it holds, is kept in a take
// of its own beside it, "<dir>/.taken-XXXXXX/<name>" in szAside (1). 0 when
// the name holds something else by now (or nothing), -1 with errno when
// nothing was moved, or when the take could not be undone (szAside set).
int VLIBCFileSetAside(const char *szPath, const struct stat *pSt, char *szAside, int cbAside);
// Removes what runs cut off before their rename left beside szPath: files
// named "<szPath>.XXXXXX" (six characters of mkstemp's alphabet) that are
// regular files of the caller's own; a link, a folder or another user's file
// at such a name stays. pfnTell (may be NULL) is told of each with 0 when it
// went, else the errno of its removal. The number removed, or -1 with errno
// when the folder cannot be read. It needs the C library alone.
int VLIBCFileLeftoversRemove(const char *szPath,
                             void (*pfnTell)(const char *szLeftover, int err, void *arg),
                             void *arg);
// Appends every non-empty token of s to the list: the number of tokens, or -1.
int VLIBCStringTok(const char *s, const char *delims, StrList **pp);
