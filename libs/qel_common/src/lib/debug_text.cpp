// The debug form of texts and characters in records.
#include "lib/debug_text.hpp"

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace qel {

namespace {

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
    } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        if (!append_escape(out, static_cast<unsigned char>(ch), '"')) out += ch;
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
