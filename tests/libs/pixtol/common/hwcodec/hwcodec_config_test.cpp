// Hardware-codec configuration: reading its JSON, the compact and pretty forms, the debug
// text, and the current configuration with its "_hwcodec" file in a temporary home.
#include "common/hwcodec/hwcodec_config.hpp"

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/store.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/result_matchers.hpp"

namespace {

using pixtol::hwcodec::CodecFormat;
using pixtol::hwcodec::CodecInfo;
using pixtol::hwcodec::HwCodecConfig;
using pixtol::hwcodec::HwDeviceType;
using pixtol::hwcodec::parse_hwcodec_config;
using ::qel::test::IsOkAnd;

// One complete codec entry without mc_name, to be placed inside the arrays of larger texts.
const std::string kEntry = R"({"name":"h264_vt","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"})";

// Holds the edge values for the writers: the largest 64-bit signature, a negative and the largest
// 32-bit priority, a name with quotes, and one entry with mc_name beside one without.
HwCodecConfig sample() {
    HwCodecConfig c;
    c.signature = 18446744073709551615ull;
    c.ram_encode.push_back({"h264_vt", std::string("mc"), CodecFormat::H264, -1, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX});
    c.ram_encode.push_back({"hevc \"q\"", std::nullopt, CodecFormat::H265, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN});
    return c;
}

// Each row pairs a text with whether it parses at all; the values read are checked in the next
// test.
TEST(HwCodecJson, AcceptsAndRejectsByTheReadingRules) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Unknown keys are skipped, but their values must still be valid JSON, and a known key given
    // twice is refused even with equal values. Numbers must be integers in range: signature
    // 18446744073709551615 passes and one more fails, priority 2147483647 is the top. An object
    // may also be an array in field order: "[5]" sets the signature alone and a fourth element
    // fails, while a codec entry needs exactly four. An enumeration value is its exact name, or an
    // object with that name as key and null as value.
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{} \n", true},
        {"{} x", false},
        {"", false},
        {"not json", false},
        {"null", false},
        {R"({"signature":18446744073709551615})", true},
        {R"({"signature":18446744073709551616})", false},
        {R"({"signature":-1})", false},
        {R"({"signature":1.0})", false},
        {R"({"signature":1e2})", false},
        {R"({"signature":"1"})", false},
        {R"({"ram_encode":null})", false},
        {R"({"ram_encode":{}})", false},
        {R"({"signature":1,"signature":1})", false},
        {"{\"ram_encode\":[" + kEntry + "],\"ram_encode\":[]}", false},
        {R"({"other":{"deep":[1,{"x":null}]},"more":[true]})", true},
        {R"({"other":{"deep":[1,}})", false},
        {"[5]", true},
        {"[]", true},
        {"[1,[],[],4]", false},
        {"{\"ram_decode\":[" + kEntry + "]}", true},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":0}]})", false},
        {R"({"ram_decode":[{"name":"a","format":"h264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
        {R"({"ram_decode":[{"name":"a","format":{"H264":null},"priority":0,"hwdevice":{"AV_HWDEVICE_TYPE_NONE":null}}]})", true},
        {R"({"ram_decode":[{"name":"a","format":{"H264":1},"priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", true},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", true},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":1.0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
        {R"({"ram_decode":[{"name":"a","name":"b","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false},
        {R"({"ram_decode":[{"name":"a","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_GPU"}]})", false},
        {R"({"ram_decode":[["a","VP9",3,"AV_HWDEVICE_TYPE_CUDA"]]})", true},
        {R"({"ram_decode":[["a","VP9",3]]})", false},
        {R"({"ram_decode":[["a","VP9",3,"AV_HWDEVICE_TYPE_CUDA",5]]})", false},
        {R"({"ram_decode":[{"name":"\u0041\n\ud83d\ude00","format":"AV1","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", true},
    };
    // The text is printed on failure, since the rows have no names.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hwcodec_config(c.text).ok(), c.readable) << c.text;
    }
}

TEST(HwCodecJson, ReadsValuesSkipsMcNameAndTakesDefaults) {
    auto full = parse_hwcodec_config(
        R"({"ram_decode":[{"mc_name":"x","hwdevice":"AV_HWDEVICE_TYPE_QSV","priority":-7,"format":{"VP8":null},)"
        R"("name":"n\u00e9"}],"extra":1,"signature":42})");
    ASSERT_OK(full);
    EXPECT_EQ(full->signature, 42u);
    EXPECT_TRUE(full->ram_encode.empty());
    ASSERT_EQ(full->ram_decode.size(), 1u);
    EXPECT_EQ(full->ram_decode[0], (CodecInfo{"n\xc3\xa9", std::nullopt, CodecFormat::VP8, -7,
                                              HwDeviceType::AV_HWDEVICE_TYPE_QSV}));

    // A short array fills the fields from the front: 7 is the signature and both lists take their
    // empty defaults.
    auto short_array = parse_hwcodec_config("[7]");
    ASSERT_THAT(short_array, IsOkAnd((HwCodecConfig{7, {}, {}})));
    EXPECT_EQ(*parse_hwcodec_config("{}"), HwCodecConfig{});
}

