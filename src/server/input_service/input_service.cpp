// Stuck-key release: the pressed-key record, key-ups queued on the main dispatch queue through
// the keyboard injector or the event-simulation path.
#include "server/input_service/input_service.hpp"

#include <array>
#include <atomic>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "standin/core_graphics.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/utf8_text.hpp"

namespace tarnwick::server::input_service {
namespace {

using vantro::macos::KeyCode;

// Held keys with the time each went down, both guarded by `mutex`. A key has at most one entry. A
// PlatformKey and a ValueKey are different alternatives of the variant, so they stay separate
// entries even when their numbers are equal.
struct KeysDown {
    std::mutex mutex;
    std::map<PressedKey, Clock::time_point> keys;
};

// The process-wide state here is never destroyed: the process may end through exit while a
// queued key-up or another thread still uses it.
KeysDown& keys_down() {
    static KeysDown* const k = new KeysDown();
    return *k;
}

// Set by the first fix_key_down_timeout_at_exit, so that later calls release nothing; only the
// test reset clears it.
std::atomic<bool> stuck_key_fix_done{false};

// The control-key table: code -> the name of an InputKey variant; "" has no key.
constexpr std::array<std::string_view, 76> kControlKeyNames = {
    "",           "Alt",       "Backspace",  "CapsLock",   "Control",   "Delete",     "DownArrow",
    "End",        "Escape",    "F1",         "F10",        "F11",       "F12",        "F2",
    "F3",         "F4",        "F5",         "F6",         "F7",        "F8",         "F9",
    "Home",       "LeftArrow", "Meta",       "Option",     "PageDown",  "PageUp",     "Return",
    "RightArrow", "Shift",     "Space",      "Tab",        "UpArrow",   "Numpad0",    "Numpad1",
    "Numpad2",    "Numpad3",   "Numpad4",    "Numpad5",    "Numpad6",   "Numpad7",    "Numpad8",
    "Numpad9",    "Cancel",    "Clear",      "Alt",        "Pause",     "Kana",       "Hangul",
    "Junja",      "Final",     "Hanja",      "Kanji",      "Convert",   "Select",     "Print",
    "Execute",    "Snapshot",  "Insert",     "Help",       "Sleep",     "Separator",  "Scroll",
    "NumLock",    "RWin",      "Apps",       "Multiply",   "Add",       "Subtract",   "Decimal",
    "Divide",     "Equals",    "NumpadEnter", "RightShift", "RightControl", "RightAlt",
};

constexpr std::size_t kNoIndex = ~std::size_t{0};

// The position found in `json_names` doubles as the alternative index of the InputKey variant in
// input_key_at, so the names must stand in the order of the alternatives.
constexpr std::size_t input_key_index(std::string_view name) {
    for (std::size_t i = 0; i < ipc::InputKey::json_names.size(); ++i) {
        if (ipc::InputKey::json_names[i] == name) return i;
    }
    return kNoIndex;
}

constexpr std::array<std::size_t, kControlKeyNames.size()> build_control_indices() {
    std::array<std::size_t, kControlKeyNames.size()> out{};
    for (std::size_t code = 0; code < kControlKeyNames.size(); ++code) {
        // An empty row and a misspelt name both end up as kNoIndex here; control_table_complete
        // tells them apart at compile time.
        out[code] = kControlKeyNames[code].empty() ? kNoIndex : input_key_index(kControlKeyNames[code]);
    }
    return out;
}
constexpr auto kControlIndices = build_control_indices();

// Rejects a name that InputKey does not have, then counts the named rows: 76 rows less the empty
// row 0 make 75. A name dropped from the list leaves an empty row at the end, so the count falls
// to 74 and the build stops. Adding a key means raising both the array size and this count.
constexpr bool control_table_complete() {
    std::size_t rows = 0;
    for (std::size_t code = 0; code < kControlKeyNames.size(); ++code) {
        if (kControlKeyNames[code].empty()) continue;
        if (kControlIndices[code] == kNoIndex) return false;
        ++rows;
    }
    return rows == 75;
}
static_assert(control_table_complete(), "every control-key row names a key of InputKey");

template <std::size_t... I>
ipc::InputKey input_key_at(std::size_t index, std::index_sequence<I...>) {
    ipc::InputKey key;
    ((I == index ? (key.as_variant().template emplace<I>(), 0) : 0), ...);
    return key;
}

// Unicode scalar values are 0..0x10FFFF without the surrogates 0xD800..0xDFFF. The parameter is 64
// bits wide so that a large value is tested before it is narrowed to char32_t.
bool is_scalar_value(std::uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// Target of the event-simulation path. `lock` guards both fields; while `post_location` is empty,
// simulate_event posts nothing.
struct SimulationState {
    std::mutex lock;
    std::optional<standin::cg::TapLocation> post_location;
    standin::cg::EventSourcePtr event_source;
};

SimulationState& simulation() {
    static SimulationState* const s = new SimulationState();
    return *s;
}

// Codes of the simulation key index that the given rows name; the rest have none here.
std::optional<KeyCode> indexed_keycode(std::uint8_t index) {
    // Index 76 maps to code 0x00, which is a real key code, so a missing row has to be nullopt and
    // not zero. Index kSimKeyWithCode needs no row because simulate_key_to_keycode answers it
    // first.
    switch (index) {
        case 0: return 0x3A;
        case 1: return 0x3D;
        case 2: return 0x33;
        case 3: return 0x39;
        case 9: return 0x35;
        case 10: return 0x7A;
        case 76: return 0x00;
        case 77: return 0x01;
        case 78: return 0x02;
        case 79: return 0x03;
        case 80: return 0x05;
        case 81: return 0x04;
        default: return std::nullopt;
    }
}

// Flags a key-up keeps, by key code.
constexpr std::uint64_t kMaskFunctionKeys = 0x7F0100;
constexpr std::uint64_t kMaskHelp = 0x3F0100;
constexpr std::uint64_t kMaskArrows = 0x5F0100;

// None means that the flags stay as they are, which differs from a mask of zero. Compared with the
// function-key mask, the help mask also clears bit 0x400000 and the arrow mask also clears bit
// 0x200000.
std::optional<std::uint64_t> key_up_mask(KeyCode code) {
    switch (code) {
        case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101:
        case 103: case 105: case 106: case 107: case 109: case 111: case 113: case 115: case 116:
        case 117: case 118: case 119: case 120: case 121: case 122: case 129: case 130: case 131:
        case 144: case 145:
            return kMaskFunctionKeys;
        case 114:
            return kMaskHelp;
        case 123: case 124: case 125: case 126:
            return kMaskArrows;
        default:
            return std::nullopt;
    }
}

qel::Result<KeyCode> sim_key_code(const SimKey& key) {
    if (const auto* raw = std::get_if<RawSimKey>(&key)) {
        // Only a key of kMacKeyKind carries a macOS virtual key code; the code of another kind
        // would press an unrelated key, so it is an error.
        if (raw->kind != kMacKeyKind) return qel::Error(std::string(kSimulateError));
        return raw->code;
    }
    std::optional<KeyCode> code = simulate_key_to_keycode(std::get<IndexedSimKey>(key));
    if (!code) return qel::Error(std::string(kSimulateError));
    return *code;
}

// A newly created Core Graphics event carries the pointer's current position, so a throwaway event
// is made just to read it. Button events need this because ButtonPress and ButtonRelease have no
// coordinates. If no probe can be made, the default Point is used.
standin::cg::Point current_pointer_location() {
    standin::cg::EventSourcePtr hid = standin::cg::event_source_create(standin::cg::kStateHidSystem);
    standin::cg::EventPtr probe = standin::cg::event_create(hid);
    return probe ? standin::cg::event_get_location(*probe) : standin::cg::Point{};
}

// Key-up for a ValueKey, sent through the shared injector and not through the simulation path. A
// control code without a key ends here before the injector is locked or created.
void release_value_key(std::uint64_t value) {
    std::optional<ipc::InputKey> key = value_key_to_input_key(value);
    if (!key) return;
    bool posted = false;
    {
        // The guard's scope covers the code lookup, the reading of the flags and the post, so
        // another user of the injector cannot change its state in between. It ends before the log
        // line is written.
        InjectorGuard injector;
        KeyCode code = vantro::macos::key_to_keycode(*injector, *key);
        if (injector->event_source) {
            standin::cg::EventSourcePtr source = injector->event_source;  // a retained copy
            standin::cg::EventPtr event = standin::cg::event_create_keyboard(source, code, false);
            vantro::macos::post_keyboard_event(injector->modifier_flags, injector->keep_flags, std::move(event),
                                               code);
            posted = true;
        }
    }
    // Without an event source nothing was posted, and nothing is claimed as fixed.
    if (!posted) return;
    TW_DEBUG(qel::log::target::input_service, "Fixed {} timeout", input_key_name(*key));
}

}  // namespace

void record_key_state_at(const PressedKey& key, bool down, Clock::time_point when) {
    auto& k = keys_down();
    std::lock_guard lock(k.mutex);
    if (down) {
        // A repeated key-down restarts the hold time: a key recorded at 0 s and again at 300 s
        // reaches the 360 s limit at 660 s.
        k.keys.insert_or_assign(key, when);
    } else {
        k.keys.erase(key);
    }
}

void record_key_state(const PressedKey& key, bool down) { record_key_state_at(key, down, Clock::now()); }

void release_stuck_keys(bool at_exit) { release_stuck_keys_at(at_exit, Clock::now()); }

void release_stuck_keys_at(bool at_exit, Clock::time_point now) {
    std::map<PressedKey, Clock::time_point> copy;
    {
        auto& k = keys_down();
        std::lock_guard lock(k.mutex);
        // Works on a snapshot because the loop calls record_key_state, which locks the same
        // non-recursive mutex; holding it across the loop would deadlock.
        copy = k.keys;
    }
    for (const auto& [key, since] : copy) {
        if (!at_exit) {
            // A time of going down later than `now` counts as held for zero, not for a negative
            // time. The cast truncates to whole milliseconds: 359999 ms is skipped, 360000 ms is
            // released.
            auto held = since > now ? std::chrono::milliseconds{0}
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
            if (held < kHoldLimit) continue;
        }
        // The entry goes before the key-up is queued, so a later pass does not queue a second one
        // for the same press.
        record_key_state(key, false);
        // The queued work can run after this function has returned and `copy` is gone, so the
        // closure owns its own copy of the key.
        auto boxed = std::make_shared<const PressedKey>(key);
        standin::cg::core_graphics().dispatch_async_main([boxed]() mutable { release_one_key(std::move(boxed)); });
    }
}

void fix_key_down_timeout_at_exit() {
    if (stuck_key_fix_done.load()) return;
    // The load above is only a shortcut. Two threads can both read false there, but exchange gives
    // false to just one of them, and that one does the release.
    if (stuck_key_fix_done.exchange(true)) return;
    release_stuck_keys(true);
    TW_INFO(qel::log::target::input_service, "fix_key_down_timeout_at_exit");
}

// Chooses the path by the kind of key: a ValueKey goes to the injector, a PlatformKey to
// simulate_event, which has an effect only once set_simulation_target has given a place. A null
// key is ignored.
void release_one_key(std::shared_ptr<const PressedKey> key) {
    if (!key) return;
    if (const auto* value = std::get_if<ValueKey>(key.get())) {
        release_value_key(value->value);
        return;
    }
    const auto& platform = std::get<PlatformKey>(*key);
    simulate_event(sim::KeyRelease{RawSimKey{platform.kind, platform.code}});
}

std::optional<ipc::InputKey> control_key(std::uint64_t code) {
    // The size test must come first, since it keeps the array access in range: codes 76 and up
    // have no row. Code 0 is in range but has no key. Two codes may give the same key, as 1 and 45
    // both give Alt.
    if (code >= kControlIndices.size() || kControlIndices[code] == kNoIndex) return std::nullopt;
    return input_key_at(kControlIndices[code], std::make_index_sequence<ipc::InputKey::json_names.size()>{});
}

// Splits the value range at kCharKeyBase. Value 9 is control code 9, F1; 500 is a control code
// without a row, so none; 10096 is 9999 + 97, the character 'a'. The subtraction cannot wrap,
// because values up to 9998 have already returned.
std::optional<ipc::InputKey> value_key_to_input_key(std::uint64_t value) {
    if (value <= kLastControlKeyValue) return control_key(value);
    std::uint64_t c = value - kCharKeyBase;
    // A number that is no Unicode scalar value still gives a Layout key, with the character
    // U+0000, so only control codes can give none.
    return ipc::InputKey(ipc::key::Layout{is_scalar_value(c) ? static_cast<char32_t>(c) : U'\0'});
}

// Layout and Raw are written with the value they carry; the others are told by their alternative
// index alone, which again relies on `json_names` following the variant's order.
std::string input_key_name(const ipc::InputKey& key) {
    if (const auto* layout = std::get_if<ipc::key::Layout>(&key.as_variant())) {
        return "Layout(" + qel::debug_quoted_char(layout->value) + ")";
    }
    if (const auto* raw = std::get_if<ipc::key::Raw>(&key.as_variant())) return fmt::format("Raw({})", raw->value);
    return std::string(ipc::InputKey::json_names[key.index()]);
}

InjectorGuard::InjectorGuard()
    : lock_([]() -> std::mutex& {
          // One mutex shared by all guards, as the static belongs to this lambda. `lock_` is
          // declared before `injector_`, so the mutex is taken before the injector is created or
          // handed out; swapping the members would break that. A thread that already holds a guard
          // must not make a second one.
          static std::mutex* const mutex = new std::mutex();
          return *mutex;
      }()),
      injector_([]() -> vantro::macos::InputInjector& {
          // Created on first use; the caller holds the lock by now.
          static vantro::macos::InputInjector* const injector =
              new vantro::macos::InputInjector(vantro::macos::InputInjector::create());
          return *injector;
      }()) {}

std::optional<KeyCode> simulate_key_to_keycode(const IndexedSimKey& key) {
    // `code` counts for this index only; for the others it is ignored and the table decides.
    if (key.index == kSimKeyWithCode) return key.code;
    return indexed_keycode(key.index);
}

void mask_flags_for_keycode(standin::cg::Event& event, KeyCode code) {
    if (std::optional<std::uint64_t> mask = key_up_mask(code)) {
        // The mask can only clear flags, not add them: for arrow key 123, flags 0xA00100 &
        // 0x5F0100 leave 0x100.
        standin::cg::event_set_flags(event, standin::cg::event_get_flags(event) & *mask);
    }
}

qel::Result<standin::cg::EventPtr> simulated_event_to_cgevent(const SimulatedEvent& event,
                                                               const standin::cg::EventSourcePtr& source) {
    using standin::cg::EventType;
    using standin::cg::MouseButton;
    auto fail = [] { return qel::Error(std::string(kSimulateError)); };
    if (const auto* press = std::get_if<sim::KeyPress>(&event)) {
        auto code = sim_key_code(press->key);
        if (!code) return fail();
        return standin::cg::event_create_keyboard(source, *code, true);
    }
    if (const auto* release = std::get_if<sim::KeyRelease>(&event)) {
        auto code = sim_key_code(release->key);
        if (!code) return fail();
        standin::cg::EventPtr out = standin::cg::event_create_keyboard(source, *code, false);
        // Only releases are masked; a key press keeps the flags it was created with.
        mask_flags_for_keycode(*out, *code);
        return out;
    }
    if (const auto* press = std::get_if<sim::ButtonPress>(&event)) {
        // Middle, Back and Forward have no event here and fail, for presses and releases alike.
        if (press->button != SimButton::Left && press->button != SimButton::Right) return fail();
        bool left = press->button == SimButton::Left;
        return standin::cg::event_create_mouse(source, left ? EventType::LeftMouseDown : EventType::RightMouseDown,
                                               current_pointer_location(),
                                               left ? MouseButton::Left : MouseButton::Right);
    }
    if (const auto* release = std::get_if<sim::ButtonRelease>(&event)) {
        if (release->button != SimButton::Left && release->button != SimButton::Right) return fail();
        bool left = release->button == SimButton::Left;
        return standin::cg::event_create_mouse(source, left ? EventType::LeftMouseUp : EventType::RightMouseUp,
                                               current_pointer_location(),
                                               left ? MouseButton::Left : MouseButton::Right);
    }
    if (const auto* move = std::get_if<sim::MouseMove>(&event)) {
        // A move involves no button; Left merely fills the parameter.
        return standin::cg::event_create_mouse(source, EventType::MouseMoved, {move->x, move->y}, MouseButton::Left);
    }
    const auto& wheel = std::get<sim::Wheel>(event);
    auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    // The deltas are 64 bits wide but the event takes 32. Failing is better than wrapping, where
    // 2147483648 would turn into -2147483648 and scroll the other way.
    if (!fits(wheel.delta_x) || !fits(wheel.delta_y)) return fail();
    // The first axis of a scroll event is the vertical one, so delta_y goes before delta_x; the 2
    // is the number of axes given.
    return standin::cg::event_create_scroll_wheel2(source, standin::cg::ScrollUnit::Pixel, 2,
                                                   static_cast<std::int32_t>(wheel.delta_y),
                                                   static_cast<std::int32_t>(wheel.delta_x));
}

void simulate_event(const SimulatedEvent& event) {
    auto& s = simulation();
    // Held through conversion and post, so the place and the source used belong to the same
    // set_simulation_target call.
    std::lock_guard lock(s.lock);
    if (!s.post_location) return;
    standin::cg::EventSourcePtr source = s.event_source;  // a retained copy
    auto converted = simulated_event_to_cgevent(event, source);
    // A failed conversion ("Could not simulate event") is dropped.
    if (!converted) return;
    standin::cg::event_post(*s.post_location, **converted);
}

// Replaces both fields under one lock; passing no location turns simulated posting off again.
void set_simulation_target(std::optional<standin::cg::TapLocation> location, standin::cg::EventSourcePtr source) {
    auto& s = simulation();
    std::lock_guard lock(s.lock);
    s.post_location = location;
    s.event_source = std::move(source);
}

namespace detail {

void reset_key_state_for_testing() {
    auto& k = keys_down();
    {
        // The lock covers just the map; the exit flag is atomic and needs none.
        std::lock_guard lock(k.mutex);
        k.keys.clear();
    }
    stuck_key_fix_done.store(false);
}

std::size_t keys_down_count_for_testing() {
    auto& k = keys_down();
    std::lock_guard lock(k.mutex);
    return k.keys.size();
}

}  // namespace detail

}  // namespace tarnwick::server::input_service
