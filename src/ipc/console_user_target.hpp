// Choosing the user whose main IPC socket a root process connects to: the owner of this
// executable's "--server" process, with the console owner deciding between several.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace tarnwick::ipc {

// The facts about one running process that the choice looks at.
struct ProcessFacts {
    std::int32_t pid = 0;
    std::vector<std::string> args;  // program name first
    std::string exe;                // executable path as the system reports it
    std::optional<std::uint32_t> uid;
};

inline constexpr std::string_view kServerUidUnknown = "Failed to read --server process uid";
inline constexpr std::string_view kNoServerProcess = "No --server process found for user main IPC";
inline constexpr std::string_view kMultipleServerProcesses =
    "Multiple --server processes found for user main IPC";

// Picks the target user among `processes`: those other than `own_pid` whose second argument
// is exactly "--server" and whose canonical executable path equals `own_canonical_exe`.
// One user id: that one. None: the console owner. Several: the console owner if it is one of
// them. Every other case fails with the texts above.
qel::Result<std::uint32_t> choose_console_user(std::int32_t own_pid, const std::string& own_canonical_exe,
                                               const std::vector<ProcessFacts>& processes,
                                               std::optional<std::uint32_t> console_owner);

// Gathers the facts from the system (own executable, a fresh process list, the console
// owner) and chooses the target user.
qel::Result<std::uint32_t> console_user_uid();

// The main socket of `uid`: "/tmp/<application name>-<uid>/ipc".
std::string console_user_ipc_path(std::uint32_t uid);

}  // namespace tarnwick::ipc
