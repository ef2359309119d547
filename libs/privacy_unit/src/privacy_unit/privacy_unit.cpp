// Privacy unit: gamma-table blackout of every display, the input-blocking event tap, the
// reconfiguration handling with its blackout monitor, and the deferred shutdown.
#include "privacy_unit/privacy_unit.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace privacy_unit {

namespace cg = standin::cg;

namespace {

// Unit state. `lock` guards everything but the tap handles, which belong to the main thread
// (atomics, since the tap callback reads the tap without the lock).
struct UnitState {
    std::mutex lock;
    // Display UUID -> red, green and blue tables as read before the blackout, concatenated.
    std::map<std::string, std::vector<float>> saved_gamma_tables;
    std::atomic<cg::TapHandle> event_tap{0};
    std::atomic<cg::SourceHandle> event_tap_source{0};
    bool privacy_active = false;
    bool shutdown_requested = false;
    std::uint64_t blackout_monitor_start_ms = 0;
    bool blackout_monitor_running = false;
    // The chain of monitor ticks allowed to go on. Stopping the monitor moves it on, so that a
    // tick still queued from an earlier chain ends quietly instead of running beside the next.
    std::uint64_t blackout_monitor_chain = 0;
};

// The program's only static initialiser: an unlocked mutex and an empty map. Never destroyed,
// since the process may end through exit while another thread still turns privacy mode off.
UnitState& unit = *new UnitState();

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(cg::core_graphics().absolute_time_now() * 1000.0);
}

void nslog(const std::string& text) { cg::core_graphics().nslog(text); }

std::string display_uuid_string(cg::DisplayId display) {
    return cg::core_graphics().display_uuid_string(display);
}

// Loads `n` zeros into all three channels of a display.
cg::CgError load_zero_tables(cg::DisplayId display, std::uint32_t n) {
    std::vector<float> zeros(n, 0.0f);
    return cg::core_graphics().set_transfer_tables(display, n, zeros.data(), zeros.data(),
                                                   zeros.data());
}

// Reads a display's current tables under `uuid`; false when they cannot be read.
bool save_display_tables(cg::DisplayId display, std::uint32_t capacity, const std::string& uuid) {
    cg::TransferTables t;
    if (cg::core_graphics().get_transfer_tables(display, capacity, t) != cg::kSuccess) return false;
    std::vector<float> all;
    all.reserve(t.red.size() * 3);
    all.insert(all.end(), t.red.begin(), t.red.end());
    all.insert(all.end(), t.green.begin(), t.green.end());
    all.insert(all.end(), t.blue.begin(), t.blue.end());
    unit.saved_gamma_tables.emplace(uuid, std::move(all));  // the first capture wins
    return true;
}

// Main thread only. True when input blocking is in force.
bool install_event_tap() {
    auto& g = cg::core_graphics();
    if (unit.event_tap.load() != 0) return true;
    cg::TapHandle tap = g.create_event_tap(kBlockedEventMask, &privacy_event_tap_callback, nullptr);
    if (tap == 0) {
        nslog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        return false;
    }
    cg::SourceHandle source = g.create_run_loop_source(tap);
    g.add_source_to_main_run_loop(source);
    g.enable_tap(tap, true);
    unit.event_tap_source.store(source);
    unit.event_tap.store(tap);
    return true;
}

void remove_event_tap_on_main() {
    auto& g = cg::core_graphics();
    cg::TapHandle tap = unit.event_tap.load();
    if (tap == 0) return;
    cg::SourceHandle source = unit.event_tap_source.load();
    g.enable_tap(tap, false);
    if (source != 0) {
        g.remove_source_from_main_run_loop(source);
        g.release_source(source);
    }
    g.release_tap(tap);
    unit.event_tap_source.store(0);
    unit.event_tap.store(0);
}

// Main thread only: every undo runs there (turning on and off is brought to the main thread,
// and the deferred shutdown runs on the main queue), so no dispatch is made under the lock.
void remove_event_tap() { remove_event_tap_on_main(); }

