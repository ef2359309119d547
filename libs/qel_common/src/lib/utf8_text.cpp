// UTF-8 validation, lossy decoding and encoding, shared by the configuration store, sealed
// secrets, the JSON reader and codecs, and key input.
#include "lib/utf8_text.hpp"

#include <cstdint>

namespace qel::utf8 {

namespace {

// What a byte allows after it: how many continuation bytes follow (-1 for a byte that cannot
// start a sequence) and the range of the first of them, which rules out overlongs, surrogates
// and values above U+10FFFF.
struct Lead {
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead_of(std::uint8_t b0) {
    if (b0 < 0x80) return {0};
    if (b0 >= 0xC2 && b0 <= 0xDF) return {1};
    if (b0 == 0xE0) return {2, 0xA0};
    if (b0 == 0xED) return {2, 0x80, 0x9F};
    if (b0 >= 0xE1 && b0 <= 0xEF) return {2};
    if (b0 == 0xF0) return {3, 0x90};
    if (b0 == 0xF4) return {3, 0x80, 0x8F};
    if (b0 >= 0xF1 && b0 <= 0xF3) return {3};
    return {-1};
}

// Length of the valid sequence starting at `i`, or the length of the maximal invalid
// prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
    const Lead lead = lead_of(static_cast<std::uint8_t>(s[i]));
    if (lead.need < 0) return -1;
    for (int k = 1; k <= lead.need; ++k) {
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = (k == 1) ? lead.lo : 0x80;
        const std::uint8_t h = (k == 1) ? lead.hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return lead.need + 1;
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

std::optional<Invalid> first_invalid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n < 0) {
            const auto length = static_cast<std::size_t>(-n);
            const bool started = lead_of(static_cast<std::uint8_t>(bytes[i])).need > 0;
            return Invalid{i, length, started && i + length == bytes.size()};
        }
        i += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

bool is_valid(std::string_view bytes) { return !first_invalid(bytes); }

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
