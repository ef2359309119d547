// Display blackout and local-input blocking under privacy mode: zero gamma tables on every
// online display, an event tap that swallows hardware input, both kept while displays change.
#pragma once

#include <cstdint>

#include "standin/core_graphics.hpp"

namespace privacy_unit {

// Event types the tap blocks: 1-7 (mouse buttons, moves, drags), 10-11 (keys), 22 (scroll),
// 25-27 (other mouse buttons). Modifier-flag changes (12) always pass.
inline constexpr std::uint64_t kBlockedEventMask = 0xE400CFE;
// The tag the service's own keyboard injection puts into the event source user data.
inline constexpr std::int64_t kOwnInjectionTag = 100;
// Re-checks after a display change, for this long after the latest change: the system may
// load the display's own tables back behind us.
inline constexpr std::uint64_t kMonitorPeriodMs = 200;
inline constexpr std::uint64_t kMonitorWindowMs = 5000;
// A gamma entry above this means the display is lit again.
inline constexpr float kLitThreshold = 0.01f;

// Turns privacy mode on or off; true when the requested state holds. The event tap is made
// and removed on the main thread: called from another thread, the whole change runs on the
// main dispatch queue, and fails (false) where nothing services that queue. Turning on while
// on and off while off need no main thread and answer true from any thread.
bool MacSetPrivacyMode(bool on);

// Loads all-zero tables into one display; false (with a log record) when that cannot be done.
bool ApplyBlackoutToDisplay(standin::cg::DisplayId display);

// Registered with the display system while privacy mode is on.
void DisplayReconfigurationCallback(standin::cg::DisplayId display, std::uint32_t flags,
                                    void* user_info);

// The event tap's callback: the event to let through, nullptr to drop it.
standin::cg::Event* privacy_event_tap_callback(std::uint32_t type, standin::cg::Event* event,
                                               void* user_info);

// Read-only views of the unit's state, for diagnostics and tests.
bool privacy_active();
std::size_t saved_gamma_table_count();
bool blackout_monitor_running();

}  // namespace privacy_unit
