// Error texts of JSON reading: the six data-error shapes and the pieces they are built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace qel::json {

// What a reader expects, held as pieces and joined only when an error is built, so the
// success path never formats text. Optionally a count and a tail follow the pieces
// ("struct Cursor with 5 elements").
struct Expect {
    std::array<std::string_view, 5> parts{};
    std::int64_t count = -1;
    std::string_view tail{};

    std::string str() const;
};

constexpr Expect expect(std::string_view a, std::string_view b = {}, std::string_view c = {},
                        std::string_view d = {}, std::string_view e = {}) {
    return Expect{{a, b, c, d, e}, -1, {}};
}
constexpr Expect expect_count(std::string_view a, std::string_view b, std::string_view c,
                              std::string_view d, std::string_view e, std::int64_t count,
                              std::string_view tail) {
    return Expect{{a, b, c, d, e}, count, tail};
}
// "1 element in sequence", "n elements in sequence".
Expect elements_in_sequence(std::size_t n);

namespace err {
Error invalid_type(std::string_view found, const Expect& expected);
Error invalid_value(std::string_view found, const Expect& expected);
Error invalid_length(std::size_t n, const Expect& expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// names: the accepted names in declaration order.
Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

// Descriptions of a value found.
std::string found_string(std::string_view text);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_bool(bool v);
}  // namespace err

}  // namespace qel::json
