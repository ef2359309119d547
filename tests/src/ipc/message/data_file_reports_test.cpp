// File-transfer reports as struct variants of a Data-like enumeration, on both reading roads.
#include "ipc/message/data_file_reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "payload_roads.hpp"
#include "support/result_matchers.hpp"

namespace tarnwick::ipc {
namespace {

using test::RoadCase;

// The reports as Data carries them: struct variants named "Data::<variant>" in errors.
struct Reports : qel::json::AdjacentEnum<"Data", ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError,
                                         FileDigestFromCM, AllFilesResult> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// Splices a raw JSON fragment in as `result` and closes both the content object and the outer one
// with "}}". The fragment goes in verbatim, so a JSON string needs its own quotes: job("null")
// yields a null, while job(R"("Ok")") yields the text "Ok".
std::string job(const char* result) {
    // The std::string wrapper makes `+` a concatenation; two plain character pointers cannot be
    // added.
    return std::string(R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)") +
           result + "}}";
}

// Each row holds an input and then either the JSON written back or the error text. A third string,
// where present, is what the captured road gives when the two roads differ.
TEST(FileReportsJson, RecordsOnBothRoads) {
    // 255 is the largest byte value accepted; ok_256 below goes one over it and must fail as a u8.
    const std::string ok_bytes = job(R"({"Ok":[1,2,255]})");
    const std::string ok_empty = job(R"({"Ok":[]})");
    const std::string err_text = job(R"({"Err":"no such file"})");
    // A result must be a map with exactly one key, so two keys and the empty map below are both
    // refused, and each road words the refusal differently.
    const std::string both = job(R"({"Ok":[],"Err":"x"})");
    const std::string empty = job("{}");
    const std::string ok_text = job(R"({"Ok":"abc"})");
    // A bare string names a variant without a payload. "Ok" is a known name and fails for the
    // missing payload, whereas "Done" below already fails on the name.
    const std::string bare_ok = job(R"("Ok")");
    const std::string bare_other = job(R"("Done")");
    const std::string other_name = job(R"({"Fine":[]})");
    const std::string null_result = job("null");
    const std::string array_result = job("[]");
    const std::string ok_256 = job(R"({"Ok":[256]})");
    const RoadCase cases[] = {
        {ok_bytes.c_str(), ok_bytes.c_str()},
        {ok_empty.c_str(), ok_empty.c_str()},
        {err_text.c_str(), err_text.c_str()},
        {both.c_str(), "expected value", "invalid value: map, expected map with a single key"},
        {empty.c_str(), "expected value", "invalid value: map, expected map with a single key"},
        {ok_text.c_str(), "invalid type: string \"abc\", expected a sequence"},
        {bare_ok.c_str(), "invalid type: unit variant, expected newtype variant"},
        {bare_other.c_str(), "unknown variant `Done`, expected `Ok` or `Err`"},
        {other_name.c_str(), "unknown variant `Fine`, expected `Ok` or `Err`"},
        {null_result.c_str(), "expected value", "invalid type: unit value, expected string or map"},
        {array_result.c_str(), "expected value", "invalid type: sequence, expected string or map"},
        {ok_256.c_str(), "invalid value: integer `256`, expected u8"},
        {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3}})", "missing field `result`"},
        {R"({"t":"ReadJobInitResult","c":{"result":{"Err":"e"},"conn_id":3,"x":[{}],"include_hidden":false,"file_num":2,"id":1}})",
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Err":"e"}}})"},
        // The block bytes are never carried: a "data" member is skipped whatever it holds.
        {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":3}})",
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {R"({"t":"FileBlockFromCM","c":{"data":"zzz","id":1,"file_num":2,"compressed":false,"conn_id":3}})",
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
        {R"({"t":"FileReadDone","c":{"id":-1,"file_num":2,"conn_id":3}})", R"({"t":"FileReadDone","c":{"id":-1,"file_num":2,"conn_id":3}})"},
        {R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3,"conn_id":3}})", "duplicate field `conn_id`"},
        {R"({"t":"FileReadDone","c":{"id":1,"file_num":2147483648,"conn_id":3}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"t":"FileReadDone","c":[1,2,3]})", "invalid type: sequence, expected struct variant Data::FileReadDone"},
        {R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":5,"conn_id":3}})", "invalid type: integer `5`, expected a string"},
        {R"({"t":"FileReadError","c":"e"})", "invalid type: string \"e\", expected struct variant Data::FileReadError"},
        {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":false,"conn_id":3}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":3}})",
         R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":3}})"},
        {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":0,"is_resume":1,"conn_id":3}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p"}})", "missing field `result`"},
        {R"({"t":"AllFilesResult","c":{"path":"/p","result":{"Ok":[7]},"conn_id":2,"id":1}})",
         R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Ok":[7]}}})"},
        {R"({"t":"AllFilesResult","c":null})", "invalid type: unit value, expected struct variant Data::AllFilesResult"},
    };
    // The rows cover key order too: fields may arrive in any order and unknown ones such as `x`
    // are skipped, but output follows the declared order. Numeric limits are tested at the edge:
    // 2147483648 is one past i32, while 18446744073709551615 still fits u64.
    test::run_cases<Reports>(cases);
}

// Blocks are the exception to a plain round trip, because their bytes are lost on writing. The
// loop therefore uses a block with no bytes, and the second half checks the loss separately.
TEST(FileReportsJson, EveryReportRoundTripsAndBlockBytesAreDropped) {
    // The values include negative ids, quotes that need escaping, an empty error text and an empty
    // Ok list, which must stay distinct from each other after reading.
    const Reports values[] = {
        ReadJobInitResult{1, 2, true, 3, FileResult{FileResultOk{{1, 2}}}},
        ReadJobInitResult{-1, 0, false, 0, FileResult{FileResultErr{"denied \"x\""}}},
        FileBlockFromCM{1, 2, {}, true, 3},
        FileReadDone{1, 2, 3},
        FileReadError{1, 2, "broken", 3},
        FileDigestFromCM{1, 2, 18446744073709551615u, 0, true, -3},
        AllFilesResult{1, 2, "/p", FileResult{FileResultOk{}}},
        AllFilesResult{1, 2, "/p", FileResult{FileResultErr{""}}},
    };
    for (const auto& v : values) test::expect_round_trip(v);

    // Three non-zero bytes make the drop visible; an empty block could not show it.
    Reports block = FileBlockFromCM{1, 2, {9, 9, 9}, false, 3};
    std::string json = qel::json::to_json(block);
    // The exact text proves that the `data` key is absent altogether, not written as an empty
    // array.
    EXPECT_EQ(json, R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})");
    auto back = qel::json::from_json<Reports>(json);
    // Stops the test on a failed read, so that `*back` below is not dereferenced without a value.
    ASSERT_OK(back);
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_TRUE((*back == Reports{FileBlockFromCM{1, 2, {}, false, 3}}));
}

}  // namespace
}  // namespace tarnwick::ipc
