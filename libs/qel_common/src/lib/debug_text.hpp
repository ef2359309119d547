// Texts in the debug form that records show: in double quotes, with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// `text` in double quotes; '"' and '\' escaped, line feed, carriage return and tab as \n, \r,
// \t, other control characters as \u{hex}. The text is taken as it is (no UTF-8 check).
std::string debug_quoted(std::string_view text);

}  // namespace qel
