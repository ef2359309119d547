// Small declared types that exercise every form of the codec engine in the tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace sample {

namespace j = qel::json;

// Plain structs and tagged enumerations are given their JSON shape here. Records are bound either
// by a macro or by a written-out RecordDecl, Button by a table of names, and the variant aliases
// are gathered into Msg, which can hold a value of each kind. The defaulted equality compares
// member by member, so a decoded value can be checked against an expected one in one step. The
// bindings follow the closed namespace because a qel::json template can be specialised just from a
// namespace that encloses it.
struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};

struct Login {
    std::int32_t id = 0;
    std::string name;
    bool authorized = false;
    bool operator==(const Login&) const = default;
};

struct Cursor {
    float x = 0, y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};

struct Settings {
    std::string id;
    std::int32_t nat_type = 0;
    bool confirmed = false;
    std::map<std::string, std::string> options;
    std::optional<ChatMessage> strict_part;
    bool operator==(const Settings&) const = default;
};

enum class Button { Left, Middle, Right };

using Key = j::ExternalEnum<"Key", j::UnitVariant<"Alt">, j::UnitVariant<"Shift">,
                            j::ValueVariant<"Layout", char32_t>, j::ValueVariant<"Raw", std::uint16_t>>;

// A nested adjacently tagged enumeration.
struct Mouse : j::AdjacentEnum<"Mouse", j::TupleVariant<"MoveTo", std::int32_t, std::int32_t>,
                               j::ValueVariant<"Down", Button>, j::UnitVariant<"Refresh">> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

using Close = j::UnitVariant<"Close">;
using Theme = j::ValueVariant<"Theme", std::string>;
using NatType = j::OptionalVariant<"NatType", std::int32_t>;
using SwitchSidesUuid = j::TupleVariant<"SwitchSidesUuid", std::string, std::string, std::optional<bool>>;
using KeyDown = j::ValueVariant<"KeyDown", Key>;
using MouseMsg = j::ValueVariant<"Mouse", Mouse>;
using RawMessage = j::ValueVariant<"RawMessage", std::vector<std::uint8_t>>;
using Devices = j::ValueVariant<"RemoveTrustedDevices", std::vector<j::ByteBuf>>;
using Whiteboard = j::ValueVariant<"Whiteboard", std::pair<std::string, Cursor>>;
using Sync = j::OptionalVariant<"SyncConfig", Settings>;

// A derived class inherits no constructors by itself, and its own implicit assignment hides the
// base's. Without the two using lines an alternative such as Login could not be turned into a Msg
// or assigned to one through the base.
struct Msg : j::AdjacentEnum<"Data", Login, ChatMessage, Close, Theme, NatType, SwitchSidesUuid, KeyDown,
                             MouseMsg, RawMessage, Devices, Whiteboard, Sync> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

}  // namespace sample

QEL_JSON_RECORD(sample::ChatMessage, "ChatMessage", text);
QEL_JSON_RECORD(sample::Login, "Login", id, name, authorized);

// The specialisation has to be seen before anything instantiates RecordDecl for Cursor; declared
// after such a use, it makes the program ill-formed.
template <>
struct qel::json::RecordDecl<sample::Cursor> {
    static constexpr std::string_view name = "Cursor";
    static constexpr auto array_form = ArrayForm::Exact;
    static constexpr auto fields =
        std::make_tuple(field("x", &sample::Cursor::x), field("y", &sample::Cursor::y),
                        field("argb", &sample::Cursor::argb), field("btns", &sample::Cursor::btns),
                        field("text", &sample::Cursor::text));
};

template <>
struct qel::json::RecordDecl<sample::Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    // Two fields carry an option of their own: id has kOmitEmpty, and strict_part has kStrictField
    // although the record's rules are Lenient.
    static constexpr auto fields = std::make_tuple(
        field("id", &sample::Settings::id, kOmitEmpty), field("nat_type", &sample::Settings::nat_type),
        field("confirmed", &sample::Settings::confirmed), field("options", &sample::Settings::options),
        field("strict_part", &sample::Settings::strict_part, kStrictField));
};

template <>
struct qel::json::EnumNames<sample::Button> {
    // The strings stand in enumerator order, Left = 0 at names[0] and Right = 2 at names[2]; a new
    // button needs its string at the same position.
    static constexpr std::array<std::string_view, 3> names{"Left", "Middle", "Right"};
};
