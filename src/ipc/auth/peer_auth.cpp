// Peer authorisation on protected IPC channels and the rate-limited rejection records.
#include "ipc/auth/peer_auth.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "standin/console_owner.hpp"
#include "ipc/auth/peer_text.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/utf8_text.hpp"
#include "standin/peer_credentials.hpp"

namespace tarnwick::ipc::auth {

namespace {

namespace fsys = std::filesystem;

// Admits or refuses the process at the other end of a local socket in two steps: its user id
// first, then the path of its executable. authorize_ipc_peer takes the peer's ids from the
// descriptor and calls check_executable only once the user id has passed; an empty error text from
// there means admission. User-id refusals pass through one mutex-guarded limiter that the whole
// process shares, while every executable refusal is logged.
constexpr std::string_view kSiblingGenericName = "service";

// `ok` tells which text counts: `path` when it is true, `error` when it is false.
struct Canonical {
    bool ok = false;
    std::string path;
    std::string error;
};

Canonical canonicalize(const std::string& path) {
    Canonical out;
    // With a null buffer realpath allocates the result itself, so it must be freed once copied. It
    // also fails for a path that no longer exists, so a peer whose executable was removed is
    // refused.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        out.error = fmt::format("{} (os error {})", std::strerror(errno), errno);
        return out;
    }
    out.path = resolved;
    std::free(resolved);
    out.ok = true;
    return out;
}

// False for "/", whose parent_path is "/" itself and would otherwise pass for a containing
// directory.
bool has_parent(const fsys::path& p) { return p.has_relative_path(); }

bool is_normal_file_name(const fsys::path& p) {
    const fsys::path name = p.filename();
    return !name.empty() && name != "." && name != "..";
}

// Either name may be the generic one, so the application and its "service" sibling accept each
// other in both directions.
bool sibling_name_matches(std::string_view name, std::string_view app_name) {
    return equal_ignore_ascii_case(name, app_name) || equal_ignore_ascii_case(name, kSiblingGenericName);
}

// Empty when the executable rule admits the peer, else the rejection's error text.
std::string check_executable(std::string_view postfix, std::optional<std::int32_t> peer_pid,
                             std::string_view app_name) {
    if (!peer_pid) return fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix);

    std::vector<char> buffer(kPeerPathBufferSize, '\0');
    const int n = standin::proc_pidpath(*peer_pid, buffer.data(), kPeerPathBufferSize);
    if (n <= 0) return fmt::format("Failed to query peer process path from pid {}", *peer_pid);
    // The reported length is capped at the buffer size, so the view below cannot run past the
    // buffer.
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), kPeerPathBufferSize);
    const std::string peer_raw = qel::utf8::to_lossy(std::string_view(buffer.data(), len));

    const Canonical peer = canonicalize(peer_raw);
    if (!peer.ok) {
        return fmt::format("Failed to canonicalize peer executable path '{}': {}", escape_control_chars(peer_raw),
                           peer.error);
    }
    std::string own_raw;
    if (std::error_code ec = standin::current_executable_path(own_raw)) {
        return fmt::format("Failed to resolve current executable path: {}", ec.message());
    }
    const Canonical own = canonicalize(own_raw);
    if (!own.ok) {
        return fmt::format("Failed to canonicalize current executable path '{}': {}", escape_control_chars(own_raw),
                           own.error);
    }

    // Both sides are resolved by now, so a symbolic link on either one does not cause a mismatch.
    const fsys::path peer_path(peer.path), own_path(own.path);
    if (peer_path == own_path) return {};

    // Siblings count only on the service postfix and only within one directory. With app_name
    // "Foo", a peer /opt/foo/service is admitted by /opt/foo/foo, but /tmp/service is not.
    if (postfix == qel::config::service_postfix && has_parent(peer_path) && has_parent(own_path) &&
        peer_path.parent_path() == own_path.parent_path() && is_normal_file_name(peer_path) &&
        is_normal_file_name(own_path)) {
        const std::string peer_name = qel::utf8::to_lossy(peer_path.filename().string());
        const std::string own_name = qel::utf8::to_lossy(own_path.filename().string());
        if (sibling_name_matches(peer_name, app_name) && sibling_name_matches(own_name, app_name)) return {};
    }

    return fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                       postfix, *peer_pid, escape_control_chars(peer.path), escape_control_chars(own.path));
}

}  // namespace

