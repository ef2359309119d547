// UTF-8 checks, the lossy conversion that turns invalid sequences into U+FFFD, and the encoder
// of one code point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid(std::string_view bytes);

// The first ill-formed sequence: where it starts, the length of its maximal invalid prefix (the
// bytes one U+FFFD replaces), and whether the input ends inside a sequence that began with a
// lead byte and was well-formed up to there.
struct Invalid {
    std::size_t index;
    std::size_t length;
    bool truncated;
};

// None when `bytes` is well-formed.
std::optional<Invalid> first_invalid(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` (one to four bytes). The caller passes a code point of at
// most U+10FFFF.
void append(std::string& out, char32_t cp);

// The code point of the well-formed sequence at `i` and its length in bytes; for an invalid
// sequence, minus the length of its maximal invalid prefix (at most -1) and `cp` untouched.
int decode(std::string_view bytes, std::size_t i, char32_t& cp);

// Number of Unicode scalar values in well-formed UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

}  // namespace qel::utf8
