// Socket directory hardening, stale-entry removal, pid file and instance lock.
#include "ipc/fs/ipc_fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ipc/fs/os_error.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "standin/file_rename.hpp"

namespace tarnwick::ipc::fs {

namespace {

// Prepares the directory, socket entry and pid file of an IPC listener and uses a lock on the pid
// file to keep a second instance out. Objects are opened without following a final symlink and
// then checked and changed through the descriptor, so a path swapped in between can't redirect the
// work. The locked descriptor is passed to the scrub, which spares that pid file, and is then kept
// by HeldInstanceLock in a process-wide map by socket path. It has to stay open as long as the
// instance serves, since closing it gives up the lock.
constexpr int kDirOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting for a writer if a FIFO sits at the path; the file type
// check after the open then turns it away.
constexpr int kPidReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// There is no O_TRUNC here on purpose of order: the content may be cut only after the type and
// owner of the opened file have been checked.
constexpr int kPidWriteFlags = O_WRONLY | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
// The instance lock opens an existing pid file as it is; creation is a separate, exclusive step.
constexpr int kPidLockFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Reads errno at the moment of the call, so it must come before another call that could overwrite
// it.
std::string errno_text() { return os_error_text(errno); }

// Call it only when has_nul is true. Positions count from 0, so a nul after "ab" is reported at 2.
std::string nul_error(std::string_view text) {
    return fmt::format("nul byte found in provided data at position: {}", text.find('\0'));
}

// System calls stop at the first nul, so a name with one inside would act on a shorter name than
// the one checked and logged.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Text of nothing but whitespace gives an empty view, which parse_u64 then refuses.
std::string_view trim_ascii(std::string_view text) {
    const char* ws = " \t\n\r\f\v";
    std::size_t begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(ws);
    return text.substr(begin, end - begin + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // One leading plus is accepted, so "+42" is 42, while "+", "-5" and "12a" give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as the product would wrap silently. At
        // 1844674407370955161 a further digit 5 still fits and gives exactly UINT64_MAX; for digit
        // 6 the limit is one lower and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Everything after the hardening goes by path (there is no bind relative to a directory
// descriptor), so the path must name the directory that was just hardened, and nobody but root
// and this user may be able to move it away: its parent must be root's (or ours) and either
// sticky or writable by its owner alone. The former owner of a directory that was re-owned to
// root could otherwise swap it for one of their own between the open and the change of owner.
qel::Result<void> check_dir_stays_put(std::string_view postfix, const std::string& dir, int dirfd) {
    // A rename that passed its permission check while the directory was still the other
    // user's may complete only now. Renaming the path onto itself without replacing waits for
    // every rename under way in the parent (it takes the same lock) and changes nothing; only
    // then is the answer of the path final.
    (void)standin::rename_no_replace(dir, dir);
    struct stat held {};
    struct stat at_path {};
    if (::fstat(dirfd, &held) != 0) {
        return qel::Error(
            fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, errno_text()));
    }
    // lstat doesn't follow a symlink, so a link put at the path fails the directory test even if
    // it leads to the right place. Device and inode must both match, as inode numbers are unique
    // only within one file system.
    if (::lstat(dir.c_str(), &at_path) != 0 || !S_ISDIR(at_path.st_mode) || at_path.st_dev != held.st_dev ||
        at_path.st_ino != held.st_ino) {
        return qel::Error(fmt::format(
            "ipc parent dir was replaced while it was secured: postfix={}, parent={}", postfix, dir));
    }
    const auto grandparent = parent_of(dir);
    struct stat above {};
    // A relative path of a single name has an empty parent, which stands for the current directory
    // and is asked for as ".".
    if (!grandparent || ::lstat(grandparent->empty() ? "." : grandparent->c_str(), &above) != 0 ||
        !S_ISDIR(above.st_mode)) {
        return qel::Error(fmt::format("failed to stat the directory above the ipc parent dir: postfix={}, parent={}",
                                      postfix, dir));
    }
    const bool owner_trusted = above.st_uid == 0 || above.st_uid == ::geteuid();
    // A mode of 1777 passes through its sticky bit and 0755 because only the owner may write; 0775
    // fails, since group members could rename the entry.
    const bool others_cannot_move = (above.st_mode & S_ISVTX) != 0 || (above.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!owner_trusted || !others_cannot_move) {
        return qel::Error(fmt::format(
            "unsafe directory above the ipc parent dir (must be root's and sticky): postfix={}, parent={}, "
            "owner uid {}, mode {:o}",
            postfix, dir, above.st_uid, above.st_mode & 07777));
    }
    return qel::ok();
}

}  // namespace

// Works on the text alone and doesn't touch the disk: "/tmp/x/ipc" gives "/tmp/x", "ipc" gives an
// empty string, and an empty path or the root gives nullopt.
std::optional<std::string> parent_of(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::filesystem::path p(path);
    if (p == p.root_path()) return std::nullopt;
    std::string parent = p.parent_path().string();
    return parent;
}

// Returns a raw descriptor the caller must own, or -1 with errno set. Only a symlink in the last
// component is refused; links earlier in the path are still followed.
int open_dir_nofollow(const std::string& dir) { return ::open(dir.c_str(), kDirOpenFlags); }

qel::Result<void> remove_dir_entry_at(int dirfd, std::string_view parent, std::string_view name) {
    // A slash would let the name lead out of the directory that dirfd stands for.
    if (name.find('/') != std::string_view::npos) {
        return qel::Error(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                                      parent, name));
    }
    if (has_nul(name)) {
        return qel::Error(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent,
                                      name, nul_error(name)));
    }
    const std::string entry(name);
    struct stat st {};
    // Looks at the entry itself, so a symlink is removed as a link and its target is left alone.
    // An entry that isn't there already counts as removed.
    if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return qel::ok();
        return qel::Error(fmt::format(
            "failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", parent, name,
            errno_text()));
    }
    // unlinkat removes a directory only with AT_REMOVEDIR, and then only an empty one; a directory
    // with content is reported as an error and not cleared recursively.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    // ENOENT here means that another process removed the entry after the stat, which is the result
    // wanted.
    if (::unlinkat(dirfd, entry.c_str(), flags) != 0 && errno != ENOENT) {
        return qel::Error(fmt::format(
            "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", parent,
            name, errno_text()));
    }
    return qel::ok();
}

