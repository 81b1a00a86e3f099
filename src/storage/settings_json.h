#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvelle {

// Member order matters in the settings file: members are kept in the order
// they were read, and a new member goes last.
using OrderedJson = nlohmann::ordered_json;

// Serialises a JSON value the way the settings file is written: one line,
// ", " between members and elements, ": " after names, every character
// outside ASCII as a \uXXXX escape (beyond U+FFFF as a surrogate pair), and
// no line feed at the end. The result is pure ASCII.
std::string dump_settings_json(const OrderedJson& value);

}  // namespace orvelle
