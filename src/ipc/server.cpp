// Listener creation and the accept loop of the IPC server.
#include "ipc/server.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return qel::Error(fs::os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return qel::Error(fs::os_error_text(errno));
    }
    if (::listen(fd.get(), kListenBacklog) != 0) return qel::Error(fs::os_error_text(errno));
    return fd.release();
}

void log_start_failure(std::string_view postfix, const std::string& path, std::string_view error) {
    TW_ERROR(target::ipc, "Failed to start ipc{} server at path {}: {}", postfix, path, error);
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

    // The instance lock is taken before any old entry is removed, so of two instances started
    // at the same moment only one can clear the way and bind. In a directory this run had to
    // repair, any old pid file may have been planted; it is removed first and the lock is taken
    // on a fresh file.
    fs::UniqueFd instance_lock;
    const auto take_lock = [&]() -> qel::Result<void> {
        fs::PidFileLock lock = fs::lock_ipc_pid_file(pid_path);
        switch (lock.state) {
            case fs::PidFileLock::State::Held:
                instance_lock = std::move(lock.fd);
                return qel::ok();
            case fs::PidFileLock::State::Busy:
                log_start_failure(postfix, socket_path, lock.error);
                return qel::Error(lock.error);
            case fs::PidFileLock::State::Failed:
                TW_WARN(target::ipc_fs, "Failed to lock pid file for postfix '{}', path='{}', err={}", postfix,
                        pid_path, lock.error);
                return qel::ok();
        }
        return qel::ok();
    };
    if (!held) {
        if (!parent_repaired) {
            if (auto r = take_lock(); !r) co_return r.error();
        }
        if (auto r = fs::remove_stale_ipc_socket(postfix, socket_path); !r) {
            TW_DEBUG(target::ipc_fs, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                     postfix, r.error().text);
        }
        if (parent_repaired) {
            if (auto r = fs::scrub_ipc_parent_dir(postfix, socket_path); !r) co_return r.error();
            if (auto r = take_lock(); !r) co_return r.error();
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

asio::awaitable<qel::Error> serve_ipc(std::string postfix, ConnectionTask task) {
    auto created = co_await create_ipc_listener(postfix);
    if (!created.ok()) co_return std::move(created).error();
    IpcListener listener = std::move(*created);
    const bool protected_postfix = is_protected_postfix(postfix);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);

    for (;;) {
        auto [ec, socket] = co_await listener.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            TW_ERROR(target::ipc, "Couldn't get client: {}", fs::os_error_diagnostic(ec.value()));
            pause.expires_after(kAcceptErrorPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Accepted descriptors must not leak into programs this service starts.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        IpcConnection conn(std::move(socket));
        std::string postfix_copy = postfix;
        if (protected_postfix &&
            !auth::authorize_ipc_peer(postfix_copy, conn.native_handle(), current_app_name())) {
            continue;  // dropping the connection closes it unanswered
        }
        asio::co_spawn(executor, task(std::move(conn), std::move(postfix_copy)), asio::detached);
    }
}

}  // namespace tarnwick::ipc
