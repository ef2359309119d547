// Core Graphics event stand-in: events are plain records and posting appends them to a log.
#include "standin/core_graphics_events.hpp"

#include <mutex>

namespace standin::cg {
namespace {

// Builds event sources and events as in-memory records and appends posted events to a log that the
// testing functions read back. One process-wide State, guarded by its mutex, holds the log and the
// settings the testing setters change. Flags pass from State into a source when it is created, and
// from the source into an event built on it, so a later set_source_flags leaves existing sources
// and events as they were. Reading or changing an event takes no lock, so callers sharing one
// between threads must do their own locking.
struct State {
    std::mutex mutex;
    std::vector<PostedEvent> posted;
    bool sources_available = true;
    std::uint64_t source_flags = 0;
    Point pointer;
};

State& state() {
    static State s;
    return s;
}

EventPtr new_event(const EventSourcePtr& source, EventType type) {
    auto event = std::make_unique<Event>();
    event->type = type;
    event->source = source;
    // A null source is accepted: the event then starts with no flags.
    event->flags = source ? source->flags : 0;
    return event;
}

}  // namespace

EventSourcePtr event_source_create(std::int32_t state_id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.sources_available) return nullptr;
    auto source = std::make_shared<EventSource>();
    source->state_id = state_id;
    source->flags = s.source_flags;
    return source;
}

EventPtr event_create(const EventSourcePtr& source) {
    auto event = new_event(source, EventType::Null);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    event->location = s.pointer;
    return event;
}

EventPtr event_create_keyboard(const EventSourcePtr& source, std::uint16_t keycode, bool key_down) {
    auto event = new_event(source, key_down ? EventType::KeyDown : EventType::KeyUp);
    event->keycode = keycode;
    event->key_down = key_down;
    // The key code is kept twice; event_set_integer_value_field later changes only this map entry,
    // not the keycode member.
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
    event->wheel1 = wheel1;
    // A second delta counts only when two wheels are declared: wheel_count 1 with wheel2 5 stores
    // 0.
    event->wheel2 = wheel_count >= 2 ? wheel2 : 0;
    return event;
}

std::uint64_t event_get_flags(const Event& event) { return event.flags; }
void event_set_flags(Event& event, std::uint64_t flags) { event.flags = flags; }

std::int64_t event_get_integer_value_field(const Event& event, std::uint32_t field) {
    auto it = event.integer_fields.find(field);
    // A field never set reads as 0, so callers cannot tell it from one set to 0.
    return it == event.integer_fields.end() ? 0 : it->second;
}

void event_set_integer_value_field(Event& event, std::uint32_t field, std::int64_t value) {
    event.integer_fields[field] = value;
}

Point event_get_location(const Event& event) { return event.location; }

void event_post(TapLocation tap, const Event& event) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.posted.push_back(PostedEvent{tap, event});
}

namespace testing {

std::vector<PostedEvent> posted_events() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The returned copy is made before the lock is released, so callers can walk it while other
    // threads post.
    return s.posted;
}

void clear_posted_events() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Only the log is emptied; source availability, source flags and pointer position carry over.
    s.posted.clear();
}

void set_event_sources_available(bool available) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sources_available = available;
}

void set_source_flags(std::uint64_t flags) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.source_flags = flags;
}

void set_pointer_location(Point at) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.pointer = at;
}

}  // namespace testing

}  // namespace standin::cg
