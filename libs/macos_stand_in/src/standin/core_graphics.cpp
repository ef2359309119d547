// The Core Graphics installer, and a synchronous main-queue dispatch over an asynchronous one
// that never runs work it gave up on.
#include "standin/core_graphics.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "standin/backend_slot.hpp"

namespace standin::cg {

namespace {

constinit BackendSlot<CoreGraphics> slot{&platform_core_graphics};

// What the caller and the queued task share. The caller owns `work` and may return before the
// task runs: the task reads `work` only once it has marked itself started, which the caller
// then waits out.
struct Handoff {
    enum class Stage { Queued, Started, Finished, Cancelled };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Queued;
};

}  // namespace

CoreGraphics& core_graphics() { return slot.get(); }

CoreGraphics* install_core_graphics(CoreGraphics* backend) { return slot.install(backend); }

bool dispatch_sync_within(const std::function<void(std::function<void()>)>& enqueue,
                          const std::function<void()>& work, std::chrono::milliseconds start_limit) {
    auto handoff = std::make_shared<Handoff>();
    enqueue([handoff, &work] {
        {
            std::lock_guard lock(handoff->mutex);
            if (handoff->stage == Handoff::Stage::Cancelled) return;  // the caller gave up
            handoff->stage = Handoff::Stage::Started;
        }
        // Marks the end also when `work` throws, so that the caller is never left waiting.
        struct Finish {
            Handoff& h;
            ~Finish() {
                {
                    std::lock_guard lock(h.mutex);
                    h.stage = Handoff::Stage::Finished;
                }
                h.changed.notify_all();
            }
        } finish{*handoff};
        work();
    });
    std::unique_lock lock(handoff->mutex);
    const bool started = handoff->changed.wait_for(
        lock, start_limit, [&] { return handoff->stage != Handoff::Stage::Queued; });
    if (!started) {
        handoff->stage = Handoff::Stage::Cancelled;
        return false;
    }
    // Once started, the work runs to its end, however long that takes.
    handoff->changed.wait(lock, [&] { return handoff->stage == Handoff::Stage::Finished; });
    return true;
}

}  // namespace standin::cg
