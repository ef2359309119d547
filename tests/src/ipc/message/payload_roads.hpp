// Test helpers: read a JSON text as a payload on both roads and give the result as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/result_matchers.hpp"

namespace tarnwick::ipc::test {

// The value read straight from the text, written back compactly; or the error text.
template <class T>
std::string text_road(std::string_view json) {
    qel::json::Reader r(json);
    T v{};
    auto res = qel::json::read_value(r, v);
    if (res) res = r.finish();
    if (!res) return res.error().text;
    return qel::json::to_json(v);
}

// The value decoded from the text captured whole first, written back; or the error text.
template <class T>
std::string captured_road(std::string_view json) {
    qel::json::Reader r(json);
    auto cap = r.capture();
    if (!cap) return cap.error().text;
    if (auto fin = r.finish(); !fin) return fin.error().text;
    T v{};
    if (auto res = qel::json::decode_value(std::move(*cap), v); !res) return res.error().text;
    return qel::json::to_json(v);
}

// One case: the input, what the text road gives, and what the captured road gives (null:
// the same). A result that begins with '{', '[' or '"' is the value as written back.
struct RoadCase {
    const char* json;
    const char* text;
    const char* captured = nullptr;
};

template <class T>
void run_cases(const RoadCase* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const RoadCase& c = cases[i];
        EXPECT_EQ(text_road<T>(c.json), c.text) << "text road: " << c.json;
        EXPECT_EQ(captured_road<T>(c.json), c.captured ? c.captured : c.text) << "captured road: " << c.json;
    }
}

template <class T, std::size_t N>
void run_cases(const RoadCase (&cases)[N]) {
    run_cases<T>(cases, N);
}

// Written, then read back on both roads: equal to the original.
template <class T>
void expect_round_trip(const T& value) {
    std::string json = qel::json::to_json(value);
    {
        qel::json::Reader r(json);
        T back{};
        auto res = qel::json::read_value(r, back);
        ASSERT_OK(res) << json;
        EXPECT_TRUE(back == value) << "text road: " << json;
    }
    {
        auto cap = qel::json::capture_json(json);
        ASSERT_OK(cap) << json;
        T back{};
        auto res = qel::json::decode_value(std::move(*cap), back);
        ASSERT_OK(res) << json;
        EXPECT_TRUE(back == value) << "captured road: " << json;
    }
}

}  // namespace tarnwick::ipc::test
