// IPC connection: framed reading state machine, sends with carried-over bytes, and the
// client-side connect raced against a deadline.
#include "ipc/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/paths.hpp"
#include "ipc/console_user_target.hpp"
#include "ipc/fs/os_error.hpp"
#include "lib/async.hpp"
#include "standin/descriptors.hpp"
#include "standin/socket_queue.hpp"

namespace tarnwick::ipc {

namespace asio = boost::asio;
using qel::async::kAwait;
using qel::async::deadline_after;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

thread_local bool t_console_user_target = false;

using fs::os_error_text;

qel::Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return qel::Error(os_error_text(ec.value()));
    }
    return qel::Error(ec.message());
}

// True when `fd` is ready for `events` right now, without waiting.
bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// What `fd` holds of the bytes written to it that its peer has not read; none when unknown.
std::optional<std::size_t> unread_bytes(int fd) {
    std::size_t held = 0;
    if (standin::unsent_bytes(fd, &held) != 0) return std::nullopt;
    return held;
}

enum class WaitEnd { Ready, TimerFired, Failed };

// Waits until the socket is ready for `what`, or until `timer` (when given) fires.
asio::awaitable<std::pair<WaitEnd, boost::system::error_code>> wait_ready(UnixSocket& socket,
                                                                         UnixSocket::wait_type what,
                                                                         asio::steady_timer* timer) {
    if (timer == nullptr) {
        auto [ec] = co_await socket.async_wait(what, kAwait);
        co_return std::pair{ec ? WaitEnd::Failed : WaitEnd::Ready, ec};
    }
    auto result = co_await (socket.async_wait(what, kAwait) || timer->async_wait(kAwait));
    if (result.index() == 0) {
        auto [ec] = std::get<0>(result);
        co_return std::pair{ec ? WaitEnd::Failed : WaitEnd::Ready, ec};
    }
    co_return std::pair{WaitEnd::TimerFired, boost::system::error_code{}};
}

}  // namespace

IpcConnection::IpcConnection(UnixSocket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

qel::Error IpcConnection::send_failure(qel::Error error) {
    send_failed_ = true;
    return error;
}

asio::awaitable<qel::Result<void>> IpcConnection::flush() {
    // Without a stall limit the wait has no timer; with one, the timer is set afresh before each
    // wait to the limit counted from the last progress: the last byte the socket took, or the
    // last time the limit came round and found that the peer had read a piece meanwhile.
    std::optional<asio::steady_timer> stall_timer;
    Deadline last_progress = Clock::now();
    // What the socket held unread when the clock last started; none until a wait needs it.
    std::optional<std::size_t> held_at_progress;
    while (!write_buffer_.empty()) {
        // Small pieces under a stall limit, so that the peer's reading shows in the socket's count.
        const std::size_t piece =
            send_stall_limit_ ? std::min(write_buffer_.size(), kIpcStallPieceBytes) : write_buffer_.size();
        boost::system::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(write_buffer_.data(), piece), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (send_stall_limit_) {
                if (!stall_timer) stall_timer.emplace(socket_.get_executor());
                if (!held_at_progress) held_at_progress = unread_bytes(native_handle());
                stall_timer->expires_at(last_progress + *send_stall_limit_);
            }
            auto [end, wait_ec] =
                co_await wait_ready(socket_, UnixSocket::wait_write, stall_timer ? &*stall_timer : nullptr);
            if (end == WaitEnd::Failed) {
                // A wait cancelled from outside abandons the send; the connection stays usable.
                if (wait_ec == asio::error::operation_aborted) co_return error_from(wait_ec);
                co_return send_failure(error_from(wait_ec));
            }
            if (end == WaitEnd::TimerFired) {
                const std::optional<std::size_t> held = unread_bytes(native_handle());
                if (held && held_at_progress && *held < *held_at_progress) {
                    last_progress = Clock::now();
                    held_at_progress = held;
                    continue;
                }
                // Nothing more can reach this peer: the stream is ended both ways, and what
                // waited for it is released now rather than when the connection goes.
                boost::system::error_code ignored;
                socket_.shutdown(UnixSocket::shutdown_both, ignored);
                write_buffer_ = qel::bytes_codec::ByteBuffer{kIpcBufferCapacity};
                co_return send_failure(qel::Error(std::string(kDeadlineElapsed)));
            }
            continue;
        }
        if (ec == asio::error::interrupted) continue;
        if (ec) co_return send_failure(error_from(ec));
        if (n == 0) co_return send_failure(qel::Error(std::string(kWriteZero)));
        write_buffer_.consume(n);
        last_progress = Clock::now();
        held_at_progress.reset();
    }
    co_return qel::ok();
}

