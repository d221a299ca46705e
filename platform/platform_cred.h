// Switching the process to a user's credentials, or to those of a program
// file's owner. Failures go to the system log (authorisation facility) only.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <string>

bool InitSupplementaryGroups(const char *szUser, gid_t gid);
bool SwitchEffectiveIds(uid_t uid, gid_t gid);
bool IsGroupIdOne(uid_t uid, gid_t gid);
bool ApplyPasswdCredentials(bool blEffectiveOnly, struct passwd pw);
bool SwitchCredentialsByName(const char *szUser, bool blEffectiveOnly);
bool SwitchCredentialsByName(const std::string &user, bool blEffectiveOnly);
bool SwitchCredentialsByExecutable(const char *szPath, bool blFollowLink);
bool SwitchCredentialsByExecutable(const std::string &path, bool blFollowLink);
bool ResetCredentials(bool blEffectiveOnly, struct passwd pw);
bool ResetCredentialsByName(const char *szUser, bool blEffectiveOnly);
bool ResetCredentialsByName(const std::string &user, bool blEffectiveOnly);
bool ResetCredentialsByExecutable(const char *szPath, bool blFollowLink);
bool ResetCredentialsByExecutable(const std::string &path, bool blFollowLink);
