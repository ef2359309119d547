// A recording Core Graphics backend for tests: scripted displays with gamma tables, event
// taps that filter posted events, a main queue driven by the test's clock, and a record of
// what was set, posted and logged. It reaches events only through the functions of
// core_graphics_events.hpp, so it works over any platform's event form.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/core_graphics.hpp"
#include "standin/core_graphics_events.hpp"
#include "standin/fake/scoped_install.hpp"

namespace standin::fake {

namespace cg = standin::cg;

class RecordingCoreGraphics final : public cg::CoreGraphics {
public:
    // Cap on each kept record, so that a long test cannot grow without bound.
    static constexpr std::size_t kMaxRecords = 4096;

    struct Display {
        cg::DisplayId id = 0;
        std::string uuid;               // empty: the UUID cannot be had
        std::uint32_t capacity = 256;   // gamma table capacity
        cg::TransferTables tables;      // what is loaded now
        cg::CgError get_error = cg::kSuccess;   // failure injected into reads
        cg::CgError set_error = cg::kSuccess;   // failure injected into loads
        int set_errors_left = -1;       // loads that fail before loads work again; -1: always
    };

    struct PostedEvent {
        cg::TapLocation tap;
        // A copy of the event as it was posted (read it with the cg::event_get_* calls).
        std::shared_ptr<const cg::Event> event;
        bool delivered = true;  // false: an event tap dropped it
    };

    // The main thread is the one that creates the backend.
    RecordingCoreGraphics();

    // The identity ramp is a display's own table.
    static cg::TransferTables identity_tables(std::uint32_t samples);
    void add_display(Display display);           // appended to the online list
    void remove_display(cg::DisplayId display);  // taken offline
    Display display(cg::DisplayId id) const;     // a copy; default when unknown
    void set_display(const Display& display);    // replace a known display's state
    void refuse_tap_creation(bool refuse);
    // Everything back to an empty machine (the main thread and the clock stay).
    void reset();
    // Whether something services the main queue for other threads' synchronous dispatches
    // (on by default); off, they queue their work and give up at once, as after the start
    // limit, and that work does nothing when the main queue runs it later.
    void set_main_queue_serviced(bool serviced);
    void set_event_sources_available(bool available);
    void set_source_flags(std::uint64_t flags);  // the flags new sources' events start with
    void set_pointer_location(cg::Point at);

    int color_sync_restores() const;
    int set_transfer_calls() const;
    std::vector<std::string> log_lines() const;
    // The calls that change taps, callbacks, gamma tables and ColorSync, in order, such as
    // "remove_reconfiguration_callback", "enable_tap 0", "set_transfer_tables 2".
    std::vector<std::string> calls() const;
    void clear_calls();
    bool tap_installed() const;                  // a tap exists, enabled, source in run loop
    bool tap_enabled() const;
    std::size_t reconfiguration_callbacks() const;
    std::size_t pending_main_tasks() const;
    std::vector<PostedEvent> posted_events() const;
    void clear_posted_events();

    // Delivers a copy of an input event through the taps; true when it got through (no tap:
    // true).
    bool deliver_input(std::uint32_t type, const cg::Event& event);
    // The system disables the taps and tells their callbacks with `type`.
    void disable_tap_by_system(std::uint32_t type);
    // Calls every registered reconfiguration callback on the calling thread.
    void fire_reconfiguration(cg::DisplayId display, std::uint32_t flags);
    // The clock counts whole milliseconds. advance_to_ms runs the main-queue tasks due by `ms`
    // in due order (the clock moves to each due time), then sets the clock to `ms`;
    // run_main_queue() runs what is due now.
    void advance_to_ms(std::uint64_t ms);
    void run_main_queue();
    std::uint64_t clock_ms() const;

    // CoreGraphics
    std::vector<cg::DisplayId> online_displays() override;
    std::string display_uuid_string(cg::DisplayId display) override;
    std::uint32_t gamma_table_capacity(cg::DisplayId display) override;
    cg::CgError get_transfer_tables(cg::DisplayId display, std::uint32_t capacity,
                                    cg::TransferTables& out) override;
    cg::CgError set_transfer_tables(cg::DisplayId display, std::uint32_t samples, const float* red,
                                    const float* green, const float* blue) override;
    void restore_color_sync_settings() override;
    cg::CgError register_reconfiguration_callback(cg::ReconfigurationCallback cb, void* user) override;
    cg::CgError remove_reconfiguration_callback(cg::ReconfigurationCallback cb, void* user) override;
    cg::TapHandle create_event_tap(std::uint64_t event_mask, cg::TapCallback cb, void* user) override;
    cg::SourceHandle create_run_loop_source(cg::TapHandle tap) override;
    void add_source_to_main_run_loop(cg::SourceHandle source) override;
    void remove_source_from_main_run_loop(cg::SourceHandle source) override;
    void enable_tap(cg::TapHandle tap, bool enable) override;
    void release_source(cg::SourceHandle source) override;
    void release_tap(cg::TapHandle tap) override;
    cg::EventSourcePtr create_event_source(std::int32_t state_id) override;
    cg::Point pointer_location() override;
    void post_event(cg::TapLocation tap, const cg::Event& event) override;
    double absolute_time_now() override;
    bool is_main_thread() override;
    bool dispatch_sync_main(const std::function<void()>& work) override;
    void dispatch_async_main(std::function<void()> work) override;
    void dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) override;
    void nslog(const std::string& text) override;

private:
    struct Tap {
        std::uint64_t mask = 0;
        cg::TapCallback callback = nullptr;
        void* user = nullptr;
        bool enabled = false;
    };
    struct Task {
        std::uint64_t due = 0;
        std::uint64_t order = 0;
        std::function<void()> work;
    };
    Display* find(cg::DisplayId id);
    const Display* find(cg::DisplayId id) const;
    void record_call(std::string call);          // mutex_ held
    // Runs the main-queue tasks due by `ms`, as the main thread.
    void run_due(std::uint64_t ms);

    mutable std::mutex mutex_;
    // Held while main-queue work runs: the queue is serial.
    std::recursive_mutex main_queue_;
    std::vector<Display> displays_;   // known displays, online or not
    std::vector<cg::DisplayId> online_;
    bool refuse_tap_ = false;
    bool main_queue_serviced_ = true;
    bool sources_available_ = true;
    std::uint64_t source_flags_ = 0;
    cg::Point pointer_;
    std::map<cg::TapHandle, Tap> taps_;
    std::map<cg::SourceHandle, cg::TapHandle> sources_;
    std::vector<cg::SourceHandle> run_loop_sources_;
    std::uint64_t next_handle_ = 1;
    std::vector<std::pair<cg::ReconfigurationCallback, void*>> reconfiguration_;
    std::deque<std::string> log_;
    std::deque<std::string> calls_;
    std::deque<PostedEvent> posted_;
    int color_sync_restores_ = 0;
    int set_transfer_calls_ = 0;
    std::uint64_t clock_ms_ = 1'000'000;
    std::vector<Task> tasks_;
    std::uint64_t next_order_ = 0;
    std::thread::id main_thread_;
};

// Installs a fresh recording backend for the life of the guard, then the earlier backend again.
using ScopedCoreGraphics = ScopedInstall<RecordingCoreGraphics, &cg::install_core_graphics>;

}  // namespace standin::fake
