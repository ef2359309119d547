// The IPC message Data: its 59 variants over the JSON codec engine, the writer and the reader.
//
// A message is {"t":name} for a unit variant and {"t":name,"c":content} otherwise. Reading
// takes the two members in either order (content captured whole when it comes first, decoded
// once the tag is known), the array form [name, content], and {"t":{name:null}} as a tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config_json.hpp"
#include "ipc/message/data_file_reports.hpp"
#include "ipc/message/data_fs.hpp"
#include "ipc/message/data_input.hpp"
#include "ipc/message/data_portable.hpp"
#include "ipc/message/payload_lists.hpp"
#include "ipc/message/payloads.hpp"
#include "json/json.hpp"
#include "lib/result.hpp"

namespace tarnwick::ipc {

// Up-front reservation caps of the lists of a captured RemoveTrustedDevices content.
inline constexpr std::size_t kTrustedDeviceListReserveCap = 4096;   // items of the list
inline constexpr std::size_t kTrustedDeviceIdReserveCap = 1024;     // bytes of one hardware id

// The peer's login: 19 fields, every one required, written in this order.
struct Login {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool privacy_mode = false;
    bool from_switch = false;
    bool operator==(const Login&) const = default;
};

struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};

struct SwitchPermission {
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
};

}  // namespace tarnwick::ipc

QEL_JSON_RECORD(tarnwick::ipc::Login, "Login", id, is_file_transfer, is_view_camera, is_terminal, peer_id, name,
                avatar, authorized, port_forward, keyboard, clipboard, audio, file, file_transfer_enabled, restart,
                recording, block_input, privacy_mode, from_switch);
QEL_JSON_RECORD(tarnwick::ipc::ChatMessage, "ChatMessage", text);
QEL_JSON_RECORD(tarnwick::ipc::SwitchPermission, "SwitchPermission", name, enabled);