// Opens or creates the directory, corrects owner and mode through the descriptor, and finally
// checks that the path still leads to it. The result is true if owner or mode was changed, which
// includes a new directory whose mode the umask had cut, and false if it was already right.
qel::Result<bool> secure_ipc_parent_dir(std::string_view postfix, const std::string& dir,
                                        bool protected_postfix) {
    const mode_t wanted_mode = protected_postfix ? kProtectedDirMode : kPrivateDirMode;
    bool repaired = false;

    UniqueFd fd(open_dir_nofollow(dir));
    if (!fd.valid()) {
        // Saved at once, because the calls that follow may overwrite errno.
        int open_error = errno;
        if (open_error == ENOENT) {
            // EEXIST means another process created the directory first; it is then opened and
            // checked like one that was there before.
            if (::mkdir(dir.c_str(), wanted_mode) != 0 && errno != EEXIST) {
                return qel::Error(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                                              postfix, dir, errno_text()));
            }
            fd = UniqueFd(open_dir_nofollow(dir));
            open_error = errno;
        }
        if (!fd.valid()) {
            return qel::Error(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                                          postfix, dir, os_error_text(open_error)));
        }
    }

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return qel::Error(
            fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, errno_text()));
    }
    if (!S_ISDIR(st.st_mode)) {
        return qel::Error(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, dir));
    }

    const uid_t euid = ::geteuid();
    uid_t owner = st.st_uid;
    mode_t mode = st.st_mode;
    // Only root takes over a directory, and only for a protected postfix. The group argument of -1
    // leaves the group as it is.
    if (euid == 0 && owner != 0 && protected_postfix) {
        const int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
        if (rc != 0) {
            // A warning is enough here: owner keeps its old value, so the owner check below
            // returns the error.
            TW_WARN(qel::log::target::ipc_fs,
                    "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", dir,
                    postfix, euid, rc, os_error_diagnostic(errno));
        } else {
            // Owner and mode are read back because a change of owner can clear mode bits. If this
            // stat fails, the old owner stays in place and the check below refuses the directory.
            struct stat again {};
            if (::fstat(fd.get(), &again) == 0) {
                owner = again.st_uid;
                mode = again.st_mode;
                repaired = true;
            }
        }
    }
    if (owner != euid) {
        return qel::Error(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix,
                                      euid, owner, dir));
    }
    // The mask drops the file type but keeps the sticky, setuid and setgid bits in the comparison.
    // mkdir is subject to the umask, where 077 turns a requested 0711 into 0700, while fchmod sets
    // the mode exactly.
    if ((mode & 07777) != wanted_mode) {
        if (::fchmod(fd.get(), wanted_mode) != 0) {
            return qel::Error(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                                          dir, errno_text()));
        }
        repaired = true;
    }
    // Has to come last, since it judges the path against the directory in its final state. On
    // failure the changes to owner and mode stay.
    if (auto held = check_dir_stays_put(postfix, dir, fd.get()); !held) return held.error();
    return repaired;
}

