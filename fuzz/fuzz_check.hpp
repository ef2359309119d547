// What every fuzz target shares: the input as text, and the oracle check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// The fuzzer's bytes, viewed as a text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An oracle that does not hold is a finding: abort, so the fuzzer keeps the input.
inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzz
