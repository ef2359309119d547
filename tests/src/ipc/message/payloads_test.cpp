// Named entry points of the payloads: field and variant matchers, and readers that leave the
// JSON reader right after the value.
#include "ipc/message/payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace tarnwick::ipc {
namespace {

using ::qel::test::IsError;
using ::qel::test::IsErrorWith;

// Fixes the index that each name lookup returns and the point where a value reader stops. Field
// lookups return a bare index and signal an unknown name with the field count, while variant
// lookups return a result that holds either an index or an error. The last test then reads whole
// values, straight from a reader or from a capture taken beforehand.
TEST(PayloadInterfaces, FieldMatchersMapNamesExactly) {
    struct Case {
        std::size_t (*match)(std::string_view);
        // Position in this list is the expected index, so the order matters: "conn_id" is 3 for
        // match_read_job_init_result_field but 1 for match_all_files_result_field.
        std::vector<const char*> fields;
    };
    const Case cases[] = {
        {match_read_job_init_result_field, {"id", "file_num", "include_hidden", "conn_id", "result"}},
        {match_file_block_from_cm_field, {"id", "file_num", "compressed", "conn_id"}},
        {match_file_read_error_field, {"id", "file_num", "err", "conn_id"}},
        {match_file_digest_from_cm_field, {"id", "file_num", "last_modified", "file_size", "is_resume", "conn_id"}},
        {match_all_files_result_field, {"id", "conn_id", "path", "result"}},
        {match_new_write_field, {"path", "id", "file_num", "files", "overwrite_detection", "total_size", "conn_id"}},
        {match_check_digest_field, {"id", "file_num", "file_size", "last_modified", "is_upload", "is_resume"}},
        {match_read_file_field, {"path", "id", "file_num", "include_hidden", "conn_id", "overwrite_detection"}},
        {match_send_confirm_for_read_field, {"id", "file_num", "skip", "offset_blk", "conn_id"}},
        {match_read_all_files_field, {"path", "id", "include_hidden", "conn_id"}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(c.match(c.fields[i]), i) << c.fields[i];
        // One past the last valid index means "no such field"; with four fields that is 4.
        const std::size_t other = c.fields.size();
        // Near misses show that matching neither folds case, trims spaces nor accepts a longer
        // name that starts with a known one.
        for (const char* name : {"ID", "", "id ", "data", "ids"}) EXPECT_EQ(c.match(name), other) << name;
    }
    // The array has no terminating zero, so the match has to rely on its length.
    const std::uint8_t result[] = {'r', 'e', 's', 'u', 'l', 't'};
    EXPECT_EQ(match_all_files_result_field_bytes(result), 3u);
    // 0xff cannot occur in valid UTF-8, yet the outcome is the ordinary unknown index, 4, not an
    // error.
    const std::uint8_t bad[] = {0xff, 'i', 'd'};
    EXPECT_EQ(match_file_read_error_field_bytes(bad), 4u);
}

TEST(PayloadInterfaces, VariantMatchersUseEachTypesOwnList) {
    EXPECT_EQ(*match_fs_variant_str("SendConfirm"), 12u);
    EXPECT_EQ(*match_fs_variant_str("ReadAllFiles"), 17u);
    // F10 comes before F2 in this list, so an index cannot be worked out from the key's number.
    EXPECT_EQ(*match_key_variant("F10"), 10u);
    EXPECT_EQ(*match_key_variant("F2"), 13u);
    EXPECT_EQ(*match_key_variant("Numpad0"), 35u);
    EXPECT_EQ(*match_key_variant("Raw"), 81u);
    EXPECT_EQ(*match_data_mouse_variant("Refresh"), 7u);
    EXPECT_EQ(*match_data_portable_service_variant("CmShowElevation"), 10u);
    EXPECT_THAT(match_data_keyboard_variant("Down"), IsError());
    EXPECT_THAT(match_data_mouse_variant("Control"), IsError());
    // The message quotes the name as given and lists the accepted names, so adding or reordering
    // variants changes this text.
    EXPECT_EQ(match_data_keyboard_variant("keydown").error().text,
              "unknown variant `keydown`, expected one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, `GetKeyState`");
}

TEST(PayloadInterfaces, ReadersStopAfterTheValueAndDecodersTakeCaptures) {
    // The trailing text stands for the rest of an enclosing document, which the reader must leave
    // unread.
    qel::json::Reader r(R"({"t":"CancelWrite","c":{"id":4}} , 1)");
    auto fs = read_fs_json(r);
    ASSERT_OK(fs);
    EXPECT_TRUE((*fs == FS{fs::CancelWrite{4}}));
    EXPECT_EQ(r.peek(), ',');

    auto cap = qel::json::capture_json(R"(["w",[2,null]])");
    ASSERT_OK(cap);
    // Decoding consumes the capture, so it is moved in and not used again.
    auto wb = decode_whiteboard_content(std::move(*cap));
    ASSERT_OK(wb);
    // The index matches the 2 that leads the inner array.
    EXPECT_EQ(wb->second.index(), 2u);

    // Two elements where three are required: the error reports the length found, 2, along with the
    // size expected.
    qel::json::Reader bad(R"([1,{"t":"OffByPeer"}])");
    auto pm = read_privacy_mode_state_payload_json(bad);
    ASSERT_THAT(pm, IsErrorWith("invalid length 2, expected a tuple of size 3"));
}

}  // namespace
}  // namespace tarnwick::ipc
