// File-system requests (FS) on both reading roads, and every variant written and read back.
#include "ipc/message/data_fs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "payload_roads.hpp"

namespace tarnwick::ipc {
namespace {

using test::RoadCase;

// Serves as input and as expected output, so its key order and spacing must match the writer's
// text exactly.
constexpr const char* kReadDir = R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})";
// Expected result for the row with tag 5. Variants count from zero in the order listed below,
// ReadEmptyDirs being 0 and ReadDir 1, which makes NewWrite 5.
constexpr const char* kNewWrite =
    R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],"overwrite_detection":true,"total_size":0,"conn_id":3}})";
// Lists all eighteen names in order. Adding or moving a variant means changing this text, the
// similar list in the "ReadDir " row, and the index rows that use 5 and 18. Matching is exact: a
// lower-case name or a trailing space makes a name unknown.
constexpr const char* kUnknownReaddir =
    "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
    "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
    "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";

// Covers the envelope around a request: an object with `t` and `c` in either order and unknown
// keys skipped, or an array of exactly two elements. When both keys are absent, the missing `t` is
// the one reported.
TEST(FsJson, TaggedValueFormsOnBothRoads) {
    // Two strings mean that both roads agree; a third gives the captured road's own result. With
    // an extra array element, for example, one road stops at "trailing characters" while the
    // captured road has counted the elements and reports length 3.
    const RoadCase cases[] = {
        {kReadDir, kReadDir},
        {R"({"c":{"include_hidden":false,"dir":"/tmp"},"t":"ReadDir"})", kReadDir},
        {R"( { "x" : [1,{"y":[]}] , "t" : "ReadDir" , "z":null, "c" : {"dir":"/tmp","q":{"a":1},"include_hidden":false} , "w":"s" } )",
         kReadDir},
        {R"(["ReadDir",{"dir":"/tmp","include_hidden":false}])", kReadDir},
        {R"({"t":"ReadDir"})", "missing field `c`"},
        {R"({"c":{"dir":"/tmp","include_hidden":false}})", "missing field `t`"},
        {R"({})", "missing field `t`"},
        {R"({"x":1})", "missing field `t`"},
        {R"({"t":"ReadDir","t":"ReadDir","c":{}})", "duplicate field `t`"},
        {R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false},"c":1})", "duplicate field `c`"},
        {R"({"c":{},"c":1,"t":"ReadDir"})", "duplicate field `c`"},
        {R"({"c":{"dir":"/tmp","include_hidden":false},"t":"ReadDir","t":"ReadDir"})", "duplicate field `t`"},
        {R"([])", "invalid length 0, expected adjacently tagged enum FS"},
        {R"(["ReadDir"])", "invalid length 1, expected adjacently tagged enum FS"},
        {R"(["ReadDir",{"dir":"/tmp","include_hidden":false},1])", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {R"("ReadDir")", "invalid type: string \"ReadDir\", expected adjacently tagged enum FS"},
        {R"(null)", "invalid type: unit value, expected adjacently tagged enum FS"},
        // Index tags and {} tag values only on the captured road.
        {R"([5,{"path":"p","id":1,"file_num":2,"files":[],"overwrite_detection":true,"total_size":0,"conn_id":3}])",
         "invalid type: integer `5`, expected variant identifier", kNewWrite},
        {R"([18,{}])", "invalid type: integer `18`, expected variant identifier",
         "invalid value: integer `18`, expected variant index 0 <= i < 18"},
        {R"([-1,{}])", "invalid type: integer `-1`, expected variant identifier"},
        {R"([{"ReadDir":null},{}])", "invalid type: map, expected variant identifier"},
        {R"({"t":{"ReadDir":null},"c":{"dir":"/tmp","include_hidden":false}})", kReadDir},
        {R"({"t":{"ReadDir":{}},"c":{"dir":"/tmp","include_hidden":false}})", "invalid type: map, expected unit",
         kReadDir},
        {R"({"t":{"ReadDir":1},"c":{}})", "invalid type: integer `1`, expected unit"},
        {R"({"t":{"ReadDir":null,"x":null},"c":{}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"t":{},"c":{}})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"t":5,"c":{}})", "expected value", "invalid type: integer `5`, expected string or map"},
        {R"({"t":"readdir","c":{}})", kUnknownReaddir},
        {R"({"t":"ReadDir ","c":{}})",
         "unknown variant `ReadDir `, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
         "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
         "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`"},
        {R"({"t":"Read\u0044ir","c":{"dir":"/tmp","include_hidden":false}})", kReadDir},
        // The whole content is parsed before the tag on the captured road.
        {R"({"t":"readdir","c":{"id":1,}})", kUnknownReaddir, "trailing comma"},
        {R"({"c":{"id":1,},"t":"readdir"})", "trailing comma"},
    };
    // The last two rows of the table show that key order decides which error wins. With `t` first,
    // the uncaptured road rejects the unknown name before it reaches the bad content; with `c`
    // first, the content is read before the name is known, so both roads report the trailing
    // comma.
    test::run_cases<FS>(cases);
}

