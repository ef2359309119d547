// The system's process list: id, name, arguments, executable path and user id of every
// process, refreshed in parallel on a process-wide worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct ProcessInfo {
    std::int32_t pid = 0;
    std::string name;               // the kernel's short process name
    std::vector<std::string> args;  // argument list, program name first; empty when unreadable
    std::string exe;                // executable path; empty when unreadable
    std::optional<std::uint32_t> uid;
};

class ProcessList {
public:
    // Reads every process now. The per-process reads run on the shared worker pool (one
    // thread per logical processor, created on first use and kept for the life of the process).
    static ProcessList load();

    const std::vector<ProcessInfo>& processes() const { return processes_; }
    // The entry of `pid`, or nullptr when that process was not found.
    const ProcessInfo* find(std::int32_t pid) const;

private:
    std::vector<ProcessInfo> processes_;  // sorted by pid
};

// Number of threads in the shared refresh pool (creates it when needed).
std::size_t process_list_pool_size();

// What the platform folder defines for the list.
namespace platform {

// The ids of every process now, in ascending order.
std::vector<std::int32_t> process_ids();

// Fills the name, arguments, executable and user id of the process `info.pid`; leaves them
// empty where they cannot be read (the process may have ended). Runs on the pool's threads.
void read_process(ProcessInfo& info);

}  // namespace platform

}  // namespace standin