// Gives nullopt for a missing, unreadable, empty or malformed file alike, so a caller can't tell
// these cases apart.
std::optional<std::uint32_t> read_ipc_pid_file(const std::string& pid_path) {
    UniqueFd fd(::open(pid_path.c_str(), kPidReadFlags));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char buffer[kPidFileReadLimit];
    // A single read of at most the limit; read adds no terminating nul, so the view below takes
    // its length from n.
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    // Non-ASCII bytes can never be part of a number, so they need no replacement here.
    const auto value = parse_u64(trim_ascii(std::string_view(buffer, static_cast<std::size_t>(n))));
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*value & 0xFFFFFFFFu);
}

// Unlike the scrub below, it treats a missing directory as success, since there can be no stale
// socket in it.
qel::Result<void> remove_stale_ipc_socket(std::string_view postfix, const std::string& socket_path) {
    const auto dir = parent_of(socket_path);
    if (!dir) return qel::Error("invalid ipc path: " + socket_path);
    UniqueFd fd(open_dir_nofollow(*dir));
    if (!fd.valid()) {
        if (errno == ENOENT) return qel::ok();
        return qel::Error(fmt::format(
            "failed to open ipc parent dir for stale socket cleanup (no-follow): postfix={}, parent={}, err={}",
            postfix, *dir, errno_text()));
    }
    // The entry's name is built from the postfix and not taken from socket_path, so the two must
    // belong together: "_service" removes "ipc_service".
    return remove_dir_entry_at(fd.get(), *dir, fmt::format("ipc{}", postfix));
}

// Removes only the socket entry and the pid file of this postfix and leaves other entries alone.
// Pass a negative locked_pid_fd when no lock is held.
qel::Result<void> scrub_ipc_parent_dir(std::string_view postfix, const std::string& socket_path,
                                       int locked_pid_fd) {
    const auto dir = parent_of(socket_path);
    if (!dir) return qel::Error("invalid ipc path: " + socket_path);
    UniqueFd fd(open_dir_nofollow(*dir));
    if (!fd.valid()) {
        return qel::Error(fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                                      postfix, *dir, errno_text()));
    }
    if (auto r = remove_dir_entry_at(fd.get(), *dir, fmt::format("ipc{}", postfix)); !r) return r;
    const std::string pid_entry = fmt::format("ipc{}.pid", postfix);
    if (locked_pid_fd >= 0) {
        struct stat locked {};
        struct stat entry {};
        // Removing the pid file while it is locked would leave the lock on a file without a name,
        // and another instance could create and lock a new one. If either stat fails, or the path
        // holds a different file, the entry is removed below.
        if (::fstat(locked_pid_fd, &locked) == 0 &&
            ::fstatat(fd.get(), pid_entry.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            entry.st_dev == locked.st_dev && entry.st_ino == locked.st_ino) {
            return qel::ok();  // this run's own locked pid file
        }
    }
    return remove_dir_entry_at(fd.get(), *dir, pid_entry);
}

