// Pre-check of a package before an update: what blocks it or deserves a
// warning, written for the appliance's update interface into the reason file
// ("can_continue" and an HTML "reason") from the package's translated texts.
#pragma once

#include <cstddef>
#include <cstdint>

// The package's texts: the directory of the program and the language.
inline constexpr char PrecheckStringsFile[] = "%s/texts/%s/strings";
// Each text of the strings file is read into this many bytes.
inline constexpr int PrecheckTextSize = 512;

// An installed package that the new version does not run.
struct PrecheckPackage {
    const char *szId;    // its directory under /var/packages
    const char *szName;  // as the reason shows it
};
inline constexpr PrecheckPackage PrecheckIncompatiblePackages[] = {
    {"Ombrel", "Ombrel"},
    {"Tessaly", "Tessaly"},
};
inline constexpr PrecheckPackage PrecheckNeverSupportPackages[] = {
    {"Corvane", "Corvane"},     {"Brimlet", "Brimlet"},        {"Quindle", "Quindle Vault"},
    {"Varrow", "Varrow Vault"}, {"Sentrel", "Sentrel Shield"},
};
// A package is installed and enabled when this is a regular file.
inline constexpr char PrecheckPackageEnabledFile[] = "/var/packages/%s/enabled";
inline constexpr char PrecheckPackageItem[] = "<li style=\"list-style-position: inside;\">%s</li>";

// Cluster systems up to this build cannot keep an LDAP server across the update.
inline constexpr int PrecheckLdapLastBuild = 15016;
inline constexpr char PrecheckLdapService[] = "ldap-server";
// A volume with at most this many bytes free is nearly full.
inline constexpr uint64_t PrecheckFullVolumeBytes = 104857600;
// Where a volume keeps its iSCSI LUNs, with the volume's mount point.
inline constexpr const char *PrecheckIscsiLunFiles[] = {
    "%s/@iSCSITrg/iscsi_lun.conf",
    "%s/@iSCSI/LUN/iscsi_lun.conf",
};

// 0 when nothing blocks or warns, 62 when a reason was written or the
// pre-check could not run. Reads gSelfPath and gLang.
int UPDTPreCheck(void);
// The soft test of the internal volumes' space for the package's add-on
// packages (UPDTVolumeSpaceFactor times them, as the analysis wants): the warning (empty when there
// is space) into szWarning; 0, or -1 when the package cannot be read.
int CheckPackageSizeFullVolume(const char *szStrings, char *szWarning, size_t cbWarning);
// The text with its first "%s" replaced by the argument and every other
// character copied as it stands, cut to the buffer.
void UPDTReplaceFirstString(char *szOut, size_t cbOut, const char *szText, const char *szArg);
