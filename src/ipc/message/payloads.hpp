// The nested IPC payloads in one include, and the named operations other modules reach them by.
//
// Data carries them as declared variants of the codec engine:
//   qel::json::ValueVariant<"FS", FS>
//   qel::json::ValueVariant<"PrivacyModeState", PrivacyModeStatePayload>   // [i32, state, text]
//   qel::json::ValueVariant<"Keyboard", DataKeyboard>, <"KeyboardResponse", DataKeyboardResponse>,
//   <"Mouse", DataMouse>, <"Control", DataControl>, <"DataPortableService", DataPortableService>
//   qel::json::ValueVariant<"Whiteboard", WhiteboardPayload>                 // [text, CustomEvent]
//   ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError, FileDigestFromCM and
//   AllFilesResult directly, as struct variants ("struct variant Data::<name>" in errors).
// Both reading roads, the writer and every error text come from those declarations; the
// functions below only name entry points of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "ipc/message/data_file_reports.hpp"
#include "ipc/message/data_fs.hpp"
#include "ipc/message/data_input.hpp"
#include "ipc/message/data_portable.hpp"
#include "json/json.hpp"

namespace tarnwick::ipc {

namespace detail {
template <class T>
qel::Result<T> read_payload(qel::json::Reader& r) {
    T out{};
    if (auto res = qel::json::read_value(r, out); !res) return res.error();
    return out;
}
template <class T>
qel::Result<T> decode_payload(qel::json::CapturedValue&& v) {
    T out{};
    if (auto res = qel::json::decode_value(std::move(v), out); !res) return res.error();
    return out;
}
template <class E>
qel::Result<std::size_t> match_name(std::string_view name) {
    return qel::json::detail::match_variant(name, {E::json_names.data(), E::json_names.size()});
}
template <class R>
std::size_t match_field(std::string_view name) {
    return qel::json::RecordCodec<R>::match(name);
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace detail

// Tag-first road: the reader stands before the value and after it on success.
inline qel::Result<FS> read_fs_json(qel::json::Reader& r) { return detail::read_payload<FS>(r); }
inline qel::Result<DataKeyboard> read_data_keyboard_json(qel::json::Reader& r) { return detail::read_payload<DataKeyboard>(r); }
inline qel::Result<DataKeyboardResponse> read_data_keyboard_response_json(qel::json::Reader& r) {
    return detail::read_payload<DataKeyboardResponse>(r);
}
inline qel::Result<DataMouse> read_data_mouse_json(qel::json::Reader& r) { return detail::read_payload<DataMouse>(r); }
inline qel::Result<DataControl> read_data_control_json(qel::json::Reader& r) { return detail::read_payload<DataControl>(r); }
inline qel::Result<DataPortableService> read_data_portable_service_json(qel::json::Reader& r) {
    return detail::read_payload<DataPortableService>(r);
}
inline qel::Result<PrivacyModeStatePayload> read_privacy_mode_state_payload_json(qel::json::Reader& r) {
    return detail::read_payload<PrivacyModeStatePayload>(r);
}
inline qel::Result<WhiteboardPayload> read_whiteboard_json(qel::json::Reader& r) {
    return detail::read_payload<WhiteboardPayload>(r);
}
inline qel::Result<InputKey> read_input_key_json(qel::json::Reader& r) { return detail::read_payload<InputKey>(r); }
inline qel::Result<InputMouseButton> read_input_mouse_button_json(qel::json::Reader& r) {
    return detail::read_payload<InputMouseButton>(r);
}

// Content-first road: decoded from a captured value, which is consumed.
inline qel::Result<FS> decode_fs_content(qel::json::CapturedValue v) { return detail::decode_payload<FS>(std::move(v)); }
inline qel::Result<DataKeyboard> decode_data_keyboard_content(qel::json::CapturedValue v) {
    return detail::decode_payload<DataKeyboard>(std::move(v));
}
inline qel::Result<DataKeyboardResponse> decode_data_keyboard_response_content(qel::json::CapturedValue v) {
    return detail::decode_payload<DataKeyboardResponse>(std::move(v));
}
inline qel::Result<DataMouse> decode_data_mouse_content(qel::json::CapturedValue v) {
    return detail::decode_payload<DataMouse>(std::move(v));
}
inline qel::Result<DataControl> decode_data_control_content(qel::json::CapturedValue v) {
    return detail::decode_payload<DataControl>(std::move(v));
}
inline qel::Result<DataPortableService> decode_data_portable_service_content(qel::json::CapturedValue v) {
    return detail::decode_payload<DataPortableService>(std::move(v));
}
inline qel::Result<PrivacyModeStatePayload> decode_privacy_mode_state_content(qel::json::CapturedValue v) {
    return detail::decode_payload<PrivacyModeStatePayload>(std::move(v));
}
inline qel::Result<WhiteboardPayload> decode_whiteboard_content(qel::json::CapturedValue v) {
    return detail::decode_payload<WhiteboardPayload>(std::move(v));
}

// Variant names to indices, or the unknown-variant error listing the type's names.
inline qel::Result<std::size_t> match_fs_variant_str(std::string_view n) { return detail::match_name<FS>(n); }
inline qel::Result<std::size_t> match_data_keyboard_variant(std::string_view n) { return detail::match_name<DataKeyboard>(n); }
inline qel::Result<std::size_t> match_data_mouse_variant(std::string_view n) { return detail::match_name<DataMouse>(n); }
inline qel::Result<std::size_t> match_key_variant(std::string_view n) { return detail::match_name<InputKey>(n); }
inline qel::Result<std::size_t> match_data_portable_service_variant(std::string_view n) {
    return detail::match_name<DataPortableService>(n);
}

// Field matchers: member name to field index in declaration order, the field count for any
// other name (the member is skipped). The byte forms take the name as raw bytes.
inline std::size_t match_read_job_init_result_field(std::string_view n) { return detail::match_field<ReadJobInitResult>(n); }
inline std::size_t match_file_block_from_cm_field(std::string_view n) { return detail::match_field<FileBlockFromCM>(n); }
inline std::size_t match_file_read_error_field(std::string_view n) { return detail::match_field<FileReadError>(n); }
inline std::size_t match_file_digest_from_cm_field(std::string_view n) { return detail::match_field<FileDigestFromCM>(n); }
inline std::size_t match_all_files_result_field(std::string_view n) { return detail::match_field<AllFilesResult>(n); }
inline std::size_t match_read_job_init_result_field_bytes(std::span<const std::uint8_t> n) {
    return match_read_job_init_result_field(detail::as_text(n));
}
inline std::size_t match_file_block_from_cm_field_bytes(std::span<const std::uint8_t> n) {
    return match_file_block_from_cm_field(detail::as_text(n));
}
inline std::size_t match_file_read_error_field_bytes(std::span<const std::uint8_t> n) {
    return match_file_read_error_field(detail::as_text(n));
}
inline std::size_t match_file_digest_from_cm_field_bytes(std::span<const std::uint8_t> n) {
    return match_file_digest_from_cm_field(detail::as_text(n));
}
inline std::size_t match_all_files_result_field_bytes(std::span<const std::uint8_t> n) {
    return match_all_files_result_field(detail::as_text(n));
}
inline std::size_t match_new_write_field(std::string_view n) { return detail::match_field<fs::NewWrite>(n); }
inline std::size_t match_check_digest_field(std::string_view n) { return detail::match_field<fs::CheckDigest>(n); }
inline std::size_t match_read_file_field(std::string_view n) { return detail::match_field<fs::ReadFile>(n); }
inline std::size_t match_send_confirm_for_read_field(std::string_view n) {
    return detail::match_field<fs::SendConfirmForRead>(n);
}
inline std::size_t match_read_all_files_field(std::string_view n) { return detail::match_field<fs::ReadAllFiles>(n); }

}  // namespace tarnwick::ipc
