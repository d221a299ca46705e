// The platform library: error record, configuration files, string lists,
// processes, Unicode text, feature flags, checksum files, boot partitions,
// volumes, file systems and service configuration.
#pragma once

#include "platform_boot.h"
#include "platform_checksum.h"
#include "platform_conf.h"
#include "platform_cred.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_flags.h"
#include "platform_fs.h"
#include "platform_gluster.h"
#include "platform_list.h"
#include "platform_lock.h"
#include "platform_power.h"
#include "platform_proc.h"
#include "platform_service.h"
#include "platform_sysinfo.h"
#include "platform_unicode.h"
#include "platform_volume.h"
