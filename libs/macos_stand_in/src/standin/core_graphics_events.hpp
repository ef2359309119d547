// Core Graphics event sources, events and event posting. Creating and reading events are
// stateless calls (free functions a macOS backend fills from CGEvent*); creating a source,
// the pointer position and posting reach the window server and go through the installed
// Core Graphics backend (core_graphics.hpp).
#pragma once

#include <cstdint>
#include <memory>

namespace standin::cg {

// Event source state ids.
inline constexpr std::int32_t kStatePrivate = -1;
inline constexpr std::int32_t kStateCombinedSession = 0;
inline constexpr std::int32_t kStateHidSystem = 1;

// Event types (the platform's numeric values).
enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
};

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Where an event is posted.
enum class TapLocation : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// Integer fields an event carries (the platform's field numbers).
inline constexpr std::uint32_t kFieldKeyboardKeycode = 9;
inline constexpr std::uint32_t kFieldScrollWheelDeltaAxis1 = 11;
inline constexpr std::uint32_t kFieldScrollWheelDeltaAxis2 = 12;
inline constexpr std::uint32_t kFieldSourceUserData = 42;
inline constexpr std::uint32_t kFieldSourceStateID = 45;
inline constexpr std::uint32_t kFieldScrollWheelIsContinuous = 88;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// An event source; shared ownership stands for the platform's retain and release.
class EventSource;
using EventSourcePtr = std::shared_ptr<EventSource>;

// An event, owned by one holder and released with it.
class Event;
struct EventRelease {
    void operator()(Event* event) const noexcept;
};
using EventPtr = std::unique_ptr<Event, EventRelease>;

// CGEventSourceCreate: null when the platform refuses.
EventSourcePtr event_source_create(std::int32_t state_id);
// A source of `state_id` whose events start with `flags` in place of the modifier state the
// system keeps: recording backends make their sources with it, so that a test decides what
// events start with. Never null.
EventSourcePtr event_source_create_with_flags(std::int32_t state_id, std::uint64_t flags);
std::int32_t event_source_state_id(const EventSource& source);

// CGEventCreate: a null event at the current pointer position.
EventPtr event_create(const EventSourcePtr& source);
// CGEventCreateKeyboardEvent.
EventPtr event_create_keyboard(const EventSourcePtr& source, std::uint16_t keycode, bool key_down);
// CGEventCreateMouseEvent.
EventPtr event_create_mouse(const EventSourcePtr& source, EventType type, Point at, MouseButton button);
// CGEventCreateScrollWheelEvent2 with up to two wheels.
EventPtr event_create_scroll_wheel2(const EventSourcePtr& source, ScrollUnit unit, std::uint32_t wheel_count,
                                    std::int32_t wheel1, std::int32_t wheel2);

// CGEventCreateCopy: an event of its own with everything `event` holds.
EventPtr event_create_copy(const Event& event);

EventType event_get_type(const Event& event);
std::uint64_t event_get_flags(const Event& event);
void event_set_flags(Event& event, std::uint64_t flags);
std::int64_t event_get_integer_value_field(const Event& event, std::uint32_t field);
void event_set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value);
Point event_get_location(const Event& event);

// CGEventPost: hands the event to the window server.
void event_post(TapLocation tap, const Event& event);

}  // namespace standin::cg
