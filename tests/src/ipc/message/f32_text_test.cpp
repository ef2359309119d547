// Writing 32-bit floats in their shortest form and reading JSON numbers into them.
#include "ipc/message/f32_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tarnwick::ipc {
namespace {

// Pins down both directions of the float conversion: exact text for chosen values, and the
// rounding done when wider numbers are narrowed to a float. The random test joins them by writing
// a float, parsing the text as a double and narrowing that, which must restore the original bits.
std::string text_of(float v) {
    std::string out;
    append_f32_json(out, v);
    return out;
}

TEST(F32Text, WritesPlainAndExponentFormsByDecimalExponent) {
    struct Case {
        float value;
        const char* text;
    };
    // The cases straddle both switches of form: 0.000001 and 1e12 stay plain, while 9.999999e-7
    // and 1e13 take an exponent. Plain whole numbers keep a ".0"; exponent forms do not need one.
    const Case cases[] = {
        {3.0f, "3.0"},           {0.25f, "0.25"},          {0.000001f, "0.000001"},
        {1234567.5f, "1234567.5"}, {100.0f, "100.0"},      {0.1f, "0.1"},
        {1e12f, "1000000000000.0"}, {9999999e6f, "9999999000000.0"},
        {1e13f, "1e13"},         {1.5e-7f, "1.5e-7"},      {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},       {-2.5f, "-2.5"},          {-1.5e20f, "-1.5e20"},
        {0.0f, "0.0"},           {-0.0f, "-0.0"},          {16777216.0f, "16777216.0"},
        {123.456f, "123.456"},   {9.999999e-7f, "9.999999e-7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.value), c.text) << c.text;
    }
}

TEST(F32Text, NonFiniteIsNull) {
    // JSON has no literal for NaN or infinity, so the sign of an infinity is lost too.
    EXPECT_EQ(text_of(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(text_of(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(text_of(-std::numeric_limits<float>::infinity()), "null");
}

// Every written form reads back as the very same float (bit for bit).
TEST(F32Text, WrittenFormsReadBack) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        // Drawing bit patterns instead of values reaches subnormals, both signs and the whole
        // exponent range.
        std::uint32_t b = bits(rng);
        float v;
        std::memcpy(&v, &b, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string text = text_of(v);
        double d = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), d);
        // A parse that stops early, or matches nothing, leaves ptr short of the end.
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        float back = f32_from_double(d);
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
}

TEST(F32Text, NumbersBecomeNearestFloatWithInfinityBeyondRange) {
    EXPECT_EQ(f32_from_u64(100), 100.0f);
    EXPECT_EQ(f32_from_i64(-7), -7.0f);
    // A float holds 24 significant bits, so 2^64 - 1 rounds up to 2^64.
    EXPECT_EQ(f32_from_u64(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0f);
    EXPECT_EQ(f32_from_double(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f32_from_double(-1e39), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(f32_from_double(3.4028235e38), std::numeric_limits<float>::max());
    // Just above the largest float but below the halfway point still rounds down to it.
    EXPECT_EQ(f32_from_double(3.40282356e38), std::numeric_limits<float>::max());
    // The halfway point to 2^128 is about 3.40282357e38; this value lies above it and overflows.
    EXPECT_EQ(f32_from_double(3.4028236e38), std::numeric_limits<float>::infinity());
    // The sign needs its own check, since the next comparison also accepts positive zero.
    EXPECT_TRUE(std::signbit(f32_from_double(-1e-50)));
    EXPECT_EQ(f32_from_double(-1e-50), 0.0f);
    EXPECT_TRUE(std::isnan(f32_from_double(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace tarnwick::ipc
