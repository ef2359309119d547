// Process list from /proc, each process read by a task of a process-wide worker pool.
#include "standin/process_list.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace standin {

namespace {

// Fixed set of worker threads fed from one queue. Created once and never destroyed, so
// no thread is joined during static destruction.
class WorkerPool {
public:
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
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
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
        return new WorkerPool(n == 0 ? 1 : n);
    }();
    return *instance;
}

// Whole content of a /proc file; empty when it cannot be read (the process may have ended).
// Plain reads: a stream would throw when the kernel fails a read with ESRCH.
std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void read_process(ProcessInfo& info) {
    const std::string base = "/proc/" + std::to_string(info.pid) + "/";
    std::string comm = read_small_file(base + "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    info.name = std::move(comm);

    std::string cmdline = read_small_file(base + "cmdline");
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        info.args.emplace_back(cmdline, start, end - start);
        start = end + 1;
    }

    std::string exe(4096, '\0');
    ssize_t n = readlink((base + "exe").c_str(), exe.data(), exe.size());
    if (n > 0) {
        exe.resize(static_cast<std::size_t>(n));
        info.exe = std::move(exe);
    }

    std::istringstream status(read_small_file(base + "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            char* end = nullptr;
            unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
            if (end != line.c_str() + 4) info.uid = static_cast<std::uint32_t>(uid);
            break;
        }
    }
}

std::vector<std::int32_t> list_pids() {
    std::vector<std::int32_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end == '\0' && pid > 0 && pid <= INT32_MAX) pids.push_back(static_cast<std::int32_t>(pid));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

ProcessList ProcessList::load() {
    ProcessList list;
    std::vector<std::int32_t> pids = list_pids();
    list.processes_.resize(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) list.processes_[i].pid = pids[i];

    WorkerPool& workers = pool();
    const std::size_t chunks = std::min(workers.size(), list.processes_.size());
    if (chunks == 0) return list;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::size_t remaining = chunks;
    const std::size_t per_chunk = (list.processes_.size() + chunks - 1) / chunks;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t begin = c * per_chunk;
        const std::size_t end = std::min(begin + per_chunk, list.processes_.size());
        workers.submit([&, begin, end] {
            for (std::size_t i = begin; i < end; ++i) read_process(list.processes_[i]);
            std::lock_guard lock(done_mutex);
            if (--remaining == 0) done_cv.notify_one();
        });
    }
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return remaining == 0; });
    // A process that ended while it was read leaves an empty entry behind.
    std::erase_if(list.processes_, [](const ProcessInfo& p) { return p.name.empty() && p.args.empty(); });
    return list;
}

const ProcessInfo* ProcessList::find(std::int32_t pid) const {
    auto it = std::lower_bound(processes_.begin(), processes_.end(), pid,
                               [](const ProcessInfo& p, std::int32_t id) { return p.pid < id; });
    return (it != processes_.end() && it->pid == pid) ? &*it : nullptr;
}

std::size_t process_list_pool_size() { return pool().size(); }

}  // namespace standin
