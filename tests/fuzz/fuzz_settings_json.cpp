// Any bytes as a settings file: when they parse as a JSON object, writing it
// the settings way must give one line of pure ASCII that parses back to the
// same members in the same order.
#include "storage/settings_json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = orvelle::OrderedJson::parse(data, data + size, nullptr,
                                                   /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) {
        return 0;
    }
    const std::string text = orvelle::dump_settings_json(value);
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) std::abort();
    }
    const auto again = orvelle::OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (again.is_discarded() || again != value) std::abort();
    // Writing is stable: the same members give the same bytes.
    if (orvelle::dump_settings_json(again) != text) std::abort();
    return 0;
}
