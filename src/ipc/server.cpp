// Listener creation and the accept loop of the IPC server.
#include "ipc/server.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/paths.hpp"
#include "ipc/auth/peer_auth.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "ipc/fs/os_error.hpp"
#include "ipc/fs/probe.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "standin/descriptors.hpp"
#include "standin/process_list.hpp"

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;
namespace target = qel::log::target;

std::string socket_path_for(std::string_view postfix) { return qel::config::ipc_path(postfix); }
std::string current_app_name() { return qel::config::app_name(); }

// Both the recorded process and this one carry the same name: the recorded id is probably an
// earlier instance of this program rather than an unrelated process that reused the id.
bool recorded_pid_looks_like_us(std::uint32_t recorded) {
    const standin::ProcessList list = standin::ProcessList::load();
    const standin::ProcessInfo* other = list.find(static_cast<std::int32_t>(recorded));
    const standin::ProcessInfo* self = list.find(static_cast<std::int32_t>(::getpid()));
    return other != nullptr && self != nullptr && other->name == self->name;
}

// Binds and listens on `path`; returns the listening descriptor or the error text.
qel::Result<int> bind_listener(const std::string& path) {
    sockaddr_un addr{};
    if (path.find('\0') != std::string::npos) {
        return qel::Error("socket path contains a NUL byte");
    }
    if (path.size() >= sizeof(addr.sun_path) || path.size() > kMaxSocketPathBytes) {
        return qel::Error(fmt::format("socket path is {} bytes long, at most {} fit", path.size(), kMaxSocketPathBytes));
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fs::UniqueFd fd(standin::open_socket(AF_UNIX, SOCK_STREAM, 0, /*nonblocking=*/true));
    if (!fd.valid()) return qel::Error(fs::os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return qel::Error(fs::os_error_text(errno));
    }
    if (::listen(fd.get(), kListenBacklog) != 0) return qel::Error(fs::os_error_text(errno));
    return fd.release();
}

// An accepted descriptor, or the system error number of a failed accept (`fd` is -1).
struct Accepted {
    int fd = -1;
    int error = 0;
};

// Accepts the next connection with close-on-exec set from the start, so no program this
// service starts can inherit it, not even one started by another thread at the same moment.
// Tries first and waits for readiness only when nothing is pending, as a failed accept does not
// re-arm the readiness notification.
asio::awaitable<Accepted> accept_cloexec(Acceptor& acceptor) {
    for (;;) {
        const int fd = standin::accept_connection(acceptor.native_handle(), /*nonblocking=*/true);
        if (fd >= 0) co_return Accepted{fd, 0};
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) co_return Accepted{-1, error};
        auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Accepted{-1, ec.value()};
    }
}

void log_start_failure(std::string_view postfix, const std::string& path, std::string_view error) {
    TW_ERROR(target::ipc, "Failed to start ipc{} server at path {}: {}", postfix, path, error);
}

// A connection task ends by itself; an exception that escapes one is a fault worth a record.
void log_task_exception(std::string_view postfix, const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        TW_ERROR(target::ipc, "ipc{} connection task ended by an exception: {}", postfix, e.what());
    } catch (...) {
        TW_ERROR(target::ipc, "ipc{} connection task ended by an exception of unknown type", postfix);
    }
}

}  // namespace

bool is_protected_postfix(std::string_view postfix) { return qel::config::is_protected_postfix(postfix); }

