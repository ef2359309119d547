// What the Linux stand-in keeps in an event source and an event. Only the Linux forms include
// this; everyone else, the test fakes too, sees the opaque types of core_graphics_events.hpp
// and reaches their contents through its functions.
#pragma once

#include <cstdint>
#include <map>

#include "standin/core_graphics_events.hpp"

namespace standin::cg {

class EventSource {
public:
    std::int32_t state_id = 0;
    // The modifier flags that events created from this source start with.
    std::uint64_t flags = 0;
};

class Event {
public:
    EventType type = EventType::Null;
    EventSourcePtr source;
    std::uint64_t flags = 0;
    Point location;
    MouseButton button = MouseButton::Left;
    ScrollUnit scroll_unit = ScrollUnit::Pixel;
    std::uint32_t wheel_count = 0;
    std::map<std::uint32_t, std::int64_t> integer_fields;
};

}  // namespace standin::cg
