// Out-of-line parts of the value codecs: characters and the 32-bit float conversion.
#include "json/codec.hpp"

#include "lib/utf8_text.hpp"

namespace qel::json {

float to_f32(double d) {
    // Rounding to nearest: magnitudes from FLT_MAX up to below FLT_MAX plus half an ulp
    // (2^128 - 2^103) round to FLT_MAX, larger ones to infinity. The cast itself would be
    // undefined for them.
    constexpr double kRoundsToInfinity = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    double mag = std::fabs(d);
    if (mag > static_cast<double>(std::numeric_limits<float>::max())) {
        float r = mag >= kRoundsToInfinity ? std::numeric_limits<float>::infinity()
                                           : std::numeric_limits<float>::max();
        return std::signbit(d) ? -r : r;
    }
    return static_cast<float>(d);
}

std::optional<char32_t> Codec<char32_t>::single(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || s.size() != len) return std::nullopt;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b >> 6) != 0x2) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

void Codec<char32_t>::write(Writer& w, char32_t cp) {
    std::string s;
    utf8::append(s, cp);
    w.string(s);
}

Result<void> Codec<char32_t>::read(Reader& r, char32_t& out) {
    if (r.peek() != '"') return read_mismatch(r, expect());
    auto s = r.string();
    if (!s) return s.error();
    auto cp = single(*s);
    if (!cp) return err::invalid_value(err::found_string(*s), expect());
    out = *cp;
    return ok();
}

Result<void> Codec<char32_t>::decode(CapturedValue&& v, char32_t& out) {
    if (v.kind() != CapturedValue::Kind::Text) return decode_mismatch(v, expect());
    auto cp = single(v.as_text());
    if (!cp) return err::invalid_value(v.describe(), expect());
    out = *cp;
    return ok();
}

}  // namespace qel::json
