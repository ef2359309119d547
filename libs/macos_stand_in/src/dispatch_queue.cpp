// Main dispatch queue stand-in: a locked list of work items run by whoever drains it.
#include "dispatch_queue.hpp"

#include <deque>
#include <mutex>

namespace standin::dispatch {
namespace {

// Keeps work in a first-in, first-out list and runs it on whichever thread calls drain. The public
// functions below all reach one shared instance, so what main_queue() accepts is what the testing
// functions run and count.
class MainQueue final : public Queue {
public:
    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }

    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) return ran;
                work = std::move(items_.front());
                items_.pop_front();
            }
            // Runs with mutex_ released, because the work may call async, which takes the same
            // non-recursive mutex. Items added that way run in this same drain.
            work();
            ++ran;
        }
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> items_;
};

MainQueue& main_instance() {
    static MainQueue queue;
    return queue;
}

}  // namespace

Queue& main_queue() { return main_instance(); }

namespace testing {
std::size_t drain_main_queue() { return main_instance().drain(); }
std::size_t main_queue_pending() { return main_instance().pending(); }
}  // namespace testing

}  // namespace standin::dispatch
