// Who may talk on a protected IPC channel: root or the console's owner, running this
// service's own executable or, on "_service", a sibling named like it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ipc::auth {

// User-id rejections are written at most once per this interval.
inline constexpr std::chrono::seconds kUidRejectionLogInterval{5};
// Size of the buffer the peer's executable path is read into.
inline constexpr std::uint32_t kPeerPathBufferSize = 4096;

// Process-wide limiter of user-id rejection records, shared by every server.
class AuthWarnLimiter {
public:
    // Decides for one rejection at `now`: the number of rejections suppressed since the last
    // written record when this one is to be written, or none when it is suppressed.
    std::optional<std::uint64_t> on_rejection(std::chrono::steady_clock::time_point now);
    // Test hook: forgets the last record and the suppressed count.
    void reset_for_testing();

private:
    std::mutex mutex_;
    std::uint64_t suppressed_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_logged_;
};

AuthWarnLimiter& auth_warn_limiter();

// "Some(N)" or "None", as the rejection records print optional numbers.
std::string optional_text(std::optional<std::uint64_t> value);

// Runs the user-id rejection through the limiter and writes its record when it is let through.
void report_uid_rejection(AuthWarnLimiter& limiter, std::chrono::steady_clock::time_point now,
                          std::string_view postfix, std::optional<std::uint32_t> peer_uid,
                          std::optional<std::uint32_t> active_uid);

// Checks the peer of the accepted stream `fd` on a protected postfix; writes the rejection
// records itself. `app_name` is the current application name. Blocking; reads nothing from
// the stream.
bool authorize_ipc_peer(std::string_view postfix, int fd, std::string_view app_name);

}  // namespace tarnwick::ipc::auth
