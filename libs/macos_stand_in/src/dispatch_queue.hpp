// The main dispatch queue: work queued from any thread that runs only while the main thread
// services the queue (here: when someone drains it).
#pragma once

#include <cstddef>
#include <functional>

namespace standin::dispatch {

class Queue {
public:
    virtual ~Queue() = default;
    // dispatch_async: queues `work`; it runs later, in queue order.
    virtual void async(std::function<void()> work) = 0;
};

// The main dispatch queue, created on first use and kept.
Queue& main_queue();

namespace testing {

// Runs the work queued on the main queue so far (and what that work queues); returns how many
// items ran. Stands for the main thread servicing its queue.
std::size_t drain_main_queue();
std::size_t main_queue_pending();

}  // namespace testing

}  // namespace standin::dispatch
