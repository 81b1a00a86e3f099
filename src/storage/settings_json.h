#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvelle {

// Members keep the order they were read in, so a hand-written file keeps its
// shape.
using OrderedJson = nlohmann::ordered_json;

// One line, ", " and ": " as separators, everything outside ASCII as \uXXXX
// escapes: the file is pure ASCII.
std::string dump_settings_json(const OrderedJson& value);

}  // namespace orvelle
