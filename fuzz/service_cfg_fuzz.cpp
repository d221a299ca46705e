// Fuzzes the service configuration: the input is the text of a layer file,
// or (first byte odd) the recipe of a JSON value built from the members the
// configuration knows, which the parser alone would seldom reach. The text is
// checked against the rules, loaded as each of the three layers from a
// scratch path (the layer reader behind the fixed paths), merged, its lists
// read, and written back through the layer writer.
//
// The writer syncs every file to disk; the target therefore writes into a
// tmpfs on /tmp in a mount namespace of its own (it needs root, like the
// other tests), which goes with the process.
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

// The library logs every refusal to the system log: a fuzz run must not
// flood the host's.
extern "C" void syslog(int, const char *, ...) {}

namespace {
std::string gDir;

void Check(bool ok) {
    if (!ok) {
        abort();
    }
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every string of the list once.
void CheckUnique(const StrList *list) {
    for (int i = 0; i < list->nItem; i++) {
        for (int j = i + 1; j < list->nItem; j++) {
            Check(strcmp(VLIBCListGet(list, i), VLIBCListGet(list, j)) != 0);
        }
    }
}
// The bytes of a recipe, zero once used up.
struct Recipe {
    const uint8_t *p;
    size_t n;
    uint8_t Next() {
        if (n == 0) {
            return 0;
        }
        n--;
        return *p++;
    }
};

constexpr const char *kNames[] = {
    "auto_start",
    "init_job_map",
    "upstart",
    "sysv",
    "required_resource",
    "volume",
    "share",
    "custom",
    "service_name",
    "firewall_section_map",
    "pause",
    "required_kestservice",
    "is_package",
    "yes",
    "no",
    "x",
    "conflict_kestservice",
    "display_name",
    "request_service",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// A value of the recipe; NULL is JSON null.
json_object *Build(Recipe &r, int depth) {
    const uint8_t c = r.Next();
    switch (c % (depth >= 4 ? 4 : 6)) {
        case 0:
            return json_object_new_string(kNames[r.Next() % kNameCount]);
        case 1:
            return json_object_new_int(r.Next());
        case 2:
            return nullptr;
        case 3:
            return json_object_new_boolean((c & 8) != 0);
        case 4: {
            json_object *obj = json_object_new_object();
            for (int k = r.Next() % 6; k > 0; k--) {
                const char *name = kNames[r.Next() % kNameCount];
                json_object_object_add(obj, name, Build(r, depth + 1));
            }
            return obj;
        }
        default: {
            json_object *array = json_object_new_array();
            for (int k = r.Next() % 4; k > 0; k--) {
                json_object_array_add(array, Build(r, depth + 1));
            }
            return array;
        }
    }
}

// One layer text through every reader and the writer.
void FuzzText(const std::string &input) {
    const char *data = input.data();
    const size_t size = input.size();
    const std::string path = gDir + "/s.cfg";
    FuzzWriteFile(path, data, size);

    json_object *parsed = nullptr;
    Check(ServiceCfgFileRead(path.c_str(), &parsed, nullptr) == 0);
    JsonObjectRef text(parsed);
    const bool isObject = json_object_is_type(text.get(), json_type_object);

    const ServiceCfgVerdict verdict = ServiceCfgValidateFile(path.c_str());
    Check(verdict == SERVICECFG_VERDICT_VALID || verdict == SERVICECFG_VERDICT_INVALID);
    Check((KESTServiceCfgValidate(path.c_str()) == 0) == (verdict == SERVICECFG_VERDICT_VALID));
    Check(verdict == SERVICECFG_VERDICT_INVALID || isObject);

    JsonObjectRef base(ServiceCfgLayerRead("s", SERVICECFG_LAYER_BASE, path.c_str()));
    Check((base != nullptr) == (verdict == SERVICECFG_VERDICT_VALID));
    Check(Exists(path));  // a base file is never removed by a read

    // Override and runtime: an object, an empty object for text that is no
    // JSON, none (and the file gone) for JSON that is no object.
    JsonObjectRef layers[2];
    for (int layer : {SERVICECFG_LAYER_OVERRIDE, SERVICECFG_LAYER_RUNTIME}) {
        FuzzWriteFile(path, data, size);
        JsonObjectRef obj(ServiceCfgLayerRead("s", layer, path.c_str()));
        const bool dropped = text != nullptr && !isObject;
        Check((obj == nullptr) == dropped);
        Check(Exists(path) != dropped);
        Check(obj == nullptr || json_object_is_type(obj.get(), json_type_object));
        Check(obj == nullptr || text == nullptr ||
              json_object_object_length(obj.get()) == json_object_object_length(text.get()));
        layers[layer - 1] = std::move(obj);
    }

    // Merged over a base of its own: every member of the layer is in place.
    JsonObjectRef merged(base ? json_object_get(base.get()) : json_object_new_object());
    for (const JsonObjectRef &layer : layers) {
        ServiceCfgObjectMerge(layer.get(), merged.get());
        if (!layer) {
            continue;
        }
        json_object_iterator it = json_object_iter_begin(layer.get());
        const json_object_iterator end = json_object_iter_end(layer.get());
        for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
            json_object *value = nullptr;
            Check(json_object_object_get_ex(merged.get(), json_object_iter_peek_name(&it), &value));
            Check(value == json_object_iter_peek_value(&it));
        }
    }
    for (const ServiceCfgInfoDef *row = ServiceCfgInfoTableGet(); row->key != nullptr; row++) {
        json_object *holder = merged.get();
        if (row->parent != nullptr &&
            (!json_object_object_get_ex(holder, row->parent, &holder) || holder == nullptr)) {
            continue;
        }
        StrList *list = VLIBCListAlloc(0);
        int n = KESTServiceCfgListGetFromArray(holder, row->key, &list);
        Check(n == 0 || n == list->nItem);
        CheckUnique(list);
        VLIBCListFree(list);
    }

    // Written and read back: the same value, nothing left beside it.
    const std::string written = gDir + "/w.cfg";
    if (layers[0]) {
        Check(KESTServiceCfgRootObjectSet(written.c_str(), layers[0].get()) == 0);
        json_object *back = nullptr;
        Check(ServiceCfgFileRead(written.c_str(), &back, nullptr) == 0);
        JsonObjectRef backRef(back);
        Check(back != nullptr);
        Check(strcmp(json_object_to_json_string_ext(back, JSON_C_TO_STRING_PLAIN),
                     json_object_to_json_string_ext(layers[0].get(), JSON_C_TO_STRING_PLAIN)) == 0);
        Check(unlink(written.c_str()) == 0);
    }
    unlink(path.c_str());
    Check(rmdir(gDir.c_str()) == 0 && mkdir(gDir.c_str(), 0700) == 0);  // nothing stray
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzPrivateTmp("64m");
    gDir = FuzzTempDir("service-cfg-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    if (size > 0 && (data[0] & 1) != 0) {
        Recipe recipe = {data + 1, size - 1};
        JsonObjectRef built(Build(recipe, 0));
        input =
            built ? json_object_to_json_string_ext(built.get(), JSON_C_TO_STRING_PLAIN) : "null";
    }
    FuzzText(input);
    // Once more as members of a base that passes, so that they meet the rules.
    FuzzText(R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},)" + input + "}");
    return 0;
}
