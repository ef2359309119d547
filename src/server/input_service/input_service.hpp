// Keys held down on the local machine: the record of pressed keys, the release of keys held
// too long (or of all keys at exit), the process's keyboard injector and event simulation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "standin/core_graphics_events.hpp"
#include "ipc/message/data_input.hpp"
#include "lib/result.hpp"
#include "macos/macos_impl/input_injector.hpp"

namespace tarnwick::server::input_service {

using Clock = std::chrono::steady_clock;

// A key held longer than this is released even when the process goes on.
inline constexpr std::chrono::milliseconds kHoldLimit{360000};
// Key values up to this are codes of the control-key table; from kCharKeyBase on, characters.
inline constexpr std::uint64_t kLastControlKeyValue = 9998;
inline constexpr std::uint64_t kCharKeyBase = 9999;
// A platform key of this kind carries a macOS virtual key code.
inline constexpr std::uint16_t kMacKeyKind = 4;

// A key of the event-simulation path.
struct PlatformKey {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
    auto operator<=>(const PlatformKey&) const = default;
};
// A key value: a control-key code (0..9998) or kCharKeyBase + a character.
struct ValueKey {
    std::uint64_t value = 0;
    auto operator<=>(const ValueKey&) const = default;
};
using PressedKey = std::variant<PlatformKey, ValueKey>;

// Records `key` as down now (replacing an earlier time) or, with `down` false, removes it.
void record_key_state(const PressedKey& key, bool down);
// The same with a given time of going down.
void record_key_state_at(const PressedKey& key, bool down, Clock::time_point when);

// Queues a key-up on the main dispatch queue for every key held at least kHoldLimit, or for
// every key when `at_exit`; each released key leaves the record first.
void release_stuck_keys(bool at_exit);
// The same measured against `now`.
void release_stuck_keys_at(bool at_exit, Clock::time_point now);

// Releases every held key once per process, for a process about to exit.
void fix_key_down_timeout_at_exit();

// Posts the key-up of one released key (the work item of the main dispatch queue).
void release_one_key(std::shared_ptr<const PressedKey> key);

// The key of the control-key table for a code, or none.
std::optional<ipc::InputKey> control_key(std::uint64_t code);

// The injection key a key value stands for, or none (a control code without a key).
std::optional<ipc::InputKey> value_key_to_input_key(std::uint64_t value);

// The name written for a key: its variant name, Layout('c') or Raw(n).
std::string input_key_name(const ipc::InputKey& key);

// The process's keyboard injector, created on first use, held under its lock for the life of
// the guard.
class InjectorGuard {
public:
    InjectorGuard();
    vantro::macos::InputInjector& operator*() { return injector_; }
    vantro::macos::InputInjector* operator->() { return &injector_; }

private:
    std::unique_lock<std::mutex> lock_;
    vantro::macos::InputInjector& injector_;
};

// ---- event simulation ----

// A key of a simulated event: a raw platform key, or an entry of the simulation key index.
struct RawSimKey {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
};
struct IndexedSimKey {
    std::uint8_t index = 0;
    // The key code, for the index that carries its own (kSimKeyWithCode).
    std::uint16_t code = 0;
};
using SimKey = std::variant<RawSimKey, IndexedSimKey>;
inline constexpr std::uint8_t kSimKeyWithCode = 145;

enum class SimButton : std::uint8_t { Left, Right, Middle, Back, Forward };

namespace sim {
struct KeyPress {
    SimKey key;
};
struct KeyRelease {
    SimKey key;
};
struct ButtonPress {
    SimButton button;
};
struct ButtonRelease {
    SimButton button;
};
struct MouseMove {
    double x = 0;
    double y = 0;
};
struct Wheel {
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
};
}  // namespace sim
using SimulatedEvent =
    std::variant<sim::KeyPress, sim::KeyRelease, sim::ButtonPress, sim::ButtonRelease, sim::MouseMove, sim::Wheel>;

inline constexpr std::string_view kSimulateError = "Could not simulate event";

// The virtual key code of a simulation key index, or none.
std::optional<vantro::macos::KeyCode> simulate_key_to_keycode(const IndexedSimKey& key);

// Clears the modifier flags a key-up of `code` must not carry.
void mask_flags_for_keycode(standin::cg::Event& event, vantro::macos::KeyCode code);

// The Core Graphics event for a simulated event, or kSimulateError.
qel::Result<standin::cg::EventPtr> simulated_event_to_cgevent(const SimulatedEvent& event,
                                                               const standin::cg::EventSourcePtr& source);

// Posts a simulated event where simulated events go; nothing when no place is set.
void simulate_event(const SimulatedEvent& event);

// Where simulated events are posted and the source they come from. Nothing in this service
// sets them; an injection side that simulates events does.
void set_simulation_target(std::optional<standin::cg::TapLocation> location, standin::cg::EventSourcePtr source);

namespace detail {
// Tests only: empties the record of pressed keys and clears the exit guard.
void reset_key_state_for_testing();
std::size_t keys_down_count_for_testing();
}  // namespace detail

}  // namespace tarnwick::server::input_service