asio::awaitable<qel::Result<IpcListener>> create_ipc_listener(std::string postfix) {
    const bool protected_postfix = is_protected_postfix(postfix);
    const std::string socket_path = socket_path_for(postfix);
    const auto dir = fs::parent_of(socket_path);
    if (!dir) co_return qel::Error("invalid ipc path: " + socket_path);

    auto secured = fs::secure_ipc_parent_dir(postfix, *dir, protected_postfix);
    if (!secured.ok()) co_return std::move(secured).error();
    const bool parent_repaired = *secured;

    const std::string pid_path = socket_path + ".pid";
    bool held = false;
    if (const auto recorded = fs::read_ipc_pid_file(pid_path); recorded && recorded_pid_looks_like_us(*recorded)) {
        held = co_await fs::probe_ipc_socket_at(postfix, socket_path);
    }
    if (!held) held = co_await fs::probe_ipc_socket_at(postfix, socket_path);

    // The instance lock is taken before any old entry is removed, so of two instances only one
    // can clear the way and bind: an instance that does not count the serving one as live (it
    // may be refused by it) still finds the pid file locked and stops. In a directory this run
    // had to repair, whatever stands at the pid path may have been planted and is replaced by a
    // fresh file; the scrub then leaves that locked file in place.
    fs::UniqueFd instance_lock;
    if (!held) {
        fs::PidFileLock lock = fs::lock_ipc_pid_file(pid_path, parent_repaired);
        switch (lock.state) {
            case fs::PidFileLock::State::Held:
                instance_lock = std::move(lock.fd);
                break;
            case fs::PidFileLock::State::Busy:
                log_start_failure(postfix, socket_path, lock.error);
                co_return qel::Error(lock.error);
            case fs::PidFileLock::State::Failed:
                TW_WARN(target::ipc_fs, "Failed to lock pid file for postfix '{}', path='{}', err={}", postfix,
                        pid_path, lock.error);
                break;
        }
        if (auto r = fs::remove_stale_ipc_socket(postfix, socket_path); !r) {
            TW_DEBUG(target::ipc_fs, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                     postfix, r.error().text);
        }
        if (parent_repaired) {
            if (auto r = fs::scrub_ipc_parent_dir(postfix, socket_path, instance_lock.get()); !r) {
                co_return r.error();
            }
        }
    }

    auto bound = bind_listener(socket_path);
    if (!bound.ok()) {
        log_start_failure(postfix, socket_path, bound.error().text);
        co_return std::move(bound).error();
    }
    const auto executor = co_await asio::this_coro::executor;
    Acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), *bound, ec);
    if (ec) {
        ::close(*bound);
        log_start_failure(postfix, socket_path, ec.message());
        co_return qel::Error(ec.message());
    }

    if (postfix == qel::config::service_postfix) {
        TW_INFO(target::ipc, "Started protected ipc service server: postfix={}", postfix);
    } else {
        TW_INFO(target::ipc, "Started ipc{} server at path: {}", postfix, socket_path);
    }

    const mode_t socket_mode = protected_postfix ? fs::kProtectedSocketMode : fs::kPrivateSocketMode;
    int rc;
    do {
        rc = ::chmod(socket_path.c_str(), socket_mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const std::string error = fs::os_error_text(errno);
        TW_ERROR(target::ipc, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, socket_path, error);
        ::unlink(socket_path.c_str());
        co_return qel::Error(error);
    }

    const std::string pid_file = socket_path_for(postfix) + ".pid";
    if (auto r = fs::write_ipc_pid_file(pid_file); !r) {
        TW_WARN(target::ipc_fs, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_file,
                r.error().text);
    }
    co_return IpcListener{std::move(acceptor), socket_path, std::move(instance_lock)};
}

asio::awaitable<qel::Error> serve_ipc(std::string postfix, ConnectionTask task,
                                      std::chrono::milliseconds send_stall_limit) {
    auto created = co_await create_ipc_listener(postfix);
    if (!created.ok()) co_return std::move(created).error();
    IpcListener listener = std::move(*created);
    // Held for as long as this loop serves, unless a closing process gives it up earlier.
    const fs::HeldInstanceLock instance_lock(listener.path, std::move(listener.instance_lock));
    const bool protected_postfix = is_protected_postfix(postfix);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);

    for (;;) {
        auto accepted = co_await accept_cloexec(listener.acceptor);
        if (accepted.fd < 0) {
            TW_ERROR(target::ipc, "Couldn't get client: {}", fs::os_error_diagnostic(accepted.error));
            pause.expires_after(kAcceptErrorPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::local::stream_protocol::socket socket(executor);
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), accepted.fd, ec);
        if (ec) {
            ::close(accepted.fd);
            TW_ERROR(target::ipc, "Couldn't get client: {}", fs::os_error_diagnostic(ec.value()));
            continue;
        }
        IpcConnection conn(std::move(socket));
        conn.set_send_stall_limit(send_stall_limit);
        std::string postfix_copy = postfix;
        if (protected_postfix &&
            !auth::authorize_ipc_peer(postfix_copy, conn.native_handle(), current_app_name())) {
            continue;  // dropping the connection closes it unanswered
        }
        asio::awaitable<void> served = task(std::move(conn), std::move(postfix_copy));
        asio::co_spawn(executor, std::move(served), [postfix](const std::exception_ptr& thrown) {
            if (thrown) log_task_exception(postfix, thrown);
        });
    }
}

}  // namespace tarnwick::ipc