// Writes into the existing file instead of replacing it, so a lock held on that file still matches
// the path afterwards. It takes no lock itself.
qel::Result<void> write_ipc_pid_file(const std::string& pid_path) {
    if (has_nul(pid_path)) {
        return qel::Error(fmt::format("invalid pid file path '{}': {}", pid_path, nul_error(pid_path)));
    }
    UniqueFd fd(::open(pid_path.c_str(), kPidWriteFlags, kPidFileMode));
    if (!fd.valid()) {
        return qel::Error(fmt::format("failed to open pid file with no-follow '{}': {}", pid_path, errno_text()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return qel::Error(fmt::format("failed to stat pid file '{}': {}", pid_path, errno_text()));
    }
    // Type and owner are checked before the first change, because O_CREAT also opens a file that
    // already exists, whoever put it there.
    if (!S_ISREG(st.st_mode)) {
        return qel::Error(fmt::format("pid file path is not a regular file: '{}'", pid_path));
    }
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid) {
        return qel::Error(
            fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid, pid_path));
    }
    // The mode given to open counts only for a new file and is cut by the umask, so it is set
    // again here.
    if (::fchmod(fd.get(), kPidFileMode) != 0) {
        return qel::Error(fmt::format("failed to chmod pid file '{}': {}", pid_path, errno_text()));
    }
    // Without this, a shorter pid would leave old digits behind: 123 written over 98765 would read
    // as 12365.
    if (::ftruncate(fd.get(), 0) != 0) {
        return qel::Error(fmt::format("failed to truncate pid file '{}': {}", pid_path, errno_text()));
    }
    const std::string content = std::to_string(::getpid());
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A return
    // of 0 is an error, as the loop would otherwise not end.
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) return qel::Error(fmt::format("failed to write pid file '{}': {}", pid_path, errno_text()));
        if (n == 0) return qel::Error(fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path));
        written += static_cast<std::size_t>(n);
    }
    return qel::ok();
}

