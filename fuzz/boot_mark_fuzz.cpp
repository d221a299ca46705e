// Fuzzes the reader of the backup's mark: whatever a mark holds, it is read
// whole or refused, and what is read is written back as the same mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater_boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    UPDTBootMark mark;
    const char *why = nullptr;
    std::string_view line;
    if (!UPDTBootParseMark(text, &mark, &why, &line)) {
        // A refusal says why, and a line it names lies within the text.
        if (why == nullptr ||
            (line.data() != nullptr && (line.data() < text.data() ||
                                        line.data() + line.size() > text.data() + text.size()))) {
            abort();
        }
        return 0;
    }
    const std::string written = UPDTBootMarkText(mark);
    UPDTBootMark again;
    if (!UPDTBootParseMark(written, &again) || UPDTBootMarkText(again) != written ||
        written.size() != text.size()) {
        abort();
    }
    return 0;
}
