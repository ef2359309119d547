// UTF-8 validation, lossy decoding and encoding, shared by the configuration store, sealed
// secrets, the JSON reader and codecs, and key input.
#include "lib/utf8_text.hpp"

#include <cstdint>

namespace qel::utf8 {

namespace {

// Length of the valid sequence starting at `i`, or the length of the maximal invalid
// prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = (k == 1) ? lo : 0x80;
        const std::uint8_t h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return need + 1;
}

}  // namespace

int decode(std::string_view bytes, std::size_t i, char32_t& cp) {
    const int n = sequence_length(bytes, i);
    if (n <= 0) return n;
    static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<std::uint8_t>(bytes[i]) & kLeadMask[n];
    for (int k = 1; k < n; ++k) value = (value << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    cp = value;
    return n;
}

bool is_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0, i = 0;
    while (i < text.size()) {
        const int n = sequence_length(text, i);
        i += static_cast<std::size_t>(n > 0 ? n : -n);
        ++count;
    }
    return count;
}

}  // namespace qel::utf8
