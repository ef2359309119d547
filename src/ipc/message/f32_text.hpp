// The text form of the 32-bit floats that IPC values carry (cursor coordinates), both ways.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::ipc {

// Appends the shortest decimal that reads back as the same float: plain notation with at
// least one fractional digit when the decimal exponent of the shortest digits lies in
// -6..12 (3.0, 0.000001, 1234567.5), exponent notation otherwise (1e13, 1.5e-7); zero as
// 0.0 or -0.0. NaN and both infinities are written as null.
void append_f32_json(std::string& out, float value);

// Nearest float to a JSON number, its sign kept; a magnitude beyond the float range becomes
// an infinity of that sign.
float f32_from_double(double value);
float f32_from_u64(std::uint64_t value);
float f32_from_i64(std::int64_t value);

}  // namespace tarnwick::ipc
