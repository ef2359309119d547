// The length-prefix frame codec shared by the IPC channel and the framed network transport,
// and the I/O-free framed reader that connections drive with the bytes they receive.
//
// A frame is a 1-to-4-byte little-endian header whose two low bits give the header length
// minus one and whose upper bits give the body length, followed by the body. No library
// writes exactly this header, so the codec is our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "bytes_codec/bytes.hpp"
#include "lib/result.hpp"

namespace qel::bytes_codec {

// Error texts of the codec and the framed reader.
inline constexpr std::string_view too_big_packet_text = "Too big packet";
inline constexpr std::string_view overflow_text = "Overflow";
inline constexpr std::string_view bytes_remaining_text = "bytes remaining on stream";

// Largest body a 4-byte header can carry (30 bits of length).
inline constexpr std::uint64_t max_body_length = (std::uint64_t{1} << 30) - 1;
// Room made ahead for a body at most, so a header announcing a huge body reserves little.
inline constexpr std::size_t max_body_reservation = 256 * 1024;

// The shortest header for a body length: its bytes in order and how many of them are used.
struct FrameHeader {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

// The shortest header carrying `body_length`, or "Overflow" beyond `max_body_length`.
Result<FrameHeader> frame_header(std::uint64_t body_length);

// Per-connection codec state. Every connection starts awaiting a header, without a limit on
// the body length and with raw mode off.
struct FrameCodec {
    std::optional<std::uint64_t> pending_body_length;
    std::uint64_t packet_limit = std::numeric_limits<std::uint64_t>::max();
    bool raw_mode = false;

    // The next frame split off the front of `buffer`, no frame yet (std::nullopt: more bytes
    // are needed), or "Too big packet". Errors leave the state and the buffer unchanged.
    Result<std::optional<Bytes>> decode(ByteBuffer& buffer);

    // Appends one encoded frame of `body` to `out`, or fails with "Overflow" and appends
    // nothing.
    Result<void> encode(std::span<const std::uint8_t> body, ByteBuffer& out) const;
    Result<void> encode(std::string_view body, ByteBuffer& out) const {
        return encode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out);
    }
};

// What the framed reader has for its owner.
enum class ReadStatus {
    Frame,     // `frame` holds the next frame
    NeedMore,  // read more bytes from the socket, then ask again
    End,       // the stream is over; nothing more will come
    Failed,    // `error` says why; the next call reports End
};

struct ReadEvent {
    ReadStatus status = ReadStatus::NeedMore;
    Bytes frame;
    Error error;
};

// A connection's framed reader without I/O: the owner puts received bytes into `buffer()`
// (`append`, or `reserve`/`spare`/`commit` for reads straight into it), calls
// `end_of_input()` when the socket reports end of input, and asks `next()` until it answers
// NeedMore. After end of input, buffered frames are still delivered; bytes that do not form a
// complete frame fail with "bytes remaining on stream". A failure is reported once, after
// which the stream has ended.
class FrameReader {
public:
    // The IPC connection's read buffer starts at this size.
    static constexpr std::size_t default_capacity = 8 * 1024;

    explicit FrameReader(FrameCodec codec = {}, std::size_t capacity = default_capacity)
        : codec_(codec), buffer_(capacity) {}

    FrameCodec& codec() { return codec_; }
    ByteBuffer& buffer() { return buffer_; }
    void append(std::span<const std::uint8_t> bytes) { buffer_.append(bytes); }
    void append(std::string_view bytes) { buffer_.append(bytes); }

    void end_of_input() { eof_ = true; }
    bool finished() const { return finished_; }

    ReadEvent next();

private:
    FrameCodec codec_;
    ByteBuffer buffer_;
    bool eof_ = false;
    bool finished_ = false;
};

}  // namespace qel::bytes_codec
