// Shell command lines of the updater: how the outcome of a command run with
// system() is judged, command lines with their paths as shell words, and the
// mount of the disk's system partition.
#pragma once

#include <cstddef>

// Where the updater mounts the system partition of the disk.
inline constexpr const char RootPartitionMountPoint[] = "/tmpRoot";

// The exit code of a command from the status that system() returned: its
// exit value; 255 when system() itself failed (status -1); 128 plus the
// signal number for a command ended by a signal, so that a decompression or
// a copy killed halfway never counts as done. Every updater step that
// judges a system() command by its exit code goes through this.
int UPDTSystemExitCode(int status);

// A command line into the buffer, from a format with only %s, %d and %%:
// each %s argument becomes one shell word, quoted unless it consists of
// letters, digits and "/._-+,:@%" alone (so ordinary paths stay as they
// are); a %s between double quotes of the format stays inside them, with
// '"', '\', '$' and '`' escaped. 0, or -1 (buffer emptied) when the line
// would not fit, an argument is NULL or the format holds another conversion.
int UPDTFormatCommand(char *szCmd, size_t cbCmd, const char *szFmt, ...)
    __attribute__((format(printf, 3, 4)));

// Runs the command line with system(): 0 when it ran and exited with 0, else -1.
int UPDTExecute(const char *szCmd);
// Unmounts the mount point ("-f" inside a network install, else "-R"): the exit code.
int UPDTUmount(const char *szMountPoint);
// Mounts the device at "/tmpRoot" (0 also when it already is), else the
// exit code of the failed mkdir or mount.
int UPDTMountRootPartition(const char *szDevPath);
