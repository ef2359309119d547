// Texts and characters in the debug form that records show: quoted, with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// `text` in double quotes; '"' and '\' escaped, line feed, carriage return and tab as \n, \r,
// \t, and as \u{hex} the other C0 controls (NUL included), DEL, the C1 controls, the line and
// paragraph separators U+2028 and U+2029 and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069. Bytes that are not UTF-8 are kept as they are.
std::string debug_quoted(std::string_view text);

// `c` in single quotes: the same escapes with '\'' in place of '"', NUL as \0, and any other
// character as its UTF-8 form.
std::string debug_quoted_char(char32_t c);

}  // namespace qel
