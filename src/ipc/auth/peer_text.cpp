// Control-character escaping and ASCII case folding.
#include "ipc/auth/peer_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace tarnwick::ipc::auth {

namespace {

// The line and paragraph separators, and the bidirectional embeddings, overrides and isolates:
// shown raw, they break a record into lines or reorder what follows them.
bool reorders_or_breaks(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
            // C1 control in UTF-8 form (U+0080..U+009F).
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(text[i + 1]));
            ++i;
        } else if (char32_t cp = 0; c == 0xE2 && qel::utf8::decode(text, i, cp) == 3 && reorders_or_breaks(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tarnwick::ipc::auth
