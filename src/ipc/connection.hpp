// One end of a local IPC stream: framed reads and writes over a Unix-domain socket, and the
// client-side connect with a time limit. Includes Asio: only IPC code should include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bytes_codec/frame_codec.hpp"
#include "lib/async.hpp"
#include "lib/result.hpp"
#include "lib/utf8_text.hpp"

namespace tarnwick::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

struct Data;  // the IPC message, ipc/message/data.hpp

// Starting size of the read and write buffers.
inline constexpr std::size_t kIpcBufferCapacity = qel::bytes_codec::FrameReader::default_capacity;
// A send first flushes what earlier sends left behind once this many bytes are waiting.
inline constexpr std::uint64_t kIpcBackPressureBoundary = 8192;
// Longest socket path: the address holds at most 103 path bytes and a terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 103;
// A send on an accepted connection gives up once the peer has taken no byte for this long: a
// peer that never reads would otherwise keep its unread answers in memory as long as it stays.
inline constexpr std::chrono::milliseconds kIpcSendStallLimit{30000};
// With a stall limit, a send writes pieces of at most this size: the socket's count of unread
// bytes drops only once the peer has read a whole piece, and at this size a peer reading
// 1 KiB/s shows its progress every 4 s, well within the stall limit.
inline constexpr std::size_t kIpcStallPieceBytes = 4096;

// Error texts the connection produces itself (operating-system failures carry their own).
using qel::async::kDeadlineElapsed;
inline constexpr std::string_view kResetByPeer = "reset by the peer";
inline constexpr std::string_view kBytesRemaining = qel::bytes_codec::bytes_remaining_text;
inline constexpr std::string_view kWriteZero = "failed to write frame to transport";

// A frame body as the codec cuts it out of the read buffer.
using FrameBody = qel::bytes_codec::Bytes;

class IpcConnection {
public:
    // Wraps a connected or accepted stream; codec and buffers start empty.
    explicit IpcConnection(UnixSocket socket);
    IpcConnection(IpcConnection&&) noexcept = default;
    IpcConnection& operator=(IpcConnection&&) noexcept = default;
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;
    ~IpcConnection() = default;

    // Appends `body` as one frame and writes everything waiting to the socket. Bytes a failed
    // write left behind go out ahead of the next frame. With a stall limit set, a peer that makes
    // no progress for that long fails the send with "deadline has elapsed": the socket is shut
    // down both ways and the waiting bytes are dropped. A send that fails at the socket (a write
    // error, a write of zero bytes, the stall limit) leaves a dead stream: every later read
    // reports the end of the stream, whatever the peer had queued. A failure before anything
    // reaches the socket (the codec's "Overflow") leaves the connection usable.
    boost::asio::awaitable<qel::Result<void>> send_frame(std::span<const std::uint8_t> body);

    // The next frame body. End of stream and read failures are errors ("reset by the peer",
    // "bytes remaining on stream", or the system error).
    boost::asio::awaitable<qel::Result<FrameBody>> next_frame();

    // As next_frame, failing with "deadline has elapsed" when no frame is complete in time.
    // A frame already complete in the read buffer is returned even with a limit of 0; bytes
    // read before the deadline stay buffered for the next call.
    boost::asio::awaitable<qel::Result<FrameBody>> next_frame_timeout(std::uint64_t timeout_ms);

    // Message level, generic over the message type so the IPC message model plugs in:
    // `write(message, out)` appends the message's JSON text to `out` -> qel::Result<void>;
    // `read(text)` reads one message from valid UTF-8 JSON text -> qel::Result<Message>.

    // Writes the message into a fresh body buffer, then sends it as one frame. A failure of
    // the writer ends the send before anything reaches the connection.
    template <class Message, class Write>
    boost::asio::awaitable<qel::Result<void>> send_message(const Message& message, Write write);

    // The next message; none when the frame's body was not UTF-8 or not a valid message (the
    // frame is consumed and the connection stays usable); errors as next_frame. With a time
    // limit, as next_frame_timeout.
    template <class Message, class Read>
    boost::asio::awaitable<qel::Result<std::optional<Message>>> next_message(
        Read read, std::optional<std::uint64_t> timeout_ms = std::nullopt);

    // The IPC message Data over the message level above (write_data_json / read_data_json).
    // next: the message, none for a frame that held no valid message, or the error.
    boost::asio::awaitable<qel::Result<void>> send(const Data& message);
    boost::asio::awaitable<qel::Result<std::optional<Data>>> next();
    boost::asio::awaitable<qel::Result<std::optional<Data>>> next_timeout(std::uint64_t timeout_ms);

    // How long a send may wait while the peer makes no progress; none (the default) waits as
    // long as it takes. The clock starts again whenever the socket takes a byte, and when the
    // limit comes round while the peer has read a piece since the clock last started (a slow
    // reader frees room long before the socket reports it writable).
    void set_send_stall_limit(std::optional<std::chrono::milliseconds> limit) { send_stall_limit_ = limit; }