TEST(HwCodecJson, CompactFormHasFixedOrderNoWhitespaceAndNoMcName) {
    EXPECT_EQ(pixtol::hwcodec::write_hwcodec_config_json(HwCodecConfig{}),
              R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    const std::string json = pixtol::hwcodec::write_hwcodec_config_json(sample());
    EXPECT_EQ(json,
              R"({"signature":18446744073709551615,"ram_encode":[)"
              R"({"name":"h264_vt","format":"H264","priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
              R"({"name":"hevc \"q\"","format":"H265","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],)"
              R"("ram_decode":[]})");
    // Reading the text back gives the same configuration except for mc_name, which the JSON never
    // carries. Only the first sample entry has one, so it is cleared there before comparing.
    auto back = parse_hwcodec_config(json);
    ASSERT_OK(back);
    HwCodecConfig expected = sample();
    expected.ram_encode[0].mc_name.reset();
    EXPECT_EQ(*back, expected);
}

// Nesting adds two spaces a level, an empty list stays on one line as [], and no newline follows
// the last brace. The stored file holds this form, so a change here also changes the texts
// expected by the store tests below.
TEST(HwCodecJson, PrettyFormLaysOutEveryMemberOnItsOwnLine) {
    EXPECT_EQ(pixtol::hwcodec::write_hwcodec_config_pretty_json(HwCodecConfig{}),
              "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    HwCodecConfig c;
    c.signature = 3;
    c.ram_decode.push_back({"a", std::nullopt, CodecFormat::VP9, -2, HwDeviceType::AV_HWDEVICE_TYPE_CUDA});
    c.ram_decode.push_back({"b", std::nullopt, CodecFormat::AV1, 0, HwDeviceType::AV_HWDEVICE_TYPE_NONE});
    EXPECT_EQ(pixtol::hwcodec::write_hwcodec_config_pretty_json(c),
              "{\n"
              "  \"signature\": 3,\n"
              "  \"ram_encode\": [],\n"
              "  \"ram_decode\": [\n"
              "    {\n"
              "      \"name\": \"a\",\n"
              "      \"format\": \"VP9\",\n"
              "      \"priority\": -2,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_CUDA\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"b\",\n"
              "      \"format\": \"AV1\",\n"
              "      \"priority\": 0,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Unlike both JSON forms, this text includes mc_name, as Some("mc") or None. Strings are quoted
// with inner quotes escaped, while enumeration values stand bare.
TEST(HwCodecJson, DebugTextShowsEveryFieldIncludingMcName) {
    EXPECT_EQ(pixtol::hwcodec::hwcodec_config_debug_text(HwCodecConfig{}),
              "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
    EXPECT_EQ(pixtol::hwcodec::hwcodec_config_debug_text(sample()),
              "HwCodecConfig { signature: 18446744073709551615, ram_encode: ["
              "CodecInfo { name: \"h264_vt\", mc_name: Some(\"mc\"), format: H264, priority: -1, "
              "hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, "
              "CodecInfo { name: \"hevc \\\"q\\\"\", mc_name: None, format: H265, priority: 2147483647, "
              "hwdevice: AV_HWDEVICE_TYPE_VULKAN }], ram_decode: [] }");
}

// Fixture for the tests that write the "_hwcodec" file. They share the process-wide current
// configuration, so each one relies on starting without one.
class HwCodecStore : public qel::test::ConfigHome {
protected:
    // Reads the file as TOML and returns its config string with the TOML quoting undone. A key
    // that is absent or not a string gives "<missing>", which no expected JSON equals.
    static std::string stored_json() {
        auto table = toml::parse(read_file("_hwcodec"));
        return table["config"].value<std::string>().value_or("<missing>");
    }
};

TEST_F(HwCodecStore, StoresFileCachesAndFlagsAValidConfiguration) {
    // Before the first set there is no configuration at all, which differs from holding an empty
    // one.
    EXPECT_FALSE(pixtol::hwcodec::hwcodec_config_checked());
    EXPECT_FALSE(pixtol::hwcodec::get_hwcodec_config().has_value());

    qel::log::ScopedCapture capture;
    const std::string text = "{\"signature\":9,\"ram_encode\":[" + kEntry + "]}";
    pixtol::hwcodec::set_hwcodec_config(text);

    auto expected = parse_hwcodec_config(text);
    ASSERT_OK(expected);
    EXPECT_TRUE(pixtol::hwcodec::hwcodec_config_checked());
    EXPECT_EQ(pixtol::hwcodec::get_hwcodec_config(), *expected);

    const std::string pretty = pixtol::hwcodec::write_hwcodec_config_pretty_json(*expected);
    // TOML drops the newline right after the opening quotes, so the parsed value equals the pretty
    // text exactly. The closing quotes touch the last brace because that text ends without a
    // newline.
    EXPECT_EQ(read_file("_hwcodec"), "config = '''\n" + pretty + "'''\n");
    EXPECT_EQ(stored_json(), pretty);
    // The mask leaves the nine permission bits, and only the owner's read and write may be set.
    EXPECT_EQ(std::filesystem::status(file("_hwcodec")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto records = capture.sink().records();
    // The first two records are checked in order; storing may add others after them.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].level, qel::log::Level::Info);
    EXPECT_EQ(records[0].message, "set hwcodec config");
    EXPECT_EQ(records[0].target, "pixtol::common::hwcodec");
    EXPECT_EQ(records[1].level, qel::log::Level::Debug);
    EXPECT_EQ(records[1].message, pixtol::hwcodec::hwcodec_config_debug_text(*expected));
}

TEST_F(HwCodecStore, UnreadableTextStoresTheEmptyConfiguration) {
    // The last text is valid JSON but its entry lacks hwdevice, so one bad entry discards the
    // whole configuration.
    for (const std::string text : {"", "not json", "{\"ram_decode\":[{\"name\":\"a\",\"format\":\"H264\",\"priority\":0}]}"}) {
        // Removing the file first makes sure that the text read below was written in this pass.
        forget_file("_hwcodec");
        pixtol::hwcodec::set_hwcodec_config(text);
        EXPECT_EQ(read_file("_hwcodec"),
                  "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n")
            << text;
        // Unreadable text still counts as an arrived configuration: the result is an empty one,
        // not an absent one.
        EXPECT_EQ(pixtol::hwcodec::get_hwcodec_config(), HwCodecConfig{}) << text;
        EXPECT_EQ(pixtol::hwcodec::write_hwcodec_config_json(*pixtol::hwcodec::get_hwcodec_config()),
                  R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    }
}

TEST_F(HwCodecStore, EachCallReplacesCacheAndFileEvenWhenUnchanged) {
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":1})");
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":2})");
    EXPECT_EQ(pixtol::hwcodec::get_hwcodec_config()->signature, 2u);
    EXPECT_EQ(stored_json(), "{\n  \"signature\": 2,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");

    // The same configuration again still rewrites the file.
    forget_file("_hwcodec");
    // Skipping the store because the value equals the cached one would leave the file missing
    // here.
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":2})");
    EXPECT_TRUE(file_exists("_hwcodec"));
}

TEST_F(HwCodecStore, NameThatCannotStandInALiteralStringIsWrittenAsBasicString) {
    // The three single quotes in the name would end a ''' string early, so the value goes between
    // """ instead, where backslashes need escaping.
    pixtol::hwcodec::set_hwcodec_config(
        R"({"ram_encode":[{"name":"a'''b\u0001\\","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
    const std::string file_text = read_file("_hwcodec");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(file_text.rfind("config = \"\"\"\n{\n", 0), 0u) << file_text;
    auto back = parse_hwcodec_config(stored_json());
    ASSERT_OK(back);
    // The name has passed through JSON and TOML quoting and back, and still holds the quotes, the
    // control character and a single backslash.
    EXPECT_EQ(back->ram_encode.at(0).name, "a'''b\x01\\");
}

TEST_F(HwCodecStore, FailedStoreIsLoggedAndTheCacheStillUpdated) {
    // A directory where the file should be makes the final rename fail.
    std::filesystem::create_directories(file("_hwcodec"));
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":5})");
    bool logged = false;
    for (const auto& r : capture.sink().records()) {
        // Other records may surround this one, so it is searched for. Only the start of the
        // message is compared, because the reason that follows depends on the system.
        if (r.level == qel::log::Level::Error && r.target == "qel_common::config" &&
            r.message.rfind("Failed to store _hwcodec config: ", 0) == 0) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    // A failed write does not hold back the configuration in memory: it is flagged and handed out
    // as usual.
    EXPECT_TRUE(pixtol::hwcodec::hwcodec_config_checked());
    EXPECT_EQ(pixtol::hwcodec::get_hwcodec_config()->signature, 5u);
}

TEST_F(HwCodecStore, FailedStoreIsRetriedWithTheHeldConfigurationOnceTheFileCanBeWritten) {
    using namespace std::chrono_literals;
    // Short delays let the retries happen within the test's time.
    qel::config::detail::set_store_retry_delays(5ms, 20ms);
    // A directory where the file should be makes the rename fail, for root too.
    std::filesystem::create_directories(file("_hwcodec"));
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":5})");
    // Both stores fail, and the second replaces what is waiting to be written. The retry must
    // therefore write signature 6; a 5 in the file would mean that it kept the older text.
    pixtol::hwcodec::set_hwcodec_config(R"({"signature":6})");
    EXPECT_TRUE(qel::config::last_store_failed("_hwcodec"));
    // The directory is empty, so remove succeeds and the name is free for the file. No further set
    // follows, so only a retry can write it.
    std::filesystem::remove(file("_hwcodec"));

    const auto limit = std::chrono::steady_clock::now() + 60s;  // generous on a loaded machine
    while (qel::config::last_store_failed("_hwcodec") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(2ms);
    }
    // The loop also ends at the time limit, so this tells a completed retry from a timeout before
    // the file is read.
    EXPECT_FALSE(qel::config::last_store_failed("_hwcodec"));
    EXPECT_EQ(stored_json(), "{\n  \"signature\": 6,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
}

}  // namespace