// Opens or creates the pid file, locks it and confirms that the locked file is still the one at
// the path. Held comes with the locked descriptor and Busy means another holder has the lock;
// other failures only fill in error. With replace_any, entries that would otherwise be an error,
// such as a symlink, are removed and replaced too.
PidFileLock lock_ipc_pid_file(const std::string& pid_path, bool replace_any) {
    PidFileLock out;
    const auto dir = parent_of(pid_path);
    const std::string name = std::filesystem::path(pid_path).filename().string();
    if (!dir || name.empty()) {
        out.error = "invalid pid file path '" + pid_path + "'";
        return out;
    }
    // From here on the file is named relative to this one descriptor, so its steps stay in the
    // same directory even if the path is moved.
    UniqueFd dirfd(open_dir_nofollow(dir->empty() ? "." : *dir));
    if (!dirfd.valid()) {
        out.error = fmt::format("failed to open pid file directory (no-follow) '{}': {}", *dir, errno_text());
        return out;
    }
    const uid_t euid = ::geteuid();
    // Between the open and the lock another process may replace the entry; a lock on a file that
    // is no longer at the path excludes nobody, so the steps are repeated until the locked file
    // is the one at the path.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd fd(::openat(dirfd.get(), name.c_str(), kPidLockFlags));
        struct stat st {};
        if (fd.valid()) {
            if (::fstat(fd.get(), &st) != 0) {
                out.error = fmt::format("failed to stat pid file '{}': {}", pid_path, errno_text());
                return out;
            }
        }
        const bool usable = fd.valid() && S_ISREG(st.st_mode) && st.st_uid == euid && st.st_nlink == 1;
        if (!usable) {
            // Has a meaning only when the open failed, and is saved because the fstatat below may
            // change errno.
            const int open_error = errno;
            const bool missing = !fd.valid() && open_error == ENOENT;
            // Another owner's file, or a second name of some other file, never becomes ours to
            // write into: it goes, and a fresh one takes its place.
            bool foreign_file = fd.valid() && S_ISREG(st.st_mode);
            // The open can fail for lack of permission, yet the entry can still be looked at by
            // name, which tells whether it is another user's regular file.
            if (!fd.valid() && !missing && ::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                foreign_file = S_ISREG(st.st_mode) && st.st_uid != euid;  // not even ours to open
            }
            // A symlink, or a file of this user whose mode forbids writing, ends here unless
            // replace_any is set.
            if (!missing && !foreign_file && !replace_any) {
                out.error = fd.valid() ? fmt::format("pid file is not a regular file of this user: '{}'", pid_path)
                                       : fmt::format("failed to open pid file with no-follow '{}': {}", pid_path,
                                                     os_error_text(open_error));
                return out;
            }
            fd.reset();
            if (!missing) {
                if (auto r = remove_dir_entry_at(dirfd.get(), *dir, name); !r) {
                    out.error = r.error().text;
                    return out;
                }
            }
            // O_EXCL guarantees a newly made file. If another process creates one first, EEXIST
            // starts the next attempt, which looks at that file from the beginning.
            fd = UniqueFd(::openat(dirfd.get(), name.c_str(), kPidLockFlags | O_CREAT | O_EXCL, kPidFileMode));
            if (!fd.valid()) {
                if (errno == EEXIST) continue;
                out.error = fmt::format("failed to open pid file with no-follow '{}': {}", pid_path, errno_text());
                return out;
            }
            // st must describe the new file, as the comparison after the lock relies on its device
            // and inode.
            if (::fstat(fd.get(), &st) != 0) {
                out.error = fmt::format("failed to stat pid file '{}': {}", pid_path, errno_text());
                return out;
            }
        }
        // LOCK_NB makes a taken lock fail at once instead of waiting for the other instance to
        // end. The lock belongs to the open file description, so a second open within this same
        // process is refused as well.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                out.state = PidFileLock::State::Busy;
                out.error = fmt::format("pid file '{}' is locked by another instance", pid_path);
            } else {
                out.error = fmt::format("failed to lock pid file '{}': {}", pid_path, errno_text());
            }
            return out;
        }
        struct stat now {};
        if (::fstatat(dirfd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            out.state = PidFileLock::State::Held;
            out.fd = std::move(fd);
            return out;
        }
    }
    // Reached when each attempt either lost the race to create the file or found a different file
    // at the path after locking.
    out.error = fmt::format("pid file '{}' kept changing while it was locked", pid_path);
    return out;
}

namespace {

// The locks of this process's serving listeners, by socket path. Each holder has an id of its
// own, so a holder that goes never closes a lock a later holder of the same path put there.
struct HeldLocks {
    std::mutex mutex;
    // Raised before use, so the first id is 1 and 0 is left to mean a holder without a lock.
    std::uint64_t last_id = 0;
    std::map<std::string, std::pair<std::uint64_t, UniqueFd>, std::less<>> by_path;
};

HeldLocks& held_locks() {
    // Built on first use, with initialization the language makes thread-safe; the mutex inside
    // guards each later access.
    static HeldLocks locks;
    return locks;
}

}  // namespace

// Moves the descriptor into the map, which owns it from then on. An earlier entry for the same
// path is replaced and its descriptor dropped; an invalid lock registers nothing.
HeldInstanceLock::HeldInstanceLock(std::string socket_path, UniqueFd lock) : socket_path_(std::move(socket_path)) {
    if (!lock.valid()) return;
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    id_ = ++locks.last_id;
    locks.by_path.insert_or_assign(socket_path_, std::pair{id_, std::move(lock)});
}

HeldInstanceLock::~HeldInstanceLock() {
    if (id_ == 0) return;
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    const auto it = locks.by_path.find(socket_path_);
    // If holder 1 was replaced by holder 2 on the same path, the end of holder 1 finds id 2 here
    // and leaves the entry. An entry already released is simply not found.
    if (it != locks.by_path.end() && it->second.first == id_) locks.by_path.erase(it);
}

// Drops the lock of this path whichever holder put it there, before that holder is destroyed; a
// path without an entry changes nothing.
void release_instance_lock(const std::string& socket_path) {
    HeldLocks& locks = held_locks();
    std::lock_guard guard(locks.mutex);
    locks.by_path.erase(socket_path);
}

}  // namespace tarnwick::ipc::fs