// Checks the fields inside `c`. Names are case-sensitive, so "ID" counts as an unknown key and is
// skipped, and the error is then a missing `id`. A repeated key is refused before its second value
// is examined: `"id":1,"id":"x"` reports the duplicate, not the wrong type.
TEST(FsJson, RecordContents) {
    // Integers are tested on both sides of their limits: -2147483648 is accepted as an i32 and
    // 2147483648 is not, and 4294967296 is one past u32. A number written as 1.0 is refused
    // although it is whole.
    const RoadCase cases[] = {
        {R"({"t":"ReadDir","c":["/tmp",false]})", "invalid type: sequence, expected struct variant FS::ReadDir"},
        {R"({"t":"ReadDir","c":null})", "invalid type: unit value, expected struct variant FS::ReadDir"},
        {R"({"t":"ReadAllFiles","c":"x"})", "invalid type: string \"x\", expected struct variant FS::ReadAllFiles"},
        {R"({"t":"NewWrite","c":{}})", "missing field `path`"},
        {R"({"t":"CancelWrite","c":{}})", "missing field `id`"},
        {R"({"t":"CancelWrite","c":{"ID":1}})", "missing field `id`"},
        {R"({"t":"ReadDir","c":{"Dir":"/tmp","include_hidden":false}})", "missing field `dir`"},
        {R"({"t":"WriteDone","c":{"id":1,"id":"x"}})", "duplicate field `id`"},
        {R"({"t":"CancelWrite","c":{"id":-1}})", R"({"t":"CancelWrite","c":{"id":-1}})"},
        {R"({"t":"CancelWrite","c":{"id":-2147483648}})", R"({"t":"CancelWrite","c":{"id":-2147483648}})"},
        {R"({"t":"CancelWrite","c":{"id":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"t":"CancelWrite","c":{"id":1.0}})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"t":"CancelWrite","c":{"id":"1"}})", "invalid type: string \"1\", expected i32"},
        {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],"overwrite_detection":true,"total_size":-1,"conn_id":3}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":1.0,"last_modified":0,"is_upload":true,"is_resume":false}})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"t":"RemoveDir","c":{"path":"p","id":1,"recursive":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"Rename","c":{"new_name":"b","path":"a","id":7}})", R"({"t":"Rename","c":{"id":7,"path":"a","new_name":"b"}})"},
    };
    // Struct variants take only an object here, so an array with the right values in the right
    // order still fails. The Rename row shows fields being put back into declared order on output.
    test::run_cases<FS>(cases);
}

