// Shortest round-trip writing of 32-bit floats and conversion of JSON numbers to them.
//
// std::to_chars' shortest scientific form gives the digits and the decimal exponent; the
// fixed form would not do, as it writes 1e12f as 999999995904 instead of the shortest digits.
#include "ipc/message/f32_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarnwick::ipc {

namespace {

// Decimal exponents (of the first significant digit) written in plain notation.
constexpr int kPlainMinExponent = -6;
constexpr int kPlainMaxExponent = 12;

}  // namespace

void append_f32_json(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0.0f) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // sci is "d[.ddd]e[+-]dd".
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (exponent >= kPlainMinExponent && exponent <= kPlainMaxExponent) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        }
        return;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
}

float f32_from_double(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on the value rounds to infinity.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    double magnitude = std::fabs(value);
    if (magnitude >= kOverflow) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    if (magnitude > kMax) {
        return std::signbit(value) ? -std::numeric_limits<float>::max()
                                   : std::numeric_limits<float>::max();
    }
    return static_cast<float>(value);
}

float f32_from_u64(std::uint64_t value) { return static_cast<float>(value); }
float f32_from_i64(std::int64_t value) { return static_cast<float>(value); }

}  // namespace tarnwick::ipc
