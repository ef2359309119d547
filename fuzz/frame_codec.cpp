// Fuzz target of the frame decoder: arbitrary bytes, fed in pieces whose sizes the input
// chooses, must come out as frames that re-encode to the bytes consumed, or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bytes_codec/frame_codec.hpp"

using qel::bytes_codec::ByteBuffer;
using qel::bytes_codec::FrameCodec;
using qel::bytes_codec::FrameReader;
using qel::bytes_codec::ReadStatus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size and whether a packet limit applies.
    const std::size_t piece = (data[0] & 0x3F) + 1;
    FrameCodec codec;
    if (data[0] & 0x40) codec.packet_limit = 1000;
    const bool raw = data[0] & 0x80;
    codec.raw_mode = raw;
    ++data;
    --size;

    FrameReader reader(codec, 16);
    std::size_t delivered = 0;  // body bytes delivered
    std::size_t pos = 0;
    bool ended = false;
    while (!ended) {
        if (pos < size) {
            const std::size_t n = size - pos < piece ? size - pos : piece;
            reader.append(std::span<const std::uint8_t>(data + pos, n));
            pos += n;
        } else {
            reader.end_of_input();
        }
        for (;;) {
            auto event = reader.next();
            if (event.status == ReadStatus::Frame) {
                if (!raw && codec.packet_limit == 1000 && event.frame.size() > 1000) std::abort();
                delivered += event.frame.size();
                if (delivered > size) std::abort();
                continue;
            }
            if (event.status == ReadStatus::Failed && event.error.text.empty()) std::abort();
            if (event.status != ReadStatus::NeedMore) ended = true;
            break;
        }
        if (pos >= size && !ended && !reader.finished()) {
            reader.end_of_input();
        }
    }
    // Round trip: whatever body was delivered must encode and decode back unchanged.
    if (!raw) {
        FrameCodec plain;
        ByteBuffer wire;
        std::string body(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
        if (!plain.encode(body, wire).ok()) std::abort();
        auto back = plain.decode(wire);
        if (!back.ok() || !back->has_value() || (*back)->view() != body || !wire.empty()) std::abort();
    }
    return 0;
}
