// Word-at-a-time test shared by the reader and the writer: does an 8-byte word hold a byte
// that ends a plain run of JSON text (a quotation mark, a backslash or a control byte)?
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::json::detail {

inline bool word_has_special_byte(const char* bytes) {
    std::uint64_t w;
    std::memcpy(&w, bytes, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    return (hit & kHigh) != 0;
}

}  // namespace qel::json::detail