asio::awaitable<qel::Result<void>> IpcConnection::send_frame(std::span<const std::uint8_t> body) {
    co_return co_await send_frame_from(body, nullptr);
}

asio::awaitable<qel::Result<void>> IpcConnection::send_frame_from(std::span<const std::uint8_t> body,
                                                                  std::string* owner) {
    if (write_buffer_.size() >= back_pressure_boundary_) {
        auto flushed = co_await flush();
        if (!flushed) co_return flushed;
    }
    auto encoded = codec_.encode(body, write_buffer_);
    // Swapped out, not cleared: clearing would keep the storage.
    if (owner != nullptr) std::string().swap(*owner);
    if (!encoded) co_return encoded;
    co_return co_await flush();
}

asio::awaitable<qel::Result<FrameBody>> IpcConnection::next_frame() {
    co_return co_await read_frame(std::nullopt);
}

asio::awaitable<qel::Result<FrameBody>> IpcConnection::next_frame_timeout(std::uint64_t timeout_ms) {
    co_return co_await read_frame(deadline_after(timeout_ms));
}

asio::awaitable<qel::Result<FrameBody>> IpcConnection::read_frame(const std::optional<Deadline>& deadline) {
    // The peer can no longer be answered: what it had queued is not worth reading.
    if (send_failed_) co_return qel::Error(std::string(kResetByPeer));
    std::optional<asio::steady_timer> timer;
    for (;;) {
        if (errored_) {
            errored_ = false;
            readable_ = false;
            co_return qel::Error(std::string(kResetByPeer));
        }
        if (readable_) {
            auto decoded = codec_.decode(read_buffer_);
            if (!decoded) {
                errored_ = true;
                co_return std::move(decoded).error();
            }
            if (decoded->has_value()) co_return std::move(**decoded);
            if (end_of_stream_) {
                // A header already taken by the codec counts as bytes of an unfinished frame:
                // the peer closed inside a frame even when no body byte arrived.
                if (read_buffer_.empty() && !codec_.pending_body_length.has_value()) {
                    readable_ = false;
                    co_return qel::Error(std::string(kResetByPeer));
                }
                errored_ = true;
                co_return qel::Error(std::string(kBytesRemaining));
            }
            readable_ = false;
        }

        // Read more bytes into the free space of the read buffer, growing it when full.
        if (read_buffer_.spare_capacity() == 0) {
            read_buffer_.reserve(std::max(kIpcBufferCapacity, read_buffer_.size()));
        }
        const auto spare = read_buffer_.spare();
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(spare.data(), spare.size()), ec);
        if (!ec) read_buffer_.commit(n);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
            if (ec != asio::error::interrupted) {
                if (deadline && Clock::now() >= *deadline) co_return qel::Error(std::string(kDeadlineElapsed));
                if (deadline && !timer) {
                    timer.emplace(socket_.get_executor());
                    timer->expires_at(*deadline);
                }
                auto [end, wait_ec] = co_await wait_ready(socket_, UnixSocket::wait_read, timer ? &*timer : nullptr);
                if (end == WaitEnd::Failed) {
                    // A wait cancelled from outside abandons the read; the connection stays usable.
                    if (wait_ec != asio::error::operation_aborted) errored_ = true;
                    co_return error_from(wait_ec);
                }
            }
            continue;
        }
        if (ec == asio::error::eof) {
            ec.clear();
        }
        if (ec) {
            errored_ = true;
            co_return error_from(ec);
        }
        if (n == 0 && end_of_stream_) co_return qel::Error(std::string(kResetByPeer));
        end_of_stream_ = (n == 0);
        readable_ = true;
    }
}

