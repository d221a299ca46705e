// The appliance's services and their JSON configuration: three layer files
// per service (base, override, runtime) merged member by member at the top
// level, the base file checked against a table of rules; values and string
// lists read from the merged configuration and written back into the layer
// that owns them; which services exist, run, or come from a package.
#pragma once

#include <json-c/json.h>
#include <sys/stat.h>
#include <memory>

#include "platform_list.h"

// Layers of a service's configuration ("type" in the log lines).
enum : int {
    SERVICECFG_LAYER_BASE = 0,      // must exist and pass the rules
    SERVICECFG_LAYER_OVERRIDE = 1,  // optional, written by the config-info lists
    SERVICECFG_LAYER_RUNTIME = 2,   // optional, holds the "custom" list
};

inline constexpr char ServiceCfgBaseDir[] = "/usr/kest/etc/kestservice.d";
inline constexpr char ServiceCfgOverrideDir[] = "/usr/kest/etc/kestservice.override";
inline constexpr char ServiceCfgRuntimeDir[] = "/run/kestservice/service";
// Base files that failed the rules are moved here by the enumeration: the
// folder "error" of the base folder.
inline constexpr char ServiceCfgErrorDir[] = "/usr/kest/etc/kestservice.d/error";
inline constexpr char ServiceCfgErrorName[] = "error";
// The file of a layer; %s is the service name.
inline constexpr const char *ServiceCfgPathFormat[] = {
    "/usr/kest/etc/kestservice.d/%s.cfg",
    "/usr/kest/etc/kestservice.override/%s.cfg",
    "/run/kestservice/service/%s.cfg",
};
inline constexpr char ServiceCfgSuffix[] = ".cfg";

// One rule a base file must pass.
struct ServiceCfgRule {
    const char *key;     // the member
    const char *parent;  // NULL: a member of the top level; else the top-level member holding it
    int jsonType;        // json_type_object, json_type_array or json_type_string
    int optional;        // 1 may be absent, 0 required
};

// Every array that is present must hold an element. Members no rule names
// are not examined. Ends with a row whose key is NULL.
inline constexpr ServiceCfgRule ServiceCfgRuleTable[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_kestservice", nullptr, json_type_array, 1},
    {"conflict_kestservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

// One config-info list: a string array of the configuration.
struct ServiceCfgInfoDef {
    int type;            // one bit, the list's identifier
    const char *key;     // the array member
    const char *parent;  // NULL: the top level; else the top-level member holding the array
    int layer;           // the layer KESTServiceCfgConfigInfoSet writes
};

enum : int {
    SERVICECFG_INFO_VOLUME = 0x1,
    SERVICECFG_INFO_SHARE = 0x2,
    SERVICECFG_INFO_UPSTART = 0x4,
    SERVICECFG_INFO_SYSV = 0x8,
    SERVICECFG_INFO_REQUIRED_SERVICE = 0x10,
    SERVICECFG_INFO_CONFLICT_SERVICE = 0x20,
    SERVICECFG_INFO_FIREWALL_SECTION = 0x40,
    SERVICECFG_INFO_CUSTOM = 0x80,  // the top-level "custom", not the one in "required_resource"
    SERVICECFG_INFO_REQUEST_SERVICE = 0x100,
};

// Ends with a row of type 0 and key NULL.
inline constexpr ServiceCfgInfoDef ServiceCfgInfoTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_LAYER_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_kestservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_kestservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Run mode of a service from its "auto_start" and "pause".
enum : int {
    SERVICE_RUNKEY_START = 1,  // "auto_start" yes
    SERVICE_RUNKEY_STOP = 2,   // "auto_start" no
    SERVICE_RUNKEY_PAUSE = 3,  // "auto_start" pause, or yes with "pause" yes
};

// Releases the one reference a json_object holder owns.
struct JsonObjectPut {
    void operator()(json_object *p) const { json_object_put(p); }
};
using JsonObjectRef = std::unique_ptr<json_object, JsonObjectPut>;

// Files and layers. Objects returned carry one reference for the caller.
int KESTServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);
int KESTServiceCfgValidate(const char *szPath);
json_object *KESTServiceCfgRootObjectGet(const char *szServ, int layer);
void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst);
json_object *KESTServiceCfgMergedObjectGet(const char *szServ);
int KESTServiceCfgRootObjectSet(const char *szPath, json_object *pObj);
int KESTServiceCfgRootObjectSetByType(const char *szServ, json_object *pObj, int layer);
// Appends the full path of every valid base file; moves invalid ones aside.
int KESTServiceCfgEnum(StrList **ppList);

// What the check of a base file found.
enum ServiceCfgVerdict : int {
    SERVICECFG_VERDICT_UNREADABLE = -1,  // absent, not readable now, or a bad argument
    SERVICECFG_VERDICT_VALID = 0,
    SERVICECFG_VERDICT_INVALID = 1,  // read, and not JSON or failing a rule
};
// KESTServiceCfgValidate telling a file it could not read from one it found
// invalid (only the latter may be moved aside). *pSt (may be NULL) gets the
// status of the file that was read, *pFd (may be NULL) its descriptor, kept
// open for the caller to close (-1 when nothing was read).
ServiceCfgVerdict ServiceCfgValidateFile(const char *szPath, struct stat *pSt = nullptr,
                                         int *pFd = nullptr);
// Reads the whole file and parses its text as one JSON value: 0 when it was
// read (*ppObj NULL when the text is not JSON), -1 when it cannot be opened
// or read. *pSt (may be NULL) gets the status of the file that was read, *pFd
// (may be NULL) its descriptor, kept open for the caller to close.
int ServiceCfgFileRead(const char *szPath, json_object **ppObj, struct stat *pSt,
                       int *pFd = nullptr);
// Takes up what takes of files (VLIBCFileTakeIfSame) that were cut off left
// in szDir, of the file szName or (NULL) of any: each goes back to its name
// in szHomeDir while that is free, and goes when a newer file holds it.
void ServiceCfgTakenTakeUp(const char *szDir, const char *szHomeDir, const char *szName);
// The loading of one layer from its path, as KESTServiceCfgRootObjectGet does
// once it has the path.
json_object *ServiceCfgLayerRead(const char *szServ, int layer, const char *szPath);

// Values and config-info lists.
int KESTServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf);
int KESTServiceCfgServiceRunkeyGet(const char *szService, int *pRunkey);
int KESTServiceCfgListGetFromArray(json_object *pObj, const char *szKey, StrList **ppList);
const ServiceCfgInfoDef *ServiceCfgInfoTableGet(void);
// The row of exactly this type, or NULL.
const ServiceCfgInfoDef *ServiceCfgInfoFind(int type);
int KESTServiceCfgConfigInfoGet(const char *szService, int type, StrList **ppList);
int KESTServiceCfgConfigInfoSet(const char *szService, int type, const StrList *pList);

// Service queries.
// Appends the names of the services with a valid base file.
int KESTServiceEnum(StrList **ppList);
// 1 when the run mode is start or pause; 0 otherwise and on failure.
int KESTServiceIsEnabled(const char *szService);
// 1 when "is_package" is exactly "yes"; 0 otherwise and on failure.
int KESTServiceIsPackage(const char *szService);
