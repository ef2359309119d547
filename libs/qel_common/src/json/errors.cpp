// Error texts of JSON reading.
#include "json/errors.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qel::json {

// Unused pieces are empty and add nothing. The pieces "tuple variant ", "Data", "::", "MoveTo", "
// with " with count 2 and tail " elements" give "tuple variant Data::MoveTo with 2 elements".
std::string Expect::str() const {
    std::string s;
    for (auto p : parts) s.append(p);
    // Negative means no count at all, so a count of 0 is still printed.
    if (count >= 0) s.append(std::to_string(count));
    s.append(tail);
    return s;
}

// Only 1 takes the singular; 0 gives "0 elements in sequence".
Expect elements_in_sequence(std::size_t n) {
    return expect_count({}, {}, {}, {}, {}, static_cast<std::int64_t>(n),
                        n == 1 ? " element in sequence" : " elements in sequence");
}

namespace err {

Error invalid_type(std::string_view found, const Expect& expected) {
    return Error(fmt::format("invalid type: {}, expected {}", found, expected.str()));
}
Error invalid_value(std::string_view found, const Expect& expected) {
    return Error(fmt::format("invalid value: {}, expected {}", found, expected.str()));
}
Error invalid_length(std::size_t n, const Expect& expected) {
    return Error(fmt::format("invalid length {}, expected {}", n, expected.str()));
}
Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }
Error duplicate_field(std::string_view name) {
    return Error(fmt::format("duplicate field `{}`", name));
}

// The wording depends on the count: two names give "`A` or `B`", and three give "one of `A`, `B`,
// `C`". names is not read when count is 0, so it may be null then.
Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    std::string s = fmt::format("unknown variant `{}`, expected ", name);
    if (count == 0) {
        s += "there are no variants";
    } else if (count == 1) {
        s += fmt::format("`{}`", names[0]);
    } else if (count == 2) {
        s += fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        s += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) s += ", ";
            s += fmt::format("`{}`", names[i]);
        }
    }
    return Error(std::move(s));
}

std::string found_string(std::string_view text) {
    std::string s = "string \"";
    // Unsigned, so that bytes from 0x80 up are not negative where char is signed and do not fall
    // below 0x20. The bytes of multi-byte characters are thus copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            default:
                if (c < 0x20) s += fmt::format("\\u{:04x}", c);
                else s += static_cast<char>(c);
        }
    }
    s += '"';
    return s;
}
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_float(double v) {
    char buf[64];
    // Without a precision this gives the shortest text that reads back as the same double, which
    // fits easily in the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string n(buf, res.ptr);
    // Keeps whole numbers recognisable as floating point: 3 becomes 3.0, while 1e+30 already has
    // an exponent. Infinities and NaN stay as they are.
    if (std::isfinite(v) && n.find_first_of(".e") == std::string::npos) n += ".0";
    return fmt::format("floating point `{}`", n);
}
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

}  // namespace err
}  // namespace qel::json