namespace tarnwick::ipc {

using TextMap = qel::config::OptionMap;  // an object of texts
// The hardware ids of trusted devices to remove: each an array of byte values or a JSON string.
using TrustedDeviceIds = CappedList<CappedByteBuf<kTrustedDeviceIdReserveCap>, kTrustedDeviceListReserveCap>;
using Socks5Server = qel::config::Socks5Server;
// The two configuration documents a configuration push carries.
using ConfigPair = qel::config::ConfigPair;

// The variants of Data, in declaration order (the index of each is its position).
namespace data {
namespace j = qel::json;
using Login = ipc::Login;                                                          // 0
using ChatMessage = ipc::ChatMessage;                                              // 1
using SwitchPermission = ipc::SwitchPermission;                                    // 2
using SystemInfo = j::OptionalVariant<"SystemInfo", std::string>;                  // 3
using ClickTime = j::ValueVariant<"ClickTime", std::int64_t>;                      // 4
using MouseMoveTime = j::ValueVariant<"MouseMoveTime", std::int64_t>;              // 5
using Authorize = j::UnitVariant<"Authorize">;                                     // 6
using Close = j::UnitVariant<"Close">;                                             // 7
using UserSid = j::OptionalVariant<"UserSid", std::uint32_t>;                      // 8
using OnlineStatus = j::OptionalVariant<"OnlineStatus", std::pair<std::int64_t, bool>>;  // 9
using Config = j::ValueVariant<"Config", std::pair<std::string, std::optional<std::string>>>;  // 10
using Options = j::OptionalVariant<"Options", TextMap>;                            // 11
using NatType = j::OptionalVariant<"NatType", std::int32_t>;                       // 12
using ConfirmedKey = j::OptionalVariant<"ConfirmedKey", std::pair<Bytes, Bytes>>;  // 13
using RawMessage = j::ValueVariant<"RawMessage", Bytes>;                           // 14
using Socks = j::OptionalVariant<"Socks", Socks5Server>;                           // 15
using FS = j::ValueVariant<"FS", ipc::FS>;                                         // 16
using Test = j::UnitVariant<"Test">;                                               // 17
using SyncConfig = j::OptionalVariant<"SyncConfig", ConfigPair>;                   // 18
using ClipboardFileEnabled = j::ValueVariant<"ClipboardFileEnabled", bool>;        // 19
using PrivacyModeState = j::ValueVariant<"PrivacyModeState", PrivacyModeStatePayload>;  // 20
using TestRendezvousServer = j::UnitVariant<"TestRendezvousServer">;               // 21
using Deployed = j::UnitVariant<"Deployed">;                                       // 22
using Keyboard = j::ValueVariant<"Keyboard", DataKeyboard>;                        // 23
using KeyboardResponse = j::ValueVariant<"KeyboardResponse", DataKeyboardResponse>;  // 24
using Mouse = j::ValueVariant<"Mouse", DataMouse>;                                 // 25
using Control = j::ValueVariant<"Control", DataControl>;                           // 26
using Theme = j::ValueVariant<"Theme", std::string>;                               // 27
using Language = j::ValueVariant<"Language", std::string>;                         // 28
using Empty = j::UnitVariant<"Empty">;                                             // 29
using Disconnected = j::UnitVariant<"Disconnected">;                               // 30
using DataPortableService = j::ValueVariant<"DataPortableService", ipc::DataPortableService>;  // 31
using SwitchSidesRequest = j::ValueVariant<"SwitchSidesRequest", std::string>;     // 32
using SwitchSidesUuid = j::TupleVariant<"SwitchSidesUuid", std::string, std::string, std::optional<bool>>;  // 33
using SwitchSidesBack = j::UnitVariant<"SwitchSidesBack">;                         // 34
using UrlLink = j::ValueVariant<"UrlLink", std::string>;                           // 35
using VoiceCallIncoming = j::UnitVariant<"VoiceCallIncoming">;                     // 36
using StartVoiceCall = j::UnitVariant<"StartVoiceCall">;                           // 37
using VoiceCallResponse = j::ValueVariant<"VoiceCallResponse", bool>;              // 38
using CloseVoiceCall = j::ValueVariant<"CloseVoiceCall", std::string>;             // 39
using FileTransferLog = j::ValueVariant<"FileTransferLog", std::pair<std::string, std::string>>;  // 40
using CmErr = j::ValueVariant<"CmErr", std::string>;                               // 41
using ReadJobInitResult = ipc::ReadJobInitResult;                                  // 42
using FileBlockFromCM = ipc::FileBlockFromCM;                                      // 43
using FileReadDone = ipc::FileReadDone;                                            // 44
using FileReadError = ipc::FileReadError;                                          // 45
using FileDigestFromCM = ipc::FileDigestFromCM;                                    // 46
using AllFilesResult = ipc::AllFilesResult;                                        // 47
using CheckHwcodec = j::UnitVariant<"CheckHwcodec">;                               // 48
using VideoConnCount = j::OptionalVariant<"VideoConnCount", std::uint64_t>;        // 49
using WaylandScreencastRestoreToken =
    j::ValueVariant<"WaylandScreencastRestoreToken", std::pair<std::string, std::string>>;  // 50
using HwCodecConfig = j::OptionalVariant<"HwCodecConfig", std::string>;            // 51
using RemoveTrustedDevices = j::ValueVariant<"RemoveTrustedDevices", TrustedDeviceIds>;  // 52
using ClearTrustedDevices = j::UnitVariant<"ClearTrustedDevices">;                 // 53
using InstallOption = j::OptionalVariant<"InstallOption", std::pair<std::string, std::string>>;  // 54
using ControllingSessionCount = j::ValueVariant<"ControllingSessionCount", std::uint64_t>;  // 55
using SocksWs = j::OptionalVariant<"SocksWs", std::pair<std::optional<Socks5Server>, std::string>>;  // 56
using Whiteboard = j::ValueVariant<"Whiteboard", WhiteboardPayload>;               // 57
using ControlPermissionsRemoteModify = j::OptionalVariant<"ControlPermissionsRemoteModify", bool>;  // 58
}  // namespace data

struct Data
    : qel::json::AdjacentEnum<
          "Data", data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
          data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config,
          data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
          data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState, data::TestRendezvousServer,
          data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control, data::Theme,
          data::Language, data::Empty, data::Disconnected, data::DataPortableService, data::SwitchSidesRequest,
          data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
          data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr,
          data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
          data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
          data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
          data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
          data::Whiteboard, data::ControlPermissionsRemoteModify> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

inline constexpr std::size_t kDataVariantCount = std::variant_size_v<Data::variant_type>;
static_assert(kDataVariantCount == 59);

// The variant names in index order.
inline constexpr const auto& kDataVariantNames = Data::json_names;

// Index of a variant type in Data: data_index<data::SyncConfig> == 18.
template <class Alt>
inline constexpr std::size_t data_index = [] {
    std::size_t i = 0;
    for (; i < kDataVariantCount; ++i)
        if (kDataVariantNames[i] == qel::json::VariantInfo<Alt>::name) break;
    return i;
}();

// One message as compact JSON, built in one growing buffer. No value of the model fails to write.
std::string write_data_json(const Data& message);

// One message from the whole text of a frame body (valid UTF-8): only whitespace may follow it.
// Errors end with " at line L column C".
qel::Result<Data> read_data_json(std::string_view text);

// The pieces the top-level reader is made of, for callers that hold a reader of their own.
// `match_data_variant`: a JSON string naming a variant (case-sensitive) -> its index.
qel::Result<std::size_t> match_data_variant(qel::json::Reader& r);
// `read_data_content`: the content value of variant `index`, straight from the text.
qel::Result<Data> read_data_content(std::size_t index, qel::json::Reader& r);
// `decode_data_payload_content`: the content of variant `index` from its captured value.
qel::Result<Data> decode_data_payload_content(std::size_t index, qel::json::CapturedValue content);

// Entry points of Data's own payloads on both roads (the reader before the value, or the
// captured content consumed), and the Login field matcher: field index 0..18, 19 for any
// other name (skipped).
inline std::size_t match_login_field_str(std::string_view n) { return detail::match_field<Login>(n); }
inline std::size_t match_login_field_bytes(std::span<const std::uint8_t> n) {
    return match_login_field_str(detail::as_text(n));
}
inline qel::Result<Data> read_login_json(qel::json::Reader& r) { return read_data_content(data_index<data::Login>, r); }
inline qel::Result<Data> read_chat_message_json(qel::json::Reader& r) {
    return read_data_content(data_index<data::ChatMessage>, r);
}
inline qel::Result<Data> read_switch_permission_json(qel::json::Reader& r) {
    return read_data_content(data_index<data::SwitchPermission>, r);
}
inline qel::Result<Data> read_switch_sides_uuid_json(qel::json::Reader& r) {
    return read_data_content(data_index<data::SwitchSidesUuid>, r);
}
inline qel::Result<Data> decode_login_content(qel::json::CapturedValue v) {
    return decode_data_payload_content(data_index<data::Login>, std::move(v));
}
inline qel::Result<Data> decode_chat_message_content(qel::json::CapturedValue v) {
    return decode_data_payload_content(data_index<data::ChatMessage>, std::move(v));
}
inline qel::Result<Data> decode_switch_permission_content(qel::json::CapturedValue v) {
    return decode_data_payload_content(data_index<data::SwitchPermission>, std::move(v));
}
inline qel::Result<Data> decode_switch_sides_uuid_content(qel::json::CapturedValue v) {
    return decode_data_payload_content(data_index<data::SwitchSidesUuid>, std::move(v));
}

}  // namespace tarnwick::ipc
