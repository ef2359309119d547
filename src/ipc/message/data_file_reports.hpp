// File-transfer reports: the six record payloads of Data::ReadJobInitResult .. Data::AllFilesResult.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/message/payload_lists.hpp"
#include "json/json.hpp"

namespace tarnwick::ipc {

// Outcome of a read job or a listing: {"Ok":[bytes]} on success (bytes passed on unchanged),
// {"Err":"text"} on failure. Externally tagged: exactly one member.
using FileResultOk = qel::json::ValueVariant<"Ok", Bytes>;
using FileResultErr = qel::json::ValueVariant<"Err", std::string>;
struct FileResult : qel::json::ExternalEnum<"Result", FileResultOk, FileResultErr> {
    using ExternalEnum::ExternalEnum;
    using ExternalEnum::operator=;
};

struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    bool operator==(const ReadJobInitResult&) const = default;
};
// The block bytes are not carried in the JSON form: never written, read as empty (a member
// named "data" is no field and is skipped).
struct FileBlockFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    FileResult result;
    bool operator==(const AllFilesResult&) const = default;
};

}  // namespace tarnwick::ipc

// Struct variants of Data: every field required, written in this order.
QEL_JSON_RECORD(tarnwick::ipc::ReadJobInitResult, "ReadJobInitResult", id, file_num, include_hidden, conn_id, result);
QEL_JSON_RECORD(tarnwick::ipc::FileBlockFromCM, "FileBlockFromCM", id, file_num, compressed, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::FileReadDone, "FileReadDone", id, file_num, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::FileReadError, "FileReadError", id, file_num, err, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::FileDigestFromCM, "FileDigestFromCM", id, file_num, last_modified, file_size, is_resume, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::AllFilesResult, "AllFilesResult", id, conn_id, path, result);
