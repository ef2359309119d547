// The debug form of texts and characters in records.
#include "lib/debug_text.hpp"

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace qel {

namespace {

// Characters a reader of the record must see as escapes rather than have them act: C0 and C1
// controls and DEL, which terminals obey; the line and paragraph separators, which break a
// record into lines; and the bidirectional embeddings, overrides and isolates, which reorder
// what is shown after them.
bool needs_code_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Appends the escape of `c` and gives true, or gives false when `c` stands for itself.
bool append_escape(std::string& out, char32_t c, char quote) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c == U'\n') {
        out += "\\n";
    } else if (c == U'\r') {
        out += "\\r";
    } else if (c == U'\t') {
        out += "\\t";
    } else if (needs_code_escape(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const int n = utf8::decode(text, i, c);
        if (n < 0) {
            // Bytes that are not UTF-8 are no characters and stay as they are.
            out += text.substr(i, static_cast<std::size_t>(-n));
            i += static_cast<std::size_t>(-n);
            continue;
        }
        if (!append_escape(out, c, '"')) out += text.substr(i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
    }
    out += '"';
    return out;
}

std::string debug_quoted_char(char32_t c) {
    std::string out = "'";
    if (c == U'\0') {
        out += "\\0";
    } else if (!append_escape(out, c, '\'')) {
        utf8::append(out, c);
    }
    out += '\'';
    return out;
}

}  // namespace qel
