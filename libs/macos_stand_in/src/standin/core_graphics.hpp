// Stand-in for the Core Graphics display, gamma, reconfiguration and event-tap calls (with the
// main dispatch queue and NSLog that go with them), plus an in-memory backend that records
// what was set so tests can check it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Event types and the integer field the privacy unit looks at (events: core_graphics_events).
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFieldSourceStateID = 45;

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

// The calls a real macOS backend fills from Core Graphics, Core Foundation and dispatch.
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

    // Seconds on the absolute-time clock.
    virtual double absolute_time_now() = 0;
    virtual bool is_main_thread() = 0;
    // Runs `work` on the main dispatch queue and waits for it; never called from the main thread.
    virtual void dispatch_sync_main(const std::function<void()>& work) = 0;
    virtual void dispatch_async_main(std::function<void()> work) = 0;
    virtual void dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) = 0;

    virtual void nslog(const std::string& text) = 0;
};

// The backend in use: the installed one, else the process-wide in-memory backend.
CoreGraphics& core_graphics();
// Installs a real backend (nullptr goes back to the in-memory one); call before first use.
void install_core_graphics(CoreGraphics* backend);

// Linux backend: displays, tables, tap and queue held in memory; what was set is recorded.
class InMemoryCoreGraphics final : public CoreGraphics {
public:
    // Cap on kept log lines, so a long-running service does not grow without bound.
    static constexpr std::size_t kMaxLogLines = 4096;

    struct Display {
        DisplayId id = 0;
        std::string uuid;               // empty: the UUID cannot be had
        std::uint32_t capacity = 256;   // gamma table capacity
        TransferTables tables;          // what is loaded now
        CgError get_error = kSuccess;   // failure injected into reads
        CgError set_error = kSuccess;   // failure injected into loads
        int set_errors_left = -1;       // loads that fail before loads work again; -1: always
    };

    struct Tap {
        std::uint64_t mask = 0;
        TapCallback callback = nullptr;
        void* user = nullptr;
        bool enabled = false;
        bool released = false;
    };

    InMemoryCoreGraphics();

    // Test set-up and inspection. The identity ramp is a display's own table.
    static TransferTables identity_tables(std::uint32_t samples);
    void add_display(Display display);           // appended to the online list
    void remove_display(DisplayId display);      // taken offline
    Display display(DisplayId id) const;         // a copy; default when unknown
    void set_display(const Display& display);    // replace a known display's state
    void refuse_tap_creation(bool refuse);
    void reset();                                // everything back to an empty machine

    int color_sync_restores() const;
    int set_transfer_calls() const;
    std::vector<std::string> log_lines() const;
    bool tap_installed() const;                  // a tap exists, enabled, source in run loop
    bool tap_enabled() const;
    std::size_t reconfiguration_callbacks() const;
    std::size_t pending_main_tasks() const;

    // Delivers an input event through the tap; true when it got through (no tap: true).
    bool post_event(std::uint32_t type, Event event);
    // The system disables the tap and tells its callback with `type`.
    void disable_tap_by_system(std::uint32_t type);
    // Calls every registered reconfiguration callback on the calling thread.
    void fire_reconfiguration(DisplayId display, std::uint32_t flags);
    // The clock counts whole milliseconds. advance_to_ms runs the main-queue tasks due by `ms`
    // in due order (the clock moves to each due time), then sets the clock to `ms`;
    // run_main_queue() runs what is due now.
    void advance_to_ms(std::uint64_t ms);
    void run_main_queue();
    std::uint64_t clock_ms() const;
    void set_main_thread(std::thread::id id);

    // CoreGraphics
    std::vector<DisplayId> online_displays() override;
    std::string display_uuid_string(DisplayId display) override;
    std::uint32_t gamma_table_capacity(DisplayId display) override;
    CgError get_transfer_tables(DisplayId display, std::uint32_t capacity,
                                TransferTables& out) override;
    CgError set_transfer_tables(DisplayId display, std::uint32_t samples, const float* red,
                                const float* green, const float* blue) override;
    void restore_color_sync_settings() override;
    CgError register_reconfiguration_callback(ReconfigurationCallback cb, void* user) override;
    CgError remove_reconfiguration_callback(ReconfigurationCallback cb, void* user) override;
    TapHandle create_event_tap(std::uint64_t event_mask, TapCallback cb, void* user) override;
    SourceHandle create_run_loop_source(TapHandle tap) override;
    void add_source_to_main_run_loop(SourceHandle source) override;
    void remove_source_from_main_run_loop(SourceHandle source) override;
    void enable_tap(TapHandle tap, bool enable) override;
    void release_source(SourceHandle source) override;
    void release_tap(TapHandle tap) override;
    double absolute_time_now() override;
    bool is_main_thread() override;
    void dispatch_sync_main(const std::function<void()>& work) override;
    void dispatch_async_main(std::function<void()> work) override;
    void dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) override;
    void nslog(const std::string& text) override;

private:
    struct Task {
        std::uint64_t due = 0;
        std::uint64_t order = 0;
        std::function<void()> work;
    };
    Display* find(DisplayId id);
    const Display* find(DisplayId id) const;

    mutable std::mutex mutex_;
    std::vector<Display> displays_;   // known displays, online or not
    std::vector<DisplayId> online_;
    bool refuse_tap_ = false;
    std::map<TapHandle, Tap> taps_;
    std::map<SourceHandle, TapHandle> sources_;
    std::vector<SourceHandle> run_loop_sources_;
    std::uint64_t next_handle_ = 1;
    std::vector<std::pair<ReconfigurationCallback, void*>> reconfiguration_;
    std::deque<std::string> log_;
    int color_sync_restores_ = 0;
    int set_transfer_calls_ = 0;
    std::uint64_t clock_ms_ = 1'000'000;
    std::vector<Task> tasks_;
    std::uint64_t next_order_ = 0;
    std::thread::id main_thread_;
};

// The process-wide in-memory backend (also what core_graphics() returns on Linux).
InMemoryCoreGraphics& in_memory_core_graphics();

}  // namespace standin::cg
