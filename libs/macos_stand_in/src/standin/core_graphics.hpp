// The stateful Core Graphics calls (displays and their gamma tables, display reconfiguration,
// event taps, event sources and posting), with the main dispatch queue and NSLog that go with
// them, as one interface a macOS backend fills. The installed backend serves every call; by
// default that is this system's Linux stand-in, which has no displays, refuses event taps,
// posts events nowhere and never services a main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "standin/core_graphics_events.hpp"

namespace standin::cg {

using DisplayId = std::uint32_t;
using CgError = std::int32_t;                 // 0 is success
inline constexpr CgError kSuccess = 0;
inline constexpr CgError kFailure = 1000;     // the generic failure code

// Display reconfiguration flags.
inline constexpr std::uint32_t kBeginConfigurationFlag = 1;
inline constexpr std::uint32_t kSetModeFlag = 8;
inline constexpr std::uint32_t kAddFlag = 0x10;
inline constexpr std::uint32_t kRemoveFlag = 0x20;

// Event types and the pseudo-types a tap callback is told when the system disabled the tap.
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFFu;

// Handles of a tap and its run-loop source; 0 is "none".
using TapHandle = std::uint64_t;
using SourceHandle = std::uint64_t;

// Returns the event to let it through, nullptr to drop it.
using TapCallback = Event* (*)(std::uint32_t type, Event* event, void* user_info);
using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user_info);

// Red, green and blue transfer tables of one display, each of the same sample count.
struct TransferTables {
    std::vector<float> red, green, blue;
};

class CoreGraphics {
public:
    virtual ~CoreGraphics() = default;

    // Online displays (count first, then the list); empty on failure.
    virtual std::vector<DisplayId> online_displays() = 0;
    // The display's UUID as text; the empty text when any step fails.
    virtual std::string display_uuid_string(DisplayId display) = 0;
    virtual std::uint32_t gamma_table_capacity(DisplayId display) = 0;
    // Reads at most `capacity` samples per channel into `out`.
    virtual CgError get_transfer_tables(DisplayId display, std::uint32_t capacity,
                                        TransferTables& out) = 0;
    // Loads `samples` values of each channel.
    virtual CgError set_transfer_tables(DisplayId display, std::uint32_t samples,
                                        const float* red, const float* green,
                                        const float* blue) = 0;
    virtual void restore_color_sync_settings() = 0;

    virtual CgError register_reconfiguration_callback(ReconfigurationCallback cb, void* user) = 0;
    virtual CgError remove_reconfiguration_callback(ReconfigurationCallback cb, void* user) = 0;

    // A head-inserted, active tap at the HID point for the types in `event_mask`; 0 if refused.
    virtual TapHandle create_event_tap(std::uint64_t event_mask, TapCallback cb, void* user) = 0;
    virtual SourceHandle create_run_loop_source(TapHandle tap) = 0;
    // Adds to / removes from the main run loop in the common modes.
    virtual void add_source_to_main_run_loop(SourceHandle source) = 0;
    virtual void remove_source_from_main_run_loop(SourceHandle source) = 0;
    virtual void enable_tap(TapHandle tap, bool enable) = 0;
    virtual void release_source(SourceHandle source) = 0;
    virtual void release_tap(TapHandle tap) = 0;

    // CGEventSourceCreate; null when refused.
    virtual EventSourcePtr create_event_source(std::int32_t state_id) = 0;
    // Where the pointer is now.
    virtual Point pointer_location() = 0;
    // CGEventPost.
    virtual void post_event(TapLocation tap, const Event& event) = 0;

    // Seconds on the absolute-time clock.
    virtual double absolute_time_now() = 0;
    virtual bool is_main_thread() = 0;
    // Runs `work` on the main dispatch queue and waits for it to end. False, with `work` not
    // run, when the main queue has not started it within kMainQueueStartLimit (at once where
    // nothing services the main queue), so that the caller never waits for ever. Work answered
    // false never runs later: what was queued finds itself cancelled and does nothing
    // (dispatch_sync_within builds this over an asynchronous dispatch). Work that started runs
    // to its end and the call waits for it. Never called from the main thread, and never while
    // holding a lock that queued main-queue work takes.
    [[nodiscard]] virtual bool dispatch_sync_main(const std::function<void()>& work) = 0;
    virtual void dispatch_async_main(std::function<void()> work) = 0;
    virtual void dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) = 0;

    virtual void nslog(const std::string& text) = 0;
};

// How long a synchronous main-queue dispatch waits for the main queue to start its work: far
// longer than a main thread that services its queue takes, short enough that a caller behind
// a main thread that is stuck gives up.
inline constexpr std::chrono::milliseconds kMainQueueStartLimit{3000};

// A synchronous dispatch over an asynchronous one, for a backend whose queue only takes work
// to run later: `enqueue` queues the task it is given; the call waits at most `start_limit` for
// that task to start. True once `work` has run to its end; false when it had not started in
// time, and then the task does nothing whenever it runs. `work` is not copied.
[[nodiscard]] bool dispatch_sync_within(const std::function<void(std::function<void()>)>& enqueue,
                                        const std::function<void()>& work, std::chrono::milliseconds start_limit);

// This platform's backend (defined in the platform folder); on Linux it has no window server.
CoreGraphics& platform_core_graphics();

// The backend in use: the installed one, else this platform's.
CoreGraphics& core_graphics();
// Installs a backend (nullptr goes back to this platform's) and gives the one it replaces. The
// backend must outlive its use; install before the first call that needs it.
CoreGraphics* install_core_graphics(CoreGraphics* backend);

}  // namespace standin::cg
