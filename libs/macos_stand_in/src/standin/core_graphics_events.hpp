// Core Graphics event sources, events and event posting, as a small interface a real backend
// could fill; the Linux build records every posted event so that callers can be checked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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
    ScrollWheel = 22,
};

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Where an event is posted.
enum class TapLocation : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// Integer fields an event may carry.
inline constexpr std::uint32_t kFieldKeyboardKeycode = 9;
inline constexpr std::uint32_t kFieldSourceUserData = 42;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// An event source; shared ownership stands for the platform's retain and release.
struct EventSource {
    std::int32_t state_id = 0;
    // The modifier flags that events created from this source start with.
    std::uint64_t flags = 0;
};
using EventSourcePtr = std::shared_ptr<EventSource>;

struct Event {
    EventType type = EventType::Null;
    EventSourcePtr source;
    std::uint64_t flags = 0;
    std::uint16_t keycode = 0;
    bool key_down = false;
    Point location;
    MouseButton button = MouseButton::Left;
    ScrollUnit scroll_unit = ScrollUnit::Pixel;
    std::uint32_t wheel_count = 0;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::map<std::uint32_t, std::int64_t> integer_fields;
};
using EventPtr = std::unique_ptr<Event>;

// CGEventSourceCreate: null when the platform refuses.
EventSourcePtr event_source_create(std::int32_t state_id);

// CGEventCreate: a null event at the current pointer position.
EventPtr event_create(const EventSourcePtr& source);
// CGEventCreateKeyboardEvent.
EventPtr event_create_keyboard(const EventSourcePtr& source, std::uint16_t keycode, bool key_down);
// CGEventCreateMouseEvent.
EventPtr event_create_mouse(const EventSourcePtr& source, EventType type, Point at, MouseButton button);
// CGEventCreateScrollWheelEvent2 with up to two wheels.
EventPtr event_create_scroll_wheel2(const EventSourcePtr& source, ScrollUnit unit, std::uint32_t wheel_count,
                                    std::int32_t wheel1, std::int32_t wheel2);

std::uint64_t event_get_flags(const Event& event);
void event_set_flags(Event& event, std::uint64_t flags);
std::int64_t event_get_integer_value_field(const Event& event, std::uint32_t field);
void event_set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value);
Point event_get_location(const Event& event);

// CGEventPost: hands the event to the window server (here: to the record of posted events).
void event_post(TapLocation tap, const Event& event);

struct PostedEvent {
    TapLocation tap;
    Event event;
};

namespace testing {

// Every event posted so far in this process, oldest first.
std::vector<PostedEvent> posted_events();
void clear_posted_events();
// Makes event_source_create return null (false) or succeed again (true).
void set_event_sources_available(bool available);
// The flags that new event sources start with.
void set_source_flags(std::uint64_t flags);
// The pointer position that event_create reports.
void set_pointer_location(Point at);

}  // namespace testing

}  // namespace standin::cg