// Covers the three payloads that are more than plain fields: the list of name and size pairs, the
// block bytes, and SendConfirm, whose content is the byte array itself with no object around it.
TEST(FsJson, FilesDataAndSendConfirm) {
    // Keeps the other fields valid, so that an error in a row can only come from the `files`
    // fragment.
    auto new_write = [](const char* files) {
        return std::string(R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":)") + files +
               R"(,"overwrite_detection":false,"total_size":9,"conn_id":3}})";
    };
    // Does the same for `data`, which is also inserted as raw JSON.
    auto write_block = [](const char* data) {
        return std::string(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":)") + data + R"(,"compressed":true}})";
    };
    // The second size is the largest u64, and it must come back digit for digit.
    const std::string files_ok = new_write(R"([["a",1],["b",18446744073709551615]])");
    const std::string files_empty = new_write("[]");
    // An entry needs exactly two elements. One is too few on both roads, and the three elements
    // below give a different message on each road.
    const std::string files_one = new_write(R"([["a"]])");
    const std::string files_three = new_write(R"([["a",1,2]])");
    // A list holding one empty entry, which fails with length 0; the empty list in files_empty is
    // valid.
    const std::string files_none = new_write(R"([[]])");
    const std::string files_text = new_write(R"("x")");
    const std::string files_num = new_write("[5]");
    const std::string files_neg = new_write(R"([["a",-1]])");
    // Text is accepted as block data and becomes its bytes, so "abc" is written back as data_abc,
    // 97, 98, 99.
    const std::string data_text = write_block(R"("abc")");
    const std::string data_abc = write_block("[97,98,99]");
    // The raw literal leaves the escape for the JSON reader to decode. U+00E9 takes two bytes in
    // UTF-8, 195 and 169, so the result is data_e9 and not a single 233.
    const std::string data_utf8 = write_block(R"("\u00e9")");
    const std::string data_e9 = write_block("[195,169]");
    const std::string data_empty = write_block("[]");
    const std::string data_big = write_block("[256]");
    const std::string data_bool = write_block("true");
    const std::string data_map = write_block("{}");
    // The rows keep only character pointers, so the strings above must outlive the run.
    // SendConfirm differs from `data` in refusing text: "ab" is an error there.
    const RoadCase cases[] = {
        {files_ok.c_str(), files_ok.c_str()},
        {files_empty.c_str(), files_empty.c_str()},
        {files_one.c_str(), "invalid length 1, expected a tuple of size 2"},
        {files_none.c_str(), "invalid length 0, expected a tuple of size 2"},
        {files_three.c_str(), "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {files_text.c_str(), "invalid type: string \"x\", expected a sequence"},
        {files_num.c_str(), "invalid type: integer `5`, expected a tuple of size 2"},
        {files_neg.c_str(), "invalid value: integer `-1`, expected u64"},
        {data_text.c_str(), data_abc.c_str()},
        {data_utf8.c_str(), data_e9.c_str()},
        {data_empty.c_str(), data_empty.c_str()},
        {data_big.c_str(), "invalid value: integer `256`, expected u8"},
        {data_bool.c_str(), "invalid type: boolean `true`, expected byte array"},
        {data_map.c_str(), "invalid type: map, expected byte array"},
        {R"({"t":"SendConfirm","c":[1,2,255]})", R"({"t":"SendConfirm","c":[1,2,255]})"},
        {R"({"t":"SendConfirm","c":[]})", R"({"t":"SendConfirm","c":[]})"},
        {R"({"t":"SendConfirm","c":"ab"})", "invalid type: string \"ab\", expected a sequence"},
        {R"({"t":"SendConfirm","c":{}})", "invalid type: map, expected a sequence"},
        {R"({"t":"SendConfirm","c":[1,-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"t":"SendConfirm","c":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
    };
    test::run_cases<FS>(cases);
}

// Holds at least one value of each variant, with SendConfirm both filled and empty. A new variant
// needs an entry here, since nothing in this test notices a missing one.
TEST(FsJson, EveryVariantRoundTrips) {
    // Values sit at type limits, and the strings contain quotes, a newline, a backslash and a
    // non-ASCII letter to exercise escaping. `-2147483647 - 1` spells the lowest i32 without the
    // literal 2147483648, which is itself out of range for that type.
    const FS values[] = {
        fs::ReadEmptyDirs{"/a \"q\"", true},
        fs::ReadDir{"/tmp", false},
        fs::RemoveDir{"/x", -1, true},
        fs::RemoveFile{"f", 2147483647, -2147483647 - 1},
        fs::CreateDir{"d\n", 5},
        fs::NewWrite{"p", 1, 2, {{"a", 0}, {"b\\", 18446744073709551615u}}, true, 18446744073709551615u, -3},
        fs::CancelWrite{9},
        fs::WriteBlock{1, 2, Bytes{0, 1, 255}, true},
        fs::WriteDone{1, 2},
        fs::WriteError{1, 2, "disk full \u00e9"},
        fs::WriteOffset{1, 2, 4294967295u},
        fs::CheckDigest{1, 2, 3, 4, true, false},
        fs::SendConfirm{{1, 2, 3}},
        fs::SendConfirm{},
        fs::Rename{1, "a", "b"},
        fs::ReadFile{"p", 1, 2, true, 3, false},
        fs::CancelRead{1, 2},
        fs::SendConfirmForRead{1, 2, true, 7, 3},
        fs::ReadAllFiles{"p", 1, false, 3},
    };
    // A round trip alone would not reveal which form a block was written in, because the reader
    // takes both. Hence the exact text check that follows, with byte 97, which could also have
    // been written as "a".
    for (const auto& v : values) test::expect_round_trip(v);
    // The writer never uses the string form of a block.
    EXPECT_EQ(qel::json::to_json(FS{fs::WriteBlock{1, 2, Bytes{97}, false}}),
              R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[97],"compressed":false}})");
}

}  // namespace
}  // namespace tarnwick::ipc
