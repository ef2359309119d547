// UTF-8 checks and the lossy conversion that turns invalid sequences into U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qel::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

}  // namespace qel::utf8
