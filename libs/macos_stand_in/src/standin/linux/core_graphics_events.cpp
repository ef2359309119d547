// Core Graphics events as plain records; sources, the pointer and posting go to the backend.
#include "standin/core_graphics_events.hpp"

#include "standin/core_graphics.hpp"
#include "standin/linux/cg_event.hpp"

namespace standin::cg {
namespace {

// Events are plain heap records that the functions here build, read and change directly; the
// backend behind core_graphics() is asked only to create a source by state id, to give the pointer
// location and to post. Each creator except the copying one starts from new_event, which takes the
// source's flags and state id as they are at that moment, so flags changed on the source later do
// not reach the event's own flags. A null source is allowed and gives flags 0 with no state id
// field.
EventPtr new_event(const EventSourcePtr& source, EventType type) {
    EventPtr event(new Event());
    event->type = type;
    event->source = source;
    event->flags = source ? source->flags : 0;
    if (source) event->integer_fields[kFieldSourceStateID] = source->state_id;
    return event;
}

}  // namespace

// Matches the plain new in new_event and event_create_copy.
void EventRelease::operator()(Event* event) const noexcept { delete event; }

EventSourcePtr event_source_create(std::int32_t state_id) { return core_graphics().create_event_source(state_id); }

// Builds the source here without asking the backend, unlike event_source_create; the flags become
// the starting flags of events made from it.
EventSourcePtr event_source_create_with_flags(std::int32_t state_id, std::uint64_t flags) {
    auto source = std::make_shared<EventSource>();
    source->state_id = state_id;
    source->flags = flags;
    return source;
}

std::int32_t event_source_state_id(const EventSource& source) { return source.state_id; }

EventPtr event_create(const EventSourcePtr& source) {
    auto event = new_event(source, EventType::Null);
    event->location = core_graphics().pointer_location();
    return event;
}

EventPtr event_create_keyboard(const EventSourcePtr& source, std::uint16_t keycode, bool key_down) {
    auto event = new_event(source, key_down ? EventType::KeyDown : EventType::KeyUp);
    event->integer_fields[kFieldKeyboardKeycode] = keycode;
    return event;
}

EventPtr event_create_mouse(const EventSourcePtr& source, EventType type, Point at, MouseButton button) {
    auto event = new_event(source, type);
    event->location = at;
    event->button = button;
    return event;
}

EventPtr event_create_scroll_wheel2(const EventSourcePtr& source, ScrollUnit unit, std::uint32_t wheel_count,
                                    std::int32_t wheel1, std::int32_t wheel2) {
    auto event = new_event(source, EventType::ScrollWheel);
    event->scroll_unit = unit;
    event->wheel_count = wheel_count;
    event->integer_fields[kFieldScrollWheelDeltaAxis1] = wheel1;
    // The second delta counts only when wheel_count covers it: wheel_count 1 with wheel2 5 stores
    // 0.
    event->integer_fields[kFieldScrollWheelDeltaAxis2] = wheel_count >= 2 ? wheel2 : 0;
    event->integer_fields[kFieldScrollWheelIsContinuous] = unit == ScrollUnit::Pixel ? 1 : 0;
    return event;
}

EventPtr event_create_copy(const Event& event) { return EventPtr(new Event(event)); }

EventType event_get_type(const Event& event) { return event.type; }
std::uint64_t event_get_flags(const Event& event) { return event.flags; }
void event_set_flags(Event& event, std::uint64_t flags) { event.flags = flags; }

std::int64_t event_get_integer_value_field(const Event& event, std::uint32_t field) {
    auto it = event.integer_fields.find(field);
    // A field that was never set reads as 0, and looking it up does not add it.
    return it == event.integer_fields.end() ? 0 : it->second;
}

void event_set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value) {
    event.integer_fields[field] = value;
}

Point event_get_location(const Event& event) { return event.location; }

void event_post(TapLocation tap, const Event& event) { core_graphics().post_event(tap, event); }

}  // namespace standin::cg
