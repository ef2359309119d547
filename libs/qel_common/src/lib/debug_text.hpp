// Texts and characters in the debug form that records show: quoted, with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// `text` in double quotes; '"' and '\' escaped, line feed, carriage return and tab as \n, \r,
// \t, other control characters (NUL and DEL included) as \u{hex}. The text is taken as it is
// (no UTF-8 check).
std::string debug_quoted(std::string_view text);

// `c` in single quotes: the same escapes with '\'' in place of '"', NUL as \0, and any other
// character as its UTF-8 form.
std::string debug_quoted_char(char32_t c);

}  // namespace qel
