// Exit codes of the updater: the value main returns (the process sees its
// low 8 bits). A failed run also leaves its stage letter with the negated
// code in the progress file.
#pragma once

enum : int {
    UPDT_OK = 0,
    UPDT_ERR_GENERIC = -1,          // bad option, -d on a running system, -a, -f, -k pre
    UPDT_ERR_OPEN_CWD = 1,          // "." cannot be opened
    UPDT_ERR_RESTORE_CWD = 2,       // the saved working directory cannot be re-entered
    UPDT_ERR_PATCH_DIR = 3,         // the patch directory cannot be entered
    UPDT_ERR_MOUNT_ROOT = 5,        // the disk's system partition cannot be mounted
    UPDT_ERR_SYS_VERSION = 6,       // the running system's version records are invalid
    UPDT_ERR_PATCH_VERSION = 7,     // the package's VERSION is missing or invalid
    UPDT_ERR_SYS_UNIQUE = 8,        // the running system's model identity is missing
    UPDT_ERR_PATCH_UNIQUE = 9,      // the package's model identity is missing
    UPDT_ERR_BUILD_NOT_NEWER = 10,  // the package's build is not newer than the system's
    UPDT_ERR_OTHER_MODEL = 12,      // the package is for another model
    UPDT_ERR_MAJOR_TOO_OLD = 13,    // a major version is 1 or below
    UPDT_ERR_BACKUP = 15,           // the boot images cannot be backed up
    UPDT_ERR_NO_SPACE = 16,         // not enough space; the boot images cannot be installed
    UPDT_ERR_BOOT_SCRIPT = 19,      // boot-loader script failed; the image table cannot be filled
    UPDT_ERR_UPGRADE_PATH = 20,     // the running system is too old for this package
    UPDT_ERR_BOOT_MEDIA = 21,       // a boot-media step failed; -b and -f failures
    UPDT_ERR_STAGING = 26,          // staging on the volume failed
    UPDT_ERR_CCC_PREPARE_2 = 56,    // cluster preparation refused (result 2)
    UPDT_ERR_CCC_PREPARE = 57,      // cluster preparation refused (other results)
    UPDT_ERR_CCC_PREPARE_3 = 58,    // cluster preparation refused (result 3)
    UPDT_ERR_MIGRATION_COPY = 61,   // the system-migration copy failed on a dual-head system
    UPDT_ERR_PRECHECK = 62,         // -p wrote a reason, or the pre-check cannot run
};
