// Lossy UTF-8 conversion, control-character escaping and ASCII case folding.
#include "ipc/auth/peer_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace tarnwick::ipc::auth {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    const auto b1 = static_cast<std::uint8_t>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal prefix of an invalid sequence, which one U+FFFD replaces.
std::size_t invalid_prefix_length(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
    else return 1;
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return i;
}

// The line and paragraph separators, and the bidirectional embeddings, overrides and isolates:
// shown raw, they break a record into lines or reorder what follows them.
bool reorders_or_breaks(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (std::size_t n = valid_sequence_length(bytes); n != 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(invalid_prefix_length(bytes));
        }
    }
    return out;
}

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
