// The process list: each process read by a task of a process-wide worker pool, through the
// platform's readers.
#include "standin/process_list.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace standin {

namespace {

// Fixed set of worker threads fed from one queue. Created once and never destroyed, so
// no thread is joined during static destruction.
class WorkerPool {
public:
    // The detached threads loop forever and use this, so the pool must never be destroyed. The
    // queue, mutex and condition variable are already constructed when the body starts them.
    explicit WorkerPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            std::thread([this] { run(); }).detach();
        }
        size_ = threads;
    }

    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    std::size_t size() const { return size_; }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                // The predicate handles spurious wakeups and tasks queued before this worker began
                // to wait.
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock so that other workers can take tasks meanwhile. An exception
            // leaving the task would end the process.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t size_ = 0;
};

WorkerPool& pool() {
    static WorkerPool* instance = [] {
        unsigned n = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the count is unknown; a pool with no threads
        // would never run a task.
        return new WorkerPool(n == 0 ? 1 : n);
    }();
    return *instance;
}

}  // namespace

ProcessList ProcessList::load() {
    ProcessList list;
    std::vector<std::int32_t> pids = platform::process_ids();
    // Sized once before any task starts: the tasks hold references into this vector and write
    // separate ranges of it, so the elements need no lock.
    list.processes_.resize(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) list.processes_[i].pid = pids[i];

    WorkerPool& workers = pool();
    const std::size_t chunks = std::min(workers.size(), list.processes_.size());
    if (chunks == 0) return list;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::size_t remaining = chunks;
    // Rounded up so that the chunks cover every entry. 5 processes in 4 chunks give 2 each: 0-2,
    // 2-4, 4-5, and a last chunk with begin 6 and end 5 that does nothing but still counts down.
    const std::size_t per_chunk = (list.processes_.size() + chunks - 1) / chunks;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t begin = c * per_chunk;
        const std::size_t end = std::min(begin + per_chunk, list.processes_.size());
        workers.submit([&, begin, end] {
            for (std::size_t i = begin; i < end; ++i) platform::read_process(list.processes_[i]);
            std::lock_guard lock(done_mutex);
            // Notified while the lock is held: load() cannot return and destroy done_cv, which
            // lives on its stack, until this task lets go of the mutex.
            if (--remaining == 0) done_cv.notify_one();
        });
    }
    std::unique_lock lock(done_mutex);
    // The tasks capture locals of this function by reference, so it must not return before the
    // last one has counted down.
    done_cv.wait(lock, [&] { return remaining == 0; });
    // A process that ended while it was read leaves an empty entry behind.
    std::erase_if(list.processes_, [](const ProcessInfo& p) { return p.name.empty() && p.args.empty(); });
    return list;
}

// Needs the entries in ascending pid order, which load() gets from process_ids and erase_if
// preserves. The pointer refers into this list and is valid only as long as its entries are.
const ProcessInfo* ProcessList::find(std::int32_t pid) const {
    auto it = std::lower_bound(processes_.begin(), processes_.end(), pid,
                               [](const ProcessInfo& p, std::int32_t id) { return p.pid < id; });
    return (it != processes_.end() && it->pid == pid) ? &*it : nullptr;
}

std::size_t process_list_pool_size() { return pool().size(); }

}  // namespace standin
