// File-system requests: the FS enumeration that Data::FS carries, 18 variants in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ipc/message/payload_lists.hpp"
#include "json/json.hpp"

namespace tarnwick::ipc {

// Reservation caps for the lists of a captured FS value (see payload_lists.hpp).
inline constexpr std::size_t kFilesReserveCap = 32768;           // pairs of NewWrite::files
// Counts elements and is no limit on length: decode_capped reserves min(count, 4096), so a
// captured array of 10000 bytes gets room for 4096 first and the vector grows for the other 5904.
inline constexpr std::size_t kWriteBlockReserveCap = 4096;       // bytes of WriteBlock::data
// The elements are single bytes, so the reservation made up front for a captured SendConfirm stops
// at 1 MiB.
inline constexpr std::size_t kSendConfirmReserveCap = 1048576;   // bytes of SendConfirm

namespace fs {

// The initialisers in these structs serve values built in code; JSON input cannot fall back on
// them, because a missing member is an error. A member added to a struct must also join its
// QEL_JSON_RECORD line below, or it stays out of the JSON.
struct ReadEmptyDirs {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadEmptyDirs&) const = default;
};
// Has the same members as ReadEmptyDirs, so in JSON the variant name alone tells the two requests
// apart.
struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    bool operator==(const CreateDir&) const = default;
};
// One file of a write job: its name and its size.
using FileEntry = std::pair<std::string, std::uint64_t>;
struct NewWrite {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Each pair is written as an array of two, so a single file of size 12 gives [["a.txt",12]]. A
    // captured list of 40000 pairs reserves room for 32768 and grows from there.
    CappedList<FileEntry, kFilesReserveCap> files;
    bool overwrite_detection = false;
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    bool operator==(const NewWrite&) const = default;
};
// A struct variant with one member still has an object as its content, {"id":7} and not a bare 7.
struct CancelWrite {
    std::int32_t id = 0;
    bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Writing goes through the byte vector codec, so data read from the string "ab" is written
    // back as the array [97,98]. The cap acts on captured arrays; captured text is assigned in one
    // step.
    CappedByteBuf<kWriteBlockReserveCap> data;  // also read from a string's UTF-8 bytes
    bool compressed = false;
    bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const WriteDone&) const = default;
};
struct WriteError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint32_t offset_blk = 0;
    bool operator==(const WriteOffset&) const = default;
};
// file_size comes before last_modified here, the reverse of FileDigestFromCM. Both are 64-bit
// unsigned, so positional initialisation in the wrong order still compiles.
struct CheckDigest {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    bool operator==(const CheckDigest&) const = default;
};
// The one variant without field names: an opaque list of bytes (an array of byte values only).
using SendConfirm = qel::json::ValueVariant<"SendConfirm", CappedList<std::uint8_t, kSendConfirmReserveCap>>;
// path and new_name are adjacent strings; swapping them in a positional initialiser goes unnoticed
// by the compiler.
struct Rename {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    bool operator==(const Rename&) const = default;
};
struct ReadFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    bool operator==(const CancelRead&) const = default;
};
// skip and offset_blk are both required members, so a message must carry offset_blk even when skip
// is true.
struct SendConfirmForRead {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool operator==(const ReadAllFiles&) const = default;
};

}  // namespace fs
}  // namespace tarnwick::ipc

// Struct variants of FS: every field required, written in this order.
QEL_JSON_RECORD(tarnwick::ipc::fs::ReadEmptyDirs, "ReadEmptyDirs", dir, include_hidden);
QEL_JSON_RECORD(tarnwick::ipc::fs::ReadDir, "ReadDir", dir, include_hidden);
QEL_JSON_RECORD(tarnwick::ipc::fs::RemoveDir, "RemoveDir", path, id, recursive);
QEL_JSON_RECORD(tarnwick::ipc::fs::RemoveFile, "RemoveFile", path, id, file_num);
QEL_JSON_RECORD(tarnwick::ipc::fs::CreateDir, "CreateDir", path, id);
// The order also fixes the indices match_new_write_field returns: path is 0, files is 3, conn_id
// is 6, and an unknown name gives 7.
QEL_JSON_RECORD(tarnwick::ipc::fs::NewWrite, "NewWrite", path, id, file_num, files, overwrite_detection, total_size, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::fs::CancelWrite, "CancelWrite", id);
// data is listed, so these block bytes do travel in the JSON, unlike those of FileBlockFromCM.
QEL_JSON_RECORD(tarnwick::ipc::fs::WriteBlock, "WriteBlock", id, file_num, data, compressed);
QEL_JSON_RECORD(tarnwick::ipc::fs::WriteDone, "WriteDone", id, file_num);
QEL_JSON_RECORD(tarnwick::ipc::fs::WriteError, "WriteError", id, file_num, err);
QEL_JSON_RECORD(tarnwick::ipc::fs::WriteOffset, "WriteOffset", id, file_num, offset_blk);
QEL_JSON_RECORD(tarnwick::ipc::fs::CheckDigest, "CheckDigest", id, file_num, file_size, last_modified, is_upload, is_resume);
// SendConfirm stands between CheckDigest and Rename in the FS list but needs no record line, since
// its ValueVariant already supplies the name.
QEL_JSON_RECORD(tarnwick::ipc::fs::Rename, "Rename", id, path, new_name);
QEL_JSON_RECORD(tarnwick::ipc::fs::ReadFile, "ReadFile", path, id, file_num, include_hidden, conn_id, overwrite_detection);
QEL_JSON_RECORD(tarnwick::ipc::fs::CancelRead, "CancelRead", id, conn_id);
QEL_JSON_RECORD(tarnwick::ipc::fs::SendConfirmForRead, "SendConfirmForRead", id, file_num, skip, offset_blk, conn_id);
// Reordering these names changes both the written order and the results of
// match_read_all_files_field, where conn_id is 3 and an unknown name gives 4.
QEL_JSON_RECORD(tarnwick::ipc::fs::ReadAllFiles, "ReadAllFiles", path, id, include_hidden, conn_id);

namespace tarnwick::ipc {

// Variant index = position in this list.
struct FS : qel::json::AdjacentEnum<"FS", fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile,
                        fs::CreateDir, fs::NewWrite, fs::CancelWrite, fs::WriteBlock,
                        fs::WriteDone, fs::WriteError, fs::WriteOffset, fs::CheckDigest,
                        fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead,
                        fs::SendConfirmForRead, fs::ReadAllFiles> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

}  // namespace tarnwick::ipc
