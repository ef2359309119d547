// The IPC socket's directory, its stale entries and the pid file beside the socket.
// Every entry of the directory is examined and removed through a descriptor of the directory,
// and no symbolic link is followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "ipc/fs/unique_fd.hpp"
#include "lib/result.hpp"

namespace tarnwick::ipc::fs {

// Directory of a protected channel: others may enter it to reach the socket, nothing more.
inline constexpr mode_t kProtectedDirMode = 0711;
// Directory of a per-user channel: the owner only.
inline constexpr mode_t kPrivateDirMode = 0700;
// Socket of a protected channel: any local process may connect; the peer checks decide.
inline constexpr mode_t kProtectedSocketMode = 0666;
// Socket of a per-user channel.
inline constexpr mode_t kPrivateSocketMode = 0600;
// The pid file is only for this service to read back.
inline constexpr mode_t kPidFileMode = 0600;
// A process id needs far fewer digits; more bytes than this are never read.
inline constexpr std::size_t kPidFileReadLimit = 64;

// The path without its last component; none for the empty path and the root.
std::optional<std::string> parent_of(const std::string& path);

// Opens a directory read-only, without following a link, directory only, close-on-exec.
// Returns the descriptor, or -1 with errno set.
int open_dir_nofollow(const std::string& dir);

// Removes one entry of the directory behind `dirfd` (a directory entry as a directory), never
// following a link. A missing entry is success. `parent` is used only in messages.
qel::Result<void> remove_dir_entry_at(int dirfd, std::string_view parent, std::string_view name);

// Creates or opens the socket directory, fixes its owner (root service on a protected
// channel) and mode. Gives true when this run changed the owner or the mode.
qel::Result<bool> secure_ipc_parent_dir(std::string_view postfix, const std::string& dir,
                                        bool protected_postfix);

// The process id recorded in the pid file, or none when it is missing, not a regular file,
// empty, not a number or zero. Never fails.
std::optional<std::uint32_t> read_ipc_pid_file(const std::string& pid_path);

// Removes the socket entry "ipc" + postfix through the directory's descriptor.
qel::Result<void> remove_stale_ipc_socket(std::string_view postfix, const std::string& socket_path);

// Removes the socket entry and the pid-file entry through the directory's descriptor. A pid
// file that is the one behind `locked_pid_fd` (this run's instance lock) stays.
qel::Result<void> scrub_ipc_parent_dir(std::string_view postfix, const std::string& socket_path,
                                       int locked_pid_fd = -1);

// Writes this process's id, in decimal without a line end, into the pid file (mode 0600).
qel::Result<void> write_ipc_pid_file(const std::string& pid_path);

// Outcome of trying to take the instance lock on the pid file.
struct PidFileLock {
    enum class State { Held, Busy, Failed };
    State state = State::Failed;
    UniqueFd fd;        // holds the lock while the listener lives (State::Held)
    std::string error;  // why it failed (State::Failed) or who holds it (State::Busy)
};

// Takes an exclusive lock on the pid file without waiting, through its directory's descriptor.
// An existing regular file of this user with a single link is locked as it is; a missing one is
// created (mode 0600); a regular file of another owner, or one with more links, is removed and a
// fresh one locked. Any other kind of entry (a link, a directory) fails the lock, unless
// `replace_any` is set (a directory this run had to repair, whose entries may have been planted):
// then it is replaced as well. The lock lasts as long as the returned descriptor stays open.
PidFileLock lock_ipc_pid_file(const std::string& pid_path, bool replace_any = false);

// Keeps a serving listener's instance lock where the rest of the process can reach it by the
// socket path, so that a closing process can give the lock up (release_instance_lock) while the
// listener still serves. The lock is closed when the holder goes, unless it was released first.
class HeldInstanceLock {
public:
    HeldInstanceLock(std::string socket_path, UniqueFd lock);
    ~HeldInstanceLock();
    HeldInstanceLock(const HeldInstanceLock&) = delete;
    HeldInstanceLock& operator=(const HeldInstanceLock&) = delete;

private:
    std::string socket_path_;
    std::uint64_t id_ = 0;  // 0: nothing was held
};

// Closes the instance lock held for `socket_path`, so another instance can take it at once. The
// pid file itself is neither removed nor written. Nothing happens when no lock is held there.
void release_instance_lock(const std::string& socket_path);

}  // namespace tarnwick::ipc::fs
