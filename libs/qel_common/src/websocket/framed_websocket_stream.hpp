// The framed WebSocket stream: one frame body per WebSocket message to a server, over plain
// TCP or either TLS implementation, opened with the TLS fallback chain and the per-domain
// caches. Includes Asio's awaitable: only transport code should include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bytes_codec/bytes.hpp"
#include "lib/result.hpp"
#include "tcp/frame_cipher.hpp"
#include "tls/tls_cache.hpp"

namespace qel::websocket {

inline constexpr std::string_view kProtocolErrorPrefix = "WebSocket protocol error: ";
inline constexpr std::string_view kWebSocketErrorPrefix = "WebSocket error: ";
inline constexpr std::string_view kMayNotSupportSuffix = "). The server may not support WebSocket.";

// Longest a receive goes on past its deadline while it is still taking input that was waiting
// when it began: room for a message of any size that had arrived whole to pass up through the
// TLS layer and the WebSocket client, while a peer that keeps sending never holds it for long.
inline constexpr std::chrono::milliseconds kGraceAfterDeadline{250};

namespace detail {
// Replaces the grace for tests whose verdict must not hang on how soon a busy machine passes a
// waiting message up (std::nullopt: kGraceAfterDeadline again).
void set_grace_after_deadline_for_testing(std::optional<std::chrono::milliseconds> grace);
}  // namespace detail

struct FramedWebSocketStreamState;

class FramedWebSocketStream {
public:
    using Frame = std::optional<bytes_codec::Bytes>;
    using Endpoint = boost::asio::ip::tcp::endpoint;

    FramedWebSocketStream(FramedWebSocketStream&&) noexcept = default;
    FramedWebSocketStream& operator=(FramedWebSocketStream&&) noexcept;
    FramedWebSocketStream(const FramedWebSocketStream&) = delete;
    FramedWebSocketStream& operator=(const FramedWebSocketStream&) = delete;
    // Closes the connection.
    ~FramedWebSocketStream();

    // The next frame body (binary ones decrypted when a cipher is installed), an error, or none
    // at the end of the stream. After any error of the connection every call gives none.
    boost::asio::awaitable<Result<Frame>> next();
    // As next, giving none when `timeout_ms` passes first. What already arrived is taken first:
    // past the deadline the receive goes on while it is still taking input that was waiting on
    // the socket or inside the TLS layer when the call began, for at most a short grace, so a
    // message that lay there whole is returned even with a limit of 0. A receive that the
    // deadline cut short stays pending: its message is the next call's result.
    boost::asio::awaitable<Result<Frame>> next_timeout(std::uint64_t timeout_ms);

    // Sends `body` as one binary message, encrypted when a cipher is installed.
    boost::asio::awaitable<Result<void>> send_bytes(std::vector<std::uint8_t> body);
    // Sends `body` as one binary message without encryption, bounded by the send timeout.
    // A write that an abandoned send left running goes first; when it is still running at the
    // deadline, nothing is sent and the connection stays open. A send that the deadline cuts
    // short closes the connection; a message already received is still delivered after that.
    boost::asio::awaitable<Result<void>> send_raw(std::shared_ptr<const std::vector<std::uint8_t>> body);

    // The server's address, read right after the handshake.
    const Endpoint& addr() const { return addr_; }
    std::uint64_t send_timeout() const { return send_timeout_ms_; }

    // The service never encrypts its frames; peers of a key exchange install a cipher here.
    void install_cipher(tcp::FrameCipher cipher) { encrypt_.emplace(std::move(cipher)); }
    const std::optional<tcp::FrameCipher>& cipher() const { return encrypt_; }

private:
    friend boost::asio::awaitable<Result<FramedWebSocketStream>> connect_websocket(std::string url,
                                                                                   std::uint64_t ms);
    FramedWebSocketStream(std::shared_ptr<FramedWebSocketStreamState> state, Endpoint addr, std::uint64_t ms);

    boost::asio::awaitable<Result<Frame>> receive(std::optional<std::uint64_t> timeout_ms);
    void close();

    std::shared_ptr<FramedWebSocketStreamState> state_;
    Endpoint addr_;
    std::optional<tcp::FrameCipher> encrypt_;
    std::uint64_t send_timeout_ms_ = 0;
};

// Opens a WebSocket connection to a ws:// or wss:// URL: the TLS implementation and the
// certificate decision come from the domain's caches (the linked library, checks on, when none
// is cached); a failed attempt walks the fallback chain (same TLS without checks while the
// decision is open, then the system TLS client unless the choice came from the cache), and what
// works is remembered. Each attempt is bounded by `ms`; a time-out ends the chain.
boost::asio::awaitable<Result<FramedWebSocketStream>> connect_websocket(std::string url, std::uint64_t ms);

}  // namespace qel::websocket