// With rejections at 0, 1, 3 and 6 seconds, the first returns 0, the next two return none, and the
// last returns 2 and starts a new interval.
std::optional<std::uint64_t> AuthWarnLimiter::on_rejection(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Callers read the clock before taking the lock, so `now` may lie before the last record; such
    // a rejection counts as suppressed.
    if (!last_logged_ || (now >= *last_logged_ && now - *last_logged_ >= kUidRejectionLogInterval)) {
        last_logged_ = now;
        return std::exchange(suppressed_, 0);
    }
    ++suppressed_;
    return std::nullopt;
}

void AuthWarnLimiter::reset_for_testing() {
    std::lock_guard lock(mutex_);
    suppressed_ = 0;
    last_logged_.reset();
}

AuthWarnLimiter& auth_warn_limiter() {
    static AuthWarnLimiter limiter;
    return limiter;
}

std::string optional_text(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

void report_uid_rejection(AuthWarnLimiter& limiter, std::chrono::steady_clock::time_point now,
                          std::string_view postfix, std::optional<std::uint32_t> peer_uid,
                          std::optional<std::uint32_t> active_uid) {
    const auto decision = limiter.on_rejection(now);
    if (!decision) return;
    const auto widen = [](std::optional<std::uint32_t> v) -> std::optional<std::uint64_t> {
        return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
    };
    if (*decision == 0) {
        TW_WARN(qel::log::target::ipc_auth,
                "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
                "active_uid={}",
                postfix, optional_text(widen(peer_uid)), optional_text(widen(active_uid)));
    } else {
        // The count covers all rejections that went through this limiter, whatever their postfix
        // or user, not just repeats of the one printed.
        TW_WARN(qel::log::target::ipc_auth,
                "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
                "active_uid={} (suppressed {} similar events)",
                postfix, optional_text(widen(peer_uid)), optional_text(widen(active_uid)), *decision);
    }
}

bool authorize_ipc_peer(std::string_view postfix, int fd, std::string_view app_name) {
    std::optional<std::int32_t> peer_pid;
    // A missing pid does not refuse the peer yet; check_executable does so after the user id has
    // been judged.
    if (std::int32_t pid = 0; standin::local_peer_pid(fd, &pid) == 0 && pid > 0) peer_pid = pid;

    std::optional<std::uint32_t> peer_uid;
    if (std::uint32_t uid = 0, gid = 0; standin::get_peer_eid(fd, &uid, &gid) == 0) peer_uid = uid;

    const std::optional<std::uint32_t> active_uid = standin::console_owner_uid();

    // Root is always expected as itself; anyone else must match the console owner. With owner 501,
    // peers 0 and 501 pass and 502 fails. Without an owner the expected id is 0, so only root
    // passes.
    const std::uint32_t expected = (peer_uid && *peer_uid == 0) ? 0 : active_uid.value_or(0);
    if (!peer_uid || *peer_uid != expected) {
        report_uid_rejection(auth_warn_limiter(), std::chrono::steady_clock::now(), postfix, peer_uid, active_uid);
        return false;
    }

    const std::string error = check_executable(postfix, peer_pid, app_name);
    if (error.empty()) return true;
    // The cast cannot wrap a negative number, since a pid is kept only when it is above zero.
    const auto pid_wide = peer_pid ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*peer_pid)) : std::nullopt;
    TW_WARN(qel::log::target::ipc_auth,
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix={}, peer_pid={}, err={}",
            postfix, optional_text(pid_wide), error);
    return false;
}

}  // namespace tarnwick::ipc::auth
