// Portable-service, privacy-state and whiteboard payloads of Data.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "ipc/message/payload_lists.hpp"
#include "json/json.hpp"

namespace tarnwick::ipc {

// Three variants without content, adjacently tagged: written {"t":"OffSucceeded"}.
namespace privacy_state {
using OffSucceeded = qel::json::UnitVariant<"OffSucceeded">;
using OffByPeer = qel::json::UnitVariant<"OffByPeer">;
using OffUnknown = qel::json::UnitVariant<"OffUnknown">;
}  // namespace privacy_state
struct PrivacyModeState : qel::json::AdjacentEnum<"PrivacyModeState", privacy_state::OffSucceeded,
                                                  privacy_state::OffByPeer, privacy_state::OffUnknown> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// Content of Data::PrivacyModeState: an array of three ("a tuple of size 3").
using PrivacyModeStatePayload = std::tuple<std::int32_t, PrivacyModeState, std::string>;

namespace portable {
using Ping = qel::json::UnitVariant<"Ping">;
using Pong = qel::json::UnitVariant<"Pong">;
using AuthToken = qel::json::ValueVariant<"AuthToken", std::string>;
using AuthResult = qel::json::ValueVariant<"AuthResult", bool>;
using ConnCount = qel::json::OptionalVariant<"ConnCount", std::uint64_t>;
// Single values holding plain tuples: "a tuple of size 6" / "a tuple of size 2" in errors.
using Mouse = qel::json::ValueVariant<"Mouse", std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool>>;
using Pointer = qel::json::ValueVariant<"Pointer", std::tuple<Bytes, std::int32_t>>;
using Key = qel::json::ValueVariant<"Key", Bytes>;
using RequestStart = qel::json::UnitVariant<"RequestStart">;
using WillClose = qel::json::UnitVariant<"WillClose">;
using CmShowElevation = qel::json::ValueVariant<"CmShowElevation", bool>;
}  // namespace portable
struct DataPortableService
    : qel::json::AdjacentEnum<"DataPortableService", portable::Ping, portable::Pong, portable::AuthToken,
                              portable::AuthResult, portable::ConnCount, portable::Mouse, portable::Pointer,
                              portable::Key, portable::RequestStart, portable::WillClose,
                              portable::CmShowElevation> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// A whiteboard cursor: an object of its five fields, or an array of them in this order.
// Non-finite coordinates are written as null (which no reader takes back).
struct Cursor {
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};

}  // namespace tarnwick::ipc

template <>
struct qel::json::RecordDecl<tarnwick::ipc::Cursor> {
    using C = tarnwick::ipc::Cursor;
    static constexpr std::string_view name = "Cursor";
    static constexpr auto array_form = ArrayForm::Exact;
    static constexpr auto fields = std::make_tuple(field("x", &C::x), field("y", &C::y), field("argb", &C::argb),
                                                   field("btns", &C::btns), field("text", &C::text));
};

namespace tarnwick::ipc {

namespace custom_event {
// A newtype variant holding the plain record: its content may also be the five-element array.
using CursorEvent = qel::json::ValueVariant<"Cursor", Cursor>;
using Clear = qel::json::UnitVariant<"Clear">;
using Exit = qel::json::UnitVariant<"Exit">;
}  // namespace custom_event
struct CustomEvent
    : qel::json::AdjacentEnum<"CustomEvent", custom_event::CursorEvent, custom_event::Clear, custom_event::Exit> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// Content of Data::Whiteboard: an array of two ("a tuple of size 2").
using WhiteboardPayload = std::pair<std::string, CustomEvent>;

}  // namespace tarnwick::ipc