    UnixSocket& socket() { return socket_; }
    int native_handle() { return socket_.native_handle(); }
    // Bytes waiting in the write buffer (left by a failed or abandoned send).
    std::size_t pending_write_bytes() const { return write_buffer_.size(); }

private:
    using Deadline = std::chrono::steady_clock::time_point;
    boost::asio::awaitable<qel::Result<FrameBody>> read_frame(const std::optional<Deadline>& deadline);
    // send_frame's work. `owner`, when given, is the buffer that holds `body`: it is released
    // as soon as the frame has been copied into the write buffer, so a send that waits for a
    // slow peer holds the frame once, not twice.
    boost::asio::awaitable<qel::Result<void>> send_frame_from(std::span<const std::uint8_t> body, std::string* owner);
    boost::asio::awaitable<qel::Result<void>> flush();
    // Marks the stream dead for sending and passes `error` on.
    qel::Error send_failure(qel::Error error);

    UnixSocket socket_;
    qel::bytes_codec::FrameCodec codec_;
    qel::bytes_codec::ByteBuffer write_buffer_{kIpcBufferCapacity};
    std::uint64_t back_pressure_boundary_ = kIpcBackPressureBoundary;
    qel::bytes_codec::ByteBuffer read_buffer_{kIpcBufferCapacity};
    bool end_of_stream_ = false;
    bool readable_ = false;
    bool errored_ = false;
    // A send failed at the socket: nothing more can be answered, so reads end here.
    bool send_failed_ = false;
    std::optional<std::chrono::milliseconds> send_stall_limit_;
};

// The message a frame body holds: none when the body is not UTF-8 or `read` fails (its error is
// dropped: a frame that is no valid message is skipped without an answer).
template <class Message, class Read>
std::optional<Message> message_from_body(const FrameBody& body, Read& read) {
    if (!qel::utf8::is_valid(body.view())) return std::nullopt;
    qel::Result<Message> message = read(body.view());
    if (!message) return std::nullopt;
    return std::move(message).value();
}

template <class Message, class Write>
boost::asio::awaitable<qel::Result<void>> IpcConnection::send_message(const Message& message, Write write) {
    // The writer builds the text in its own buffer, which `body` takes over without a copy.
    std::string body;
    qel::Result<void> written = write(message, body);
    if (!written) co_return written;
    co_return co_await send_frame_from({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, &body);
}

template <class Message, class Read>
boost::asio::awaitable<qel::Result<std::optional<Message>>> IpcConnection::next_message(
    Read read, std::optional<std::uint64_t> timeout_ms) {
    // Two statements, not one conditional expression: g++ 12 mishandles the lifetime of
    // co_await results inside ?: (the frame would be destroyed twice).
    std::optional<qel::Result<FrameBody>> frame;
    if (timeout_ms) {
        frame.emplace(co_await next_frame_timeout(*timeout_ms));
    } else {
        frame.emplace(co_await next_frame());
    }
    if (!*frame) co_return std::move(*frame).error();
    co_return message_from_body<Message>(**frame, read);
}

// The first step of a connection attempt: a non-blocking stream socket whose connect was
// started. `in_progress` is true when the connect has not completed yet.
struct StartedConnect {
    int fd = -1;
    bool in_progress = false;
};
// Starts a connect to the Unix-domain socket at `path`; tests inject their own.
using Connector = std::function<qel::Result<StartedConnect>(const std::string& path)>;

// The real connector: socket(2) and a non-blocking connect(2). Any failure other than an
// attempt still in progress (EAGAIN from a full backlog included) is returned as the error.
qel::Result<StartedConnect> start_unix_connect(const std::string& path);

// Connects to the Unix-domain socket at `path`, failing with "deadline has elapsed" when the
// connection is not made within `timeout_ms`. The attempt is always tried before the deadline
// is looked at, so a limit of 0 still connects to a live listener.
boost::asio::awaitable<qel::Result<IpcConnection>> connect_ipc_endpoint(std::string path,
                                                                      std::uint64_t timeout_ms);
boost::asio::awaitable<qel::Result<IpcConnection>> connect_ipc_endpoint(std::string path,
                                                                      std::uint64_t timeout_ms,
                                                                      Connector connector);

// Where connect_ipc goes for a postfix on this thread: ipc_path of the postfix, or the main
// socket of the console-user target together with that user's id.
struct IpcTarget {
    std::string path;
    std::optional<std::uint32_t> console_user;  // set when the console-user target was chosen
};
qel::Result<IpcTarget> ipc_connect_target(std::string_view postfix);

// Connects to the socket of `postfix`; `timeout_ms` limits the connection attempt only.
boost::asio::awaitable<qel::Result<IpcConnection>> connect_ipc(std::string postfix,
                                                             std::uint64_t timeout_ms);

// The calling thread's switch for the console-user target of connect_ipc (off in every new
// thread). When it is on, the effective user is root and the postfix is empty, connect_ipc
// aims at the main socket of the user who runs this executable's "--server" process.
void set_console_user_ipc_target(bool on);
bool console_user_ipc_target();

}  // namespace tarnwick::ipc