qel::Result<StartedConnect> start_unix_connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = standin::open_socket(AF_UNIX, SOCK_STREAM, 0, /*nonblocking=*/true);
    if (fd < 0) return qel::Error(os_error_text(errno));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return StartedConnect{fd, false};
    if (errno == EINPROGRESS) return StartedConnect{fd, true};
    const int err = errno;
    ::close(fd);
    return qel::Error(os_error_text(err));
}

asio::awaitable<qel::Result<IpcConnection>> connect_ipc_endpoint(std::string path, std::uint64_t timeout_ms) {
    co_return co_await connect_ipc_endpoint(std::move(path), timeout_ms, &start_unix_connect);
}

asio::awaitable<qel::Result<IpcConnection>> connect_ipc_endpoint(std::string path, std::uint64_t timeout_ms,
                                                                 Connector connector) {
    const auto deadline = deadline_after(timeout_ms);
    if (path.size() > kMaxSocketPathBytes) {
        co_return qel::Error(fmt::format("socket path of {} bytes is too long (at most {})", path.size(),
                                         kMaxSocketPathBytes));
    }
    if (path.find('\0') != std::string::npos) co_return qel::Error("socket path contains a NUL byte");
    if (path.empty()) co_return qel::Error("socket path is empty");

    auto started = connector(path);
    if (!started) co_return std::move(started).error();

    auto executor = co_await asio::this_coro::executor;
    UnixSocket socket(executor);
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), started->fd, ec);
    if (ec) {
        ::close(started->fd);
        co_return error_from(ec);
    }

    std::optional<asio::steady_timer> timer;
    for (;;) {
        // The attempt is looked at before the deadline, so a ready connection always wins.
        if (ready_now(socket.native_handle(), POLLOUT)) {
            int pending = 0;
            socklen_t len = sizeof(pending);
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
                co_return qel::Error(os_error_text(errno));
            }
            if (pending != 0) co_return qel::Error(os_error_text(pending));
            co_return IpcConnection(std::move(socket));
        }
        if (Clock::now() >= deadline) co_return qel::Error(std::string(kDeadlineElapsed));
        if (!timer) {
            timer.emplace(executor);
            timer->expires_at(deadline);
        }
        auto [end, wait_ec] = co_await wait_ready(socket, UnixSocket::wait_write, &*timer);
        if (end == WaitEnd::Failed) co_return error_from(wait_ec);
    }
}

qel::Result<IpcTarget> ipc_connect_target(std::string_view postfix) {
    if (t_console_user_target && postfix.empty() && ::geteuid() == 0) {
        auto uid = console_user_uid();
        if (!uid) return std::move(uid).error();
        return IpcTarget{console_user_ipc_path(*uid), *uid};
    }
    return IpcTarget{qel::config::ipc_path(postfix), std::nullopt};
}

asio::awaitable<qel::Result<IpcConnection>> connect_ipc(std::string postfix, std::uint64_t timeout_ms) {
    auto target = ipc_connect_target(postfix);
    if (!target) co_return std::move(target).error();
    co_return co_await connect_ipc_endpoint(std::move(target->path), timeout_ms);
}

void set_console_user_ipc_target(bool on) { t_console_user_target = on; }
bool console_user_ipc_target() { return t_console_user_target; }

}  // namespace tarnwick::ipc
