// Fuzzes the reader of the record of a run in progress: whatever a record
// holds, it is read whole or refused, and what is read is written back as
// the same record (one of the format before in this program's format,
// which reads back the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    UPDTRecord record;
    const char *why = nullptr;
    std::string_view line;
    if (!UPDTParseRecord(text, &record, &why, &line)) {
        // A refusal says why, keeps nothing, and a line it names lies
        // within the text.
        if (why == nullptr || !record.runs.empty() ||
            (line.data() != nullptr && (line.data() < text.data() ||
                                        line.data() + line.size() > text.data() + text.size()))) {
            abort();
        }
        return 0;
    }
    const std::string written = UPDTRecordText(record);
    UPDTRecord again;
    if (!UPDTParseRecord(written, &again) || again.format != RECORD_FORMAT ||
        UPDTRecordText(again) != written || (record.format == RECORD_FORMAT && written != text)) {
        abort();
    }
    return 0;
}
