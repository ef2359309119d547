// GoogleTest checks for qel::Result (and results of the same shape, such as the proxy's):
// ASSERT_OK/EXPECT_OK, and the matchers IsOk, IsOkAnd, IsError and IsErrorWith. A failed
// check prints the error text the operation returned.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/result.hpp"

namespace qel {

// How GoogleTest prints a Result in a failure message: the value, or the error text.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
    if (r.ok()) {
        *os << "ok: " << ::testing::PrintToString(r.value());
    } else {
        *os << "error \"" << r.error().text << "\"";
    }
}

inline void PrintTo(const Result<void>& r, std::ostream* os) {
    if (r.ok()) {
        *os << "ok";
    } else {
        *os << "error \"" << r.error().text << "\"";
    }
}

}  // namespace qel

namespace qel::test {

// The type a Result argument of a matcher holds, as value() returns it.
template <class R>
using ResultValue = decltype(std::declval<const std::remove_cvref_t<R>&>().value());

// The text of an error value: qel::Error's member, or the text() of a richer error.
template <class E>
std::string error_text_of(const E& error) {
    if constexpr (requires { error.text(); }) {
        return error.text();
    } else {
        return error.text;
    }
}

// The predicate behind ASSERT_OK/EXPECT_OK: success, or the expression and its error text.
template <class R>
::testing::AssertionResult result_is_ok(const char* expression, const R& r) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << " failed: " << error_text_of(r.error());
}

// Matches a Result that holds a value (or, for Result<void>, no error).
MATCHER(IsOk, negation ? "is an error" : "is ok") {
    if (arg.ok()) return true;
    *result_listener << "which failed: " << error_text_of(arg.error());
    return false;
}

// Matches a Result that holds a value the inner matcher (or value) accepts.
MATCHER_P(IsOkAnd, inner,
          std::string(negation ? "is an error or holds a value that " : "is ok and holds a value that ") +
              ::testing::DescribeMatcher<ResultValue<arg_type>>(inner, negation)) {
    if (!arg.ok()) {
        *result_listener << "which failed: " << error_text_of(arg.error());
        return false;
    }
    return ::testing::ExplainMatchResult(inner, arg.value(), result_listener);
}

// Matches a Result that carries an error, whatever its text.
MATCHER(IsError, negation ? "is ok" : "is an error") {
    return !arg.ok();
}

// Matches a Result that carries an error whose text the inner matcher (or string) accepts.
MATCHER_P(IsErrorWith, text,
          std::string(negation ? "is ok or has an error text that " : "is an error with a text that ") +
              ::testing::DescribeMatcher<const std::string&>(text, negation)) {
    if (arg.ok()) {
        *result_listener << "which is ok";
        return false;
    }
    return ::testing::ExplainMatchResult(text, error_text_of(arg.error()), result_listener);
}

}  // namespace qel::test

// Check that a Result expression is ok; on failure print the expression and its error text.
// Both take a streamed message like the other checks: ASSERT_OK(r) << name;
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::qel::test::result_is_ok, expression)
#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::qel::test::result_is_ok, expression)
