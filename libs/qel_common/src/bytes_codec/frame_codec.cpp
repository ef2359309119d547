// Encoding and decoding of length-prefixed frames, and the framed reader's end-of-input rules.
#include "bytes_codec/frame_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace qel::bytes_codec {

namespace {

// The shortest header for a length known to fit in 30 bits.
FrameHeader header_for(std::uint64_t body_length) {
    FrameHeader header;
    // The two lowest bits hold the header size minus one, the bits above them the length, and the
    // bytes go out lowest first. A length of 100 gives 400, then 401 with the size bits, sent as
    // 0x91 0x01; decode reads 0x91 & 3 = 1, so two bytes, and 401 >> 2 is 100 again.
    std::uint64_t value = body_length << 2;
    if (body_length < 64) {
        header.size = 1;
    } else if (body_length < 16384) {
        header.size = 2;
        value |= 1;
    } else if (body_length < 4194304) {
        header.size = 3;
        value |= 2;
    } else {
        header.size = 4;
        value |= 3;
    }
    for (std::size_t i = 0; i < header.size; ++i)
        header.bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return header;
}

}  // namespace

Result<FrameHeader> frame_header(std::uint64_t body_length) {
    if (body_length > max_body_length) return Error(std::string(overflow_text));
    return header_for(body_length);
}

Result<std::optional<Bytes>> FrameCodec::decode(ByteBuffer& buffer) {
    // Raw mode has no frame boundaries: whatever is buffered comes out as one slice.
    if (raw_mode) {
        if (buffer.empty()) return std::optional<Bytes>();
        return std::optional<Bytes>(buffer.split_to(buffer.size()));
    }
    // The header is consumed before its body is complete, so the length is kept here between
    // calls; without it the next call would read body bytes as a header.
    if (!pending_body_length) {
        if (buffer.empty()) return std::optional<Bytes>();
        const std::uint8_t* p = buffer.data();
        const std::size_t n = (p[0] & 3u) + 1;
        // Nothing has been consumed yet, so a later call starts again at the first header byte.
        if (buffer.size() < n) return std::optional<Bytes>();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
        const std::uint64_t length = value >> 2;
        if (length > packet_limit) return Error(std::string(too_big_packet_text));
        buffer.consume(n);
        const std::uint64_t buffered = buffer.size();
        // Only the part of the body not yet buffered needs room, and the cap keeps a header alone
        // from claiming storage for its whole announced length.
        const std::uint64_t missing = length > buffered ? length - buffered : 0;
        buffer.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(missing, max_body_reservation)));
        pending_body_length = length;
    }
    const std::uint64_t length = *pending_body_length;
    // A zero length passes at once and yields an empty frame, which differs from the empty
    // optional that asks for more input.
    if (buffer.size() < length) return std::optional<Bytes>();
    pending_body_length.reset();
    return std::optional<Bytes>(buffer.split_to(static_cast<std::size_t>(length)));
}

Result<void> FrameCodec::encode(std::span<const std::uint8_t> body, ByteBuffer& out) const {
    if (raw_mode) {
        out.append(body);
        return ok();
    }
    if (body.size() > max_body_length) return Error(std::string(overflow_text));
    const FrameHeader header = header_for(body.size());
    // Header and body go straight into the writer's spare capacity, one copy of the body.
    out.reserve(header.size + body.size());
    // Taken only after the reserve, which may replace the storage.
    std::uint8_t* dst = out.spare().data();
    std::memcpy(dst, header.bytes.data(), header.size);
    if (!body.empty()) std::memcpy(dst + header.size, body.data(), body.size());
    out.commit(header.size + body.size());
    return ok();
}

ReadEvent FrameReader::next() {
    ReadEvent event;
    // A failure is reported once; later calls give End.
    if (finished_) {
        event.status = ReadStatus::End;
        return event;
    }
    auto decoded = codec_.decode(buffer_);
    if (!decoded) {
        finished_ = true;
        event.status = ReadStatus::Failed;
        event.error = std::move(decoded).error();
        return event;
    }
    if (decoded->has_value()) {
        event.status = ReadStatus::Frame;
        event.frame = std::move(**decoded);
        return event;
    }
    // End of input counts only once decode finds no further frame, so complete frames still
    // buffered are delivered first.
    if (!eof_) return event;  // NeedMore
    finished_ = true;
    // A consumed header whose body never came is as incomplete as buffered bytes.
    if (buffer_.empty() && !codec_.pending_body_length) {
        event.status = ReadStatus::End;
    } else {
        event.status = ReadStatus::Failed;
        event.error = Error(std::string(bytes_remaining_text));
    }
    return event;
}

}  // namespace qel::bytes_codec
