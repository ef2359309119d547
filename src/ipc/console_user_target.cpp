// Console-user target of the IPC client: which user's "--server" process to connect to.
#include "ipc/console_user_target.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "config/paths.hpp"
#include "standin/console_owner.hpp"
#include "ipc/fs/os_error.hpp"
#include "standin/peer_credentials.hpp"
#include "standin/process_list.hpp"


namespace tarnwick::ipc {

namespace {

// Works out which user's main socket a root process connects to. console_user_uid collects the
// system's facts and choose_console_user decides from them, resolving each candidate's executable
// path through this helper. A path that is empty or can't be resolved gives nullopt, which drops
// that process from the choice instead of failing it.
std::optional<std::filesystem::path> canonical_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

}  // namespace

qel::Result<std::uint32_t> choose_console_user(std::int32_t own_pid, const std::string& own_canonical_exe,
                                               const std::vector<ProcessFacts>& processes,
                                               std::optional<std::uint32_t> console_owner) {
    const std::filesystem::path own_exe(own_canonical_exe);
    std::vector<std::uint32_t> uids;
    for (const auto& process : processes) {
        // This process may itself run with "--server" from the same executable and must not count
        // as a candidate.
        if (process.pid == own_pid) continue;
        if (process.args.size() < 2 || process.args[1] != "--server") continue;
        const auto exe = canonical_path(process.exe);
        // filesystem::path equality compares component by component.
        if (!exe || *exe != own_exe) continue;
        // One matching process without a user id fails the whole choice: its user could be a
        // second one, so the remaining ids don't settle the answer.
        if (!process.uid) return qel::Error(std::string(kServerUidUnknown));
        uids.push_back(*process.uid);
    }
    // std::unique drops only neighbouring duplicates, so the sort comes first: 502, 501, 502
    // becomes 501, 502. The binary search below needs the same order.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

    if (uids.size() == 1) return uids.front();
    if (uids.empty()) {
        if (console_owner) return *console_owner;
        return qel::Error(std::string(kNoServerProcess));
    }
    // With servers of 501 and 502, a console owner of 502 gives 502, while an owner of 503 or no
    // owner at all is an error.
    if (console_owner && std::binary_search(uids.begin(), uids.end(), *console_owner)) return *console_owner;
    return qel::Error(std::string(kMultipleServerProcesses));
}

qel::Result<std::uint32_t> console_user_uid() {
    std::string own_exe;
    if (auto ec = standin::current_executable_path(own_exe)) return qel::Error(fs::os_error_text(ec.value()));
    std::error_code ec;
    const auto own_canonical = std::filesystem::canonical(own_exe, ec);
    if (ec) return qel::Error(fs::os_error_text(ec.value()));

    std::vector<ProcessFacts> facts;
    {
        // The block lets the process list go before the console owner is asked; the facts hold
        // what the choice needs.
        const auto list = standin::ProcessList::load();
        facts.reserve(list.processes().size());
        for (const auto& p : list.processes()) facts.push_back({p.pid, p.args, p.exe, p.uid});
    }
    const auto owner = standin::console_owner_uid();
    return choose_console_user(static_cast<std::int32_t>(::getpid()), own_canonical.string(), facts, owner);
}

std::string console_user_ipc_path(std::uint32_t uid) { return qel::config::ipc_dir(uid, "") + "/ipc"; }

}  // namespace tarnwick::ipc
