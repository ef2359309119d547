// The Result checks of the test support: what they accept, and that a failure shows the error text.
#include <gtest/gtest-spi.h>

#include <string>

#include "support/result_matchers.hpp"

namespace qel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::IsError;
using test::IsErrorWith;
using test::IsOk;
using test::IsOkAnd;

// Both helpers sit at namespace scope because EXPECT_FATAL_FAILURE runs its statement where a
// test's local variables are out of reach.
Result<int> failing() { return Error("disk full"); }
Result<void> failing_void() { return Error("no route"); }

TEST(ResultMatchers, AcceptOkAndRejectErrors) {
    const Result<int> seven = 7;
    const Result<void> done = ok();
    EXPECT_OK(seven);
    EXPECT_OK(done);
    EXPECT_THAT(seven, IsOk());
    EXPECT_THAT(seven, IsOkAnd(7));
    EXPECT_THAT(seven, Not(IsOkAnd(8)));
    EXPECT_THAT(failing(), Not(IsOk()));
    EXPECT_THAT(failing(), Not(IsOkAnd(7)));
    EXPECT_THAT(failing(), IsError());
    EXPECT_THAT(failing_void(), IsError());
    EXPECT_THAT(done, Not(IsError()));
    EXPECT_THAT(failing(), IsErrorWith("disk full"));
    EXPECT_THAT(failing_void(), IsErrorWith(HasSubstr("route")));
    // A plain string has to equal the whole error text, so "disk" is refused for "disk full"; a
    // partial match needs HasSubstr, as with "route" above.
    EXPECT_THAT(failing(), Not(IsErrorWith("disk")));
    EXPECT_THAT(seven, Not(IsErrorWith("disk full")));
}

// Each inner check fails on purpose. The gtest wrapper intercepts the failure and passes only if
// there is exactly one, of the stated severity, whose message contains the given substring.
TEST(ResultMatchers, FailureShowsTheErrorText) {
    EXPECT_NONFATAL_FAILURE(EXPECT_OK(failing()), "failing() failed: disk full");
    // Text streamed after EXPECT_OK must end up in the failure message too.
    EXPECT_NONFATAL_FAILURE(EXPECT_OK(failing_void()) << "while routing", "while routing");
    EXPECT_FATAL_FAILURE(ASSERT_OK(failing_void()), "failing_void() failed: no route");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failing(), IsOk()), "which failed: disk full");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failing(), IsOkAnd(7)), "which failed: disk full");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failing(), IsErrorWith("disk empty")), "error \"disk full\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(3), IsOkAnd(4)), "ok: 3");
}

}  // namespace
}  // namespace qel