// Caller holds the lock. Loads every saved table set back into its display, where that display
// is still online; false when any load failed. The map is left as it is.
bool restore_saved_gamma() {
    auto& g = cg::core_graphics();
    bool all_restored = true;
    for (const auto& [uuid, values] : unit.saved_gamma_tables) {
        std::optional<cg::DisplayId> found;
        for (cg::DisplayId d : g.online_displays()) {
            if (display_uuid_string(d) == uuid) {
                found = d;
                break;
            }
        }
        if (!found) {
            nslog(fmt::format("Display with UUID {} no longer online, skipping gamma restore", uuid));
            continue;
        }
        std::uint32_t n = static_cast<std::uint32_t>(values.size() / 3);
        if (n == 0) continue;
        cg::CgError e = g.set_transfer_tables(*found, n, values.data(), values.data() + n,
                                              values.data() + 2 * n);
        if (e != cg::kSuccess) {
            nslog(fmt::format("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})",
                              *found, uuid, e));
            all_restored = false;
        }
    }
    return all_restored;
}

enum class ColorSync { Always, OnRestoreFailure, OnRestoreFailureWithNotice };

// Caller holds the lock. Takes back everything a turn-on did; returns what loading the saved
// tables back gave.
bool undo(ColorSync color_sync) {
    auto& g = cg::core_graphics();
    g.remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
    remove_event_tap();
    bool restored = restore_saved_gamma();
    if (color_sync == ColorSync::Always) {
        g.restore_color_sync_settings();
    } else if (!restored) {
        if (color_sync == ColorSync::OnRestoreFailureWithNotice)
            nslog("Some displays failed to restore gamma during cleanup, using "
                  "CGDisplayRestoreColorSyncSettings as fallback");
        g.restore_color_sync_settings();
    }
    unit.saved_gamma_tables.clear();
    return restored;
}

// What blacking out one display came to. A display without gamma tables cannot be blacked
// out at all and is left as it is; a load that fails leaves a display lit that should be black.
enum class Blackout { Done, ZeroCapacity, Failed };

Blackout blackout_display(cg::DisplayId display) {
    std::uint32_t n = cg::core_graphics().gamma_table_capacity(display);
    if (n == 0) {
        nslog(fmt::format("ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, "
                          "blackout not supported",
                          display));
        return Blackout::ZeroCapacity;
    }
    cg::CgError e = load_zero_tables(display, n);
    if (e != cg::kSuccess) {
        nslog(fmt::format("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})",
                          display, e));
        return Blackout::Failed;
    }
    return Blackout::Done;
}

void request_privacy_shutdown(const char* reason);

// Caller holds the lock. Blacks out every online display again after the system lit one; a
// display that had been blacked out and now cannot be ends privacy mode, as a newly added one
// does, rather than stay lit while privacy mode reports itself on.
void reapply_blackout() {
    for (cg::DisplayId each : cg::core_graphics().online_displays()) {
        if (blackout_display(each) != Blackout::Failed) continue;
        const std::string uuid = display_uuid_string(each);
        if (uuid.empty() || !unit.saved_gamma_tables.count(uuid)) continue;
        nslog(fmt::format("Failed to reapply blackout to display {} (UUID: {}), exiting privacy mode",
                          each, uuid));
        request_privacy_shutdown("Failed to reapply blackout");
    }
}

void blackout_monitor_tick(std::uint64_t chain);

void schedule_monitor_tick(std::uint64_t chain) {
    cg::core_graphics().dispatch_after_main(kMonitorPeriodMs, [chain] { blackout_monitor_tick(chain); });
}

// Caller holds the lock.
void stop_blackout_monitor() {
    unit.blackout_monitor_running = false;
    ++unit.blackout_monitor_chain;
}

// Caller holds the lock.
void start_blackout_monitor(const char* reason) {
    unit.blackout_monitor_start_ms = now_ms();
    nslog(fmt::format("Starting blackout monitor: {}", reason));
    if (!unit.blackout_monitor_running) {
        unit.blackout_monitor_running = true;
        schedule_monitor_tick(++unit.blackout_monitor_chain);
    }
}

