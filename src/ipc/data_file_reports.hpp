// File-transfer reports: the six record payloads of Data::ReadJobInitResult .. Data::AllFilesResult.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ipc/data_fs.hpp"

namespace tarnwick::ipc {

// Outcome of a read job or a listing: success with opaque bytes ("Ok") or an error text ("Err").
struct FileResultOk {
    Bytes bytes;
    bool operator==(const FileResultOk&) const = default;
};
struct FileResultErr {
    std::string text;
    bool operator==(const FileResultErr&) const = default;
};
using FileResult = std::variant<FileResultOk, FileResultErr>;

struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    bool operator==(const ReadJobInitResult&) const = default;
};
// The block bytes are not carried in the JSON form: they are never written and read as empty.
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
