// The log facade: records reach the installed sink with their text and level, and are
// neither formatted nor kept when no sink wants them.
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

#include <gtest/gtest.h>

namespace {

// The log macros run with and without a capturing sink, and a counter bumped by the formatter of
// an empty type shows whether a record's arguments were turned into text. A second test checks
// what `report` adds to an error text.
int formatted_count = 0;
struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(Counted, fmt::format_context& ctx) const {
        ++formatted_count;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

// The counter is a global, so it is cleared first; a repeated run in the same process would
// otherwise start from an old count.
TEST(LogFacade, RecordsReachTheSinkAndDroppedOnesAreNotFormatted) {
    formatted_count = 0;
    TW_INFO(qel::log::target::config, "before {}", Counted{});
    EXPECT_EQ(formatted_count, 0);
    {
        qel::log::ScopedCapture capture(qel::log::Level::Info);
        TW_INFO(qel::log::target::config, "value {}", 7);
        TW_DEBUG(qel::log::target::config, "hidden {}", Counted{});
        ASSERT_EQ(capture.sink().records().size(), 1u);
        EXPECT_EQ(capture.sink().records()[0].message, "value 7");
        EXPECT_EQ(capture.sink().records()[0].target, "qel_common::config");
        EXPECT_EQ(formatted_count, 0);
    }
    // The capture's scope has ended, so even an error is expected to go unformatted.
    TW_ERROR(qel::log::target::config, "after {}", Counted{});
    EXPECT_EQ(formatted_count, 0);
}

TEST(LogFacade, ReportJoinsTextTargetAndPosition) {
    qel::log::ScopedCapture capture;
    qel::log::report("boom", qel::log::target::ipc);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.level, qel::log::Level::Debug);
    // The position after the target is the caller's, hence this test's own file name.
    EXPECT_TRUE(r.message.starts_with("boom, libtarnwick::ipc:")) << r.message;
    EXPECT_NE(r.message.find("log_test.cpp:"), std::string::npos);
}