void blackout_monitor_tick(std::uint64_t chain) {
    std::lock_guard lock(unit.lock);
    if (chain != unit.blackout_monitor_chain) return;  // a chain stopped since it was queued
    auto& g = cg::core_graphics();
    if (!unit.privacy_active) {
        stop_blackout_monitor();
        return;
    }
    const std::uint64_t now = now_ms();
    const std::uint64_t deadline = unit.blackout_monitor_start_ms + kMonitorWindowMs;
    for (cg::DisplayId d : g.online_displays()) {
        std::uint32_t n = g.gamma_table_capacity(d);
        if (n == 0) continue;
        cg::TransferTables t;
        if (g.get_transfer_tables(d, n, t) != cg::kSuccess) continue;
        bool lit = false;
        for (const auto* channel : {&t.red, &t.green, &t.blue})
            for (float v : *channel)
                if (v > kLitThreshold) lit = true;
        if (lit) {
            nslog("Gamma was restored by system, reapplying blackout");
            reapply_blackout();
            break;
        }
    }
    if (now < deadline) {
        schedule_monitor_tick(chain);
    } else {
        nslog("Blackout monitoring period ended");
        stop_blackout_monitor();
    }
}

void deferred_privacy_shutdown() {
    std::lock_guard lock(unit.lock);
    if (unit.shutdown_requested && unit.privacy_active) {
        nslog("Executing deferred privacy mode shutdown");
        (void)undo(ColorSync::Always);
        unit.privacy_active = false;
        unit.blackout_monitor_start_ms = 0;
        stop_blackout_monitor();
    }
    unit.shutdown_requested = false;
}

// Caller holds the lock. The shutdown runs later on the main queue, once however often asked.
void request_privacy_shutdown(const char* reason) {
    if (unit.shutdown_requested) return;
    unit.shutdown_requested = true;
    nslog(fmt::format("Privacy mode shutdown requested: {}", reason));
    cg::core_graphics().dispatch_async_main([] { deferred_privacy_shutdown(); });
}

// Main thread, lock held.
bool turn_on() {
    auto& g = cg::core_graphics();
    if (unit.privacy_active) return true;
    if (!install_event_tap()) return false;
    g.register_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);

    const std::vector<cg::DisplayId> displays = g.online_displays();
    if (displays.empty()) {
        unit.privacy_active = true;
        return true;
    }
    unsigned attempted = 0;
    unsigned succeeded = 0;
    for (cg::DisplayId d : displays) {
        const std::string uuid = display_uuid_string(d);
        if (uuid.empty()) {
            nslog(fmt::format("MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode "
                              "requires all displays",
                              d));
            (void)undo(ColorSync::OnRestoreFailure);
            return false;
        }
        if (!unit.saved_gamma_tables.count(uuid)) {
            std::uint32_t n = g.gamma_table_capacity(d);
            if (n == 0) {
                nslog(fmt::format("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table "
                                  "capacity, not supported",
                                  d, uuid));
            } else if (!save_display_tables(d, n, uuid)) {
                // Tables that cannot be read would leave the display showing its picture: privacy
                // mode requires it black, as it does a display without a UUID.
                nslog(fmt::format(
                    "MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", d,
                    uuid));
                (void)undo(ColorSync::OnRestoreFailure);
                return false;
            }
        }
        if (unit.saved_gamma_tables.count(uuid)) {
            std::uint32_t n = g.gamma_table_capacity(d);
            if (n == 0) {
                nslog(fmt::format("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table "
                                  "capacity for blackout",
                                  d, uuid));
                continue;
            }
            ++attempted;
            cg::CgError e = load_zero_tables(d, n);
            if (e == cg::kSuccess) {
                ++succeeded;
            } else {
                nslog(fmt::format(
                    "MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", d,
                    uuid, e));
            }
        }
    }
    if (attempted > 0 && succeeded < attempted) {
        nslog(fmt::format("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)",
                          succeeded, attempted));
        (void)undo(ColorSync::OnRestoreFailureWithNotice);
        return false;
    }
    unit.privacy_active = true;
    return true;
}

// Main thread, lock held.
bool turn_off() {
    if (!unit.privacy_active) return true;
    bool restored = undo(ColorSync::Always);
    unit.privacy_active = false;
    unit.shutdown_requested = false;
    unit.blackout_monitor_start_ms = 0;
    stop_blackout_monitor();
    return restored;
}

}  // namespace

