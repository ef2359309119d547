// Portable-service, privacy-state and whiteboard payloads of Data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ipc/data_fs.hpp"

namespace tarnwick::ipc {

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

// Content of Data::PrivacyModeState: a triple written as an array of three.
struct PrivacyModeStatePayload {
    std::int32_t conn_id = 0;
    PrivacyModeState state = PrivacyModeState::OffSucceeded;
    std::string text;
    bool operator==(const PrivacyModeStatePayload&) const = default;
};

namespace portable {
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct AuthToken {
    std::string token;
    bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
    bool ok = false;
    bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
    std::optional<std::uint64_t> count;
    bool operator==(const ConnCount&) const = default;
};
// A tuple of six, written as an array in this order.
struct Mouse {
    Bytes bytes;
    std::int32_t a = 0;
    std::string text;
    std::uint32_t b = 0;
    bool flag1 = false;
    bool flag2 = false;
    bool operator==(const Mouse&) const = default;
};
// A tuple of two, written as an array in this order.
struct Pointer {
    Bytes bytes;
    std::int32_t a = 0;
    bool operator==(const Pointer&) const = default;
};
struct Key {
    Bytes bytes;
    bool operator==(const Key&) const = default;
};
struct RequestStart {
    bool operator==(const RequestStart&) const = default;
};
struct WillClose {
    bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
    bool show = false;
    bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable
using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                 portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                 portable::RequestStart, portable::WillClose, portable::CmShowElevation>;

// A whiteboard cursor; read from an object or from an array of its five fields in order.
struct Cursor {
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};
namespace custom_event {
struct Clear {
    bool operator==(const Clear&) const = default;
};
struct Exit {
    bool operator==(const Exit&) const = default;
};
}  // namespace custom_event
using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;

// Content of Data::Whiteboard: a pair written as an array of two.
struct WhiteboardPayload {
    std::string name;
    CustomEvent event;
    bool operator==(const WhiteboardPayload&) const = default;
};

}  // namespace tarnwick::ipc
