// The Linux Core Graphics stand-in: no window server, so no displays, no event taps, events
// posted nowhere, and no main queue that anything services. It keeps no state, so a
// long-running service does not grow.
#include "standin/core_graphics.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "standin/core_graphics_events.hpp"

namespace standin::cg {

namespace {

// Seconds between the Unix epoch and the absolute-time epoch (2001-01-01 00:00:00 UTC).
constexpr double kAbsoluteTimeEpochOffset = 978307200.0;

class LinuxCoreGraphics final : public CoreGraphics {
public:
    std::vector<DisplayId> online_displays() override { return {}; }
    std::string display_uuid_string(DisplayId) override { return {}; }
    std::uint32_t gamma_table_capacity(DisplayId) override { return 0; }
    CgError get_transfer_tables(DisplayId, std::uint32_t, TransferTables&) override { return kFailure; }
    CgError set_transfer_tables(DisplayId, std::uint32_t, const float*, const float*, const float*) override {
        return kFailure;
    }
    void restore_color_sync_settings() override {}
    // No display ever changes here, so the callback is never called and need not be kept.
    CgError register_reconfiguration_callback(ReconfigurationCallback, void*) override { return kSuccess; }
    CgError remove_reconfiguration_callback(ReconfigurationCallback, void*) override { return kSuccess; }
    // No input can be blocked here: the tap is refused, and privacy mode does not turn on.
    TapHandle create_event_tap(std::uint64_t, TapCallback, void*) override { return 0; }
    SourceHandle create_run_loop_source(TapHandle) override { return 0; }
    void add_source_to_main_run_loop(SourceHandle) override {}
    void remove_source_from_main_run_loop(SourceHandle) override {}
    void enable_tap(TapHandle, bool) override {}
    void release_source(SourceHandle) override {}
    void release_tap(TapHandle) override {}

    EventSourcePtr create_event_source(std::int32_t state_id) override {
        return event_source_create_with_flags(state_id, 0);
    }
    Point pointer_location() override { return {}; }
    void post_event(TapLocation, const Event&) override {}

    double absolute_time_now() override {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(since_epoch).count() - kAbsoluteTimeEpochOffset;
    }
    // The process's first thread has the process id as its thread id.
    bool is_main_thread() override { return gettid() == getpid(); }
    // Nothing services the main queue here: other threads are answered false at once, and
    // their work is never kept, so it cannot run later.
    bool dispatch_sync_main(const std::function<void()>& work) override {
        if (!is_main_thread()) return false;
        work();
        return true;
    }
    // Queued work would never run, so it is not kept.
    void dispatch_async_main(std::function<void()>) override {}
    void dispatch_after_main(std::uint64_t, std::function<void()>) override {}

    void nslog(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
};

}  // namespace

CoreGraphics& platform_core_graphics() {
    // Never destroyed: privacy mode may still be turned off while the process exits.
    static CoreGraphics* const backend = new LinuxCoreGraphics();
    return *backend;
}

}  // namespace standin::cg