bool MacSetPrivacyMode(bool on) {
    auto& g = cg::core_graphics();
    auto change = [on] {
        std::lock_guard lock(unit.lock);
        return on ? turn_on() : turn_off();
    };
    if (g.is_main_thread()) return change();
    {
        std::lock_guard lock(unit.lock);
        if (unit.privacy_active == on) return true;  // nothing to change, no main thread needed
    }
    // Dispatched without the lock: a monitor tick or deferred shutdown queued before this work
    // takes the lock when the main queue runs it.
    bool result = false;
    if (!g.dispatch_sync_main([&] { result = change(); })) return false;
    return result;
}

bool ApplyBlackoutToDisplay(cg::DisplayId display) { return blackout_display(display) == Blackout::Done; }

void DisplayReconfigurationCallback(cg::DisplayId display, std::uint32_t flags, void*) {
    if (flags & cg::kBeginConfigurationFlag) return;
    std::lock_guard lock(unit.lock);
    if (!unit.privacy_active) return;
    auto& g = cg::core_graphics();
    if (flags & cg::kAddFlag) {
        nslog(fmt::format("Display {} added during privacy mode, applying blackout", display));
        const std::string uuid = display_uuid_string(display);
        if (uuid.empty()) {
            nslog(fmt::format("Failed to get UUID for newly added display {}, exiting privacy mode",
                              display));
            request_privacy_shutdown("Failed to get UUID for newly added display");
            return;
        }
        if (!unit.saved_gamma_tables.count(uuid)) {
            std::uint32_t n = g.gamma_table_capacity(display);
            if (n == 0) {
                nslog(fmt::format("DisplayReconfigurationCallback: Display {} (UUID: {}) has zero "
                                  "gamma table capacity, exiting privacy mode",
                                  display, uuid));
                request_privacy_shutdown("Newly added display has zero gamma table capacity");
                return;
            }
            if (!save_display_tables(display, n, uuid)) {
                nslog(fmt::format("DisplayReconfigurationCallback: Failed to get gamma table for "
                                  "display {} (UUID: {}), exiting privacy mode",
                                  display, uuid));
                request_privacy_shutdown("Failed to get gamma table for newly added display");
                return;
            }
        }
        if (ApplyBlackoutToDisplay(display)) {
            start_blackout_monitor("after new display added");
        } else {
            nslog(fmt::format("DisplayReconfigurationCallback: Failed to blackout display {} "
                              "(UUID: {}), exiting privacy mode",
                              display, uuid));
            request_privacy_shutdown("Failed to blackout newly added display");
        }
    } else if (flags & cg::kRemoveFlag) {
        nslog(fmt::format("Display {} removed during privacy mode", display));
        start_blackout_monitor("after display removal");
    } else if (flags & cg::kSetModeFlag) {
        nslog(fmt::format("Display {} mode changed during privacy mode, reapplying blackout",
                          display));
        start_blackout_monitor("after display mode change");
    }
}

cg::Event* privacy_event_tap_callback(std::uint32_t type, cg::Event* event, void*) {
    if (type == cg::kEventTapDisabledByUserInput || type == cg::kEventTapDisabledByTimeout) {
        nslog(type == cg::kEventTapDisabledByUserInput
                  ? "EventTap was disabled by user input, re-enabling"
                  : "EventTap was disabled by timeout, re-enabling");
        if (cg::TapHandle tap = unit.event_tap.load()) cg::core_graphics().enable_tap(tap, true);
        return event;
    }
    if (event == nullptr) return event;
    if (cg::event_get_integer_value_field(*event, cg::kFieldSourceUserData) == kOwnInjectionTag)
        return event;
    if (cg::event_get_integer_value_field(*event, cg::kFieldSourceStateID) == cg::kStateHidSystem)
        return nullptr;
    return event;
}

bool privacy_active() {
    std::lock_guard lock(unit.lock);
    return unit.privacy_active;
}

std::size_t saved_gamma_table_count() {
    std::lock_guard lock(unit.lock);
    return unit.saved_gamma_tables.size();
}

bool blackout_monitor_running() {
    std::lock_guard lock(unit.lock);
    return unit.blackout_monitor_running;
}

}  // namespace privacy_unit
