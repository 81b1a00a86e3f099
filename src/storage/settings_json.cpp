/*
 * Serializes an OrderedJson value to one line of pure ASCII text, the form in which the settings
 * and key files are written. append_value walks the value recursively and keeps object members in
 * stored order, with ", " and ": " as separators. Strings go through append_string, which decodes
 * them with next_code_point and escapes control characters and every code point from DEL upward.
 * Numbers, booleans and null use the library's own dump. The output has no trailing newline.
 */
#include "storage/settings_json.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace orvelle {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    // Seven bytes hold a backslash, a u, four hex digits and the terminator. Callers pass units no
    // higher than 0xFFFF, so four digits always suffice.
    std::array<char, 7> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "\\u%04x", static_cast<unsigned>(unit));
    out.append(buffer.data());
}

// Strings set by the program were never validated by the parser: a malformed
// byte becomes U+FFFD rather than invalid output.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    std::uint32_t cp = 0;
    // Example: é is C3 A9; 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A bad lead byte, a truncated sequence or a bad continuation byte consumes only one byte. The
    // next byte is then examined afresh and may begin a valid character.
    if (i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char cont = byte(i + k);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    // kMinimum is indexed by length, so entries 0 and 1 are unused. Overlong forms such as C0 80
    // for U+0000, values past U+10FFFF and surrogates all become U+FFFD; unlike the cases above,
    // the whole sequence is consumed.
    static constexpr std::array<std::uint32_t, 5> kMinimum{0, 0, 0x80, 0x800, 0x10000};
    i += length;
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0xFFFD;
    }
    return cp;
}

void append_string(std::string& out, const std::string& s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default:
                // Everything from DEL up to U+FFFF is escaped, as well as control characters, so
                // the output never holds a raw non-ASCII byte.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
                    append_u_escape(out, cp);
                } else if (cp > 0xFFFF) {
                    const std::uint32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    out.push_back(static_cast<char>(cp));
                }
        }
    }
    out.push_back('"');
}

void append_value(std::string& out, const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out.append(", ");
                first = false;
                append_string(out, name);
                out.append(": ");
                append_value(out, member);
            }
            out.push_back('}');
            break;
        }
        case OrderedJson::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.append(", ");
                first = false;
                append_value(out, element);
            }
            out.push_back(']');
            break;
        }
        case OrderedJson::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null come out as the library prints them.
            out.append(value.dump());
    }
}

}  // namespace

std::string dump_settings_json(const OrderedJson& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace orvelle
