// The public JSONTestSuite parsing cases: every y_ case is accepted, every n_ case rejected,
// and no i_ case crashes, both when a value is captured and when it is only skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "json/json.hpp"
#include "support/files.hpp"
#include "support/result_matchers.hpp"

namespace {

namespace fs = std::filesystem;
namespace j = qel::json;
using ::qel::test::IsError;

fs::path suite_dir() { return fs::path(TW_TEST_DATA_DIR) / "json_test_suite"; }

TEST(JsonTestSuite, AcceptsYRejectsNSurvivesI) {
    std::size_t y = 0, n = 0, i = 0;
    for (const auto& entry : fs::directory_iterator(suite_dir())) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        std::string text = qel::test::read_file(entry.path());
        auto captured = j::capture_json(text);
        auto skipped = j::check_json(text);
        if (name.starts_with("y_")) {
            ++y;
            EXPECT_OK(captured) << name;
            EXPECT_OK(skipped) << name;
        } else if (name.starts_with("n_")) {
            ++n;
            EXPECT_THAT(captured, IsError()) << name;
            EXPECT_THAT(skipped, IsError()) << name;
        } else {
            ++i;
        }
        // Whatever was captured writes out and reads back to the same tree.
        if (captured.ok() && !j::has_infinity(*captured)) {
            auto again = j::capture_json(j::captured_to_json(*captured));
            ASSERT_OK(again) << name;
            EXPECT_TRUE(*again == *captured) << name;
        }
    }
    EXPECT_EQ(y, 95u);
    EXPECT_EQ(n, 188u);
    EXPECT_EQ(i, 35u);
}

}  // namespace
