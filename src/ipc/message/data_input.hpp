// Keyboard, mouse and control payloads, and the injected key and mouse button they carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "input_keys/input_key.hpp"
#include "json/json.hpp"

namespace tarnwick::ipc {

// The injected keys and mouse buttons belong to the injection layer below the message model.
using ::input_keys::InputKey;
using ::input_keys::InputMouseButton;
namespace key = ::input_keys::key;

namespace keyboard {
using Sequence = qel::json::ValueVariant<"Sequence", std::string>;
using KeyDown = qel::json::ValueVariant<"KeyDown", InputKey>;
using KeyUp = qel::json::ValueVariant<"KeyUp", InputKey>;
using KeyClick = qel::json::ValueVariant<"KeyClick", InputKey>;
using GetKeyState = qel::json::ValueVariant<"GetKeyState", InputKey>;
}  // namespace keyboard
struct DataKeyboard : qel::json::AdjacentEnum<"DataKeyboard", keyboard::Sequence, keyboard::KeyDown,
                                              keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// The state of the key asked for by DataKeyboard::GetKeyState.
struct DataKeyboardResponse
    : qel::json::AdjacentEnum<"DataKeyboardResponse", qel::json::ValueVariant<"GetKeyState", bool>> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

namespace mouse {
using MoveTo = qel::json::TupleVariant<"MoveTo", std::int32_t, std::int32_t>;
using MoveRelative = qel::json::TupleVariant<"MoveRelative", std::int32_t, std::int32_t>;
using Down = qel::json::ValueVariant<"Down", InputMouseButton>;
using Up = qel::json::ValueVariant<"Up", InputMouseButton>;
using Click = qel::json::ValueVariant<"Click", InputMouseButton>;
using ScrollX = qel::json::ValueVariant<"ScrollX", std::int32_t>;
using ScrollY = qel::json::ValueVariant<"ScrollY", std::int32_t>;
using Refresh = qel::json::UnitVariant<"Refresh">;
}  // namespace mouse
struct DataMouse : qel::json::AdjacentEnum<"DataMouse", mouse::MoveTo, mouse::MoveRelative, mouse::Down,
                                           mouse::Up, mouse::Click, mouse::ScrollX, mouse::ScrollY,
                                           mouse::Refresh> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

// The least and greatest x, then the least and greatest y coordinate.
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
};

}  // namespace tarnwick::ipc

QEL_JSON_RECORD(tarnwick::ipc::Resolution, "Resolution", minx, maxx, miny, maxy);

namespace tarnwick::ipc {

struct DataControl : qel::json::AdjacentEnum<"DataControl", Resolution> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

}  // namespace tarnwick::ipc
