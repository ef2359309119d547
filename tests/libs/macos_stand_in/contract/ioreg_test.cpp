// The platform-UUID tool: its output parser and runner; the link-layer record layout.
#include "standin/ioreg.hpp"

#include <gtest/gtest.h>

#include "standin/getifaddrs_link.hpp"

namespace {

using standin::ioreg::parse_platform_uuid;

TEST(Ioreg, ParsesTheFirstPlatformUuidLine) {
    const std::string output =
        "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000218>\n"
        "    {\n"
        "      \"IOPlatformSerialNumber\" = \"C02XXXXX\"\n"
        "      \"IOPlatformUUID\" = \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"\n"
        "      \"IOPlatformUUID\" = \"SECOND\"\n"
        "    }\n";
    // Two lines carry the key; the first one wins.
    EXPECT_EQ(parse_platform_uuid(output), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    // Blanks and quotes around the value are stripped, also blanks inside the quotes, while an
    // equals sign within the value stays.
    EXPECT_EQ(parse_platform_uuid("IOPlatformUUID=  \" a=b \" \t"), "a=b");
    EXPECT_EQ(parse_platform_uuid("no uuid here\n"), std::nullopt);
    EXPECT_EQ(parse_platform_uuid(""), std::nullopt);
}

TEST(Ioreg, ToolRunsByAbsolutePathWithFixedArguments) {
    // printf stands in for the tool: its fixed first argument is a format without directives.
    auto run = standin::ioreg::run_and_capture("/usr/bin/printf", {"\"IOPlatformUUID\" = \"X-1\"\\n", "ignored; rm -rf /"});
    // The second argument reaches printf as plain text with no shell between, and a format without
    // directives prints nothing of it.
    ASSERT_TRUE(run.ok) << run.value;
    EXPECT_EQ(parse_platform_uuid(run.value), "X-1");
    EXPECT_FALSE(standin::ioreg::run_and_capture("printf", {}).ok);  // never through PATH
    EXPECT_FALSE(standin::ioreg::run_and_capture("/nonexistent/ioreg", {}).ok);
    // The tool runs but prints nothing, so the failure comes from the parser's missing match and
    // is reported in `value`.
    auto missing = standin::ioreg::platform_uuid_from_tool("/bin/true");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, standin::ioreg::kNoMatch);
}

TEST(LinkAddresses, LaidOutLikeTheSystemRecord) {
    const auto e = standin::link::make_link_address("en0", {0xa4, 0x83, 0xe7, 0x12, 0x34, 0x56});
    EXPECT_EQ(e.name_length, 3);
    EXPECT_EQ(e.address_length, 6);
    // An 8-byte header and 12 data bytes make 20.
    EXPECT_EQ(e.record_length, 20);
    ASSERT_EQ(e.data.size(), 12u);
    // The data holds the 3 name bytes first, so the address starts at index 3 and ends at 8; the
    // rest up to 11 is zero padding.
    EXPECT_EQ(e.data[3], 0xa4);
    EXPECT_EQ(e.data[11], 0);
}

}  // namespace
