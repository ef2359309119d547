// Fuzz target of the frame decoder: arbitrary bytes, fed in pieces whose sizes the input
// chooses, are compared with a plain model of the frame format. Every delivered frame must be
// exactly the body the model finds at the bytes consumed so far, and among the bytes already
// appended; the end of the stream comes only when every byte was consumed, and a failure only
// where the model sees a body over the limit or an incomplete frame. Raw mode delivers the
// bytes unchanged and in order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bytes_codec/frame_codec.hpp"
#include "fuzz_check.hpp"

using fuzz::check;
using qel::bytes_codec::ByteBuffer;
using qel::bytes_codec::FrameCodec;
using qel::bytes_codec::FrameReader;
using qel::bytes_codec::ReadStatus;

namespace {

// The packet limit the input may switch on.
constexpr std::uint64_t kFuzzPacketLimit = 1000;

// A frame at `pos` of `input` as the format defines it, read without the decoder.
struct ModelFrame {
    bool complete = false;        // header and body are all in `input`
    std::size_t header = 0;       // header bytes, when the header is whole
    std::uint64_t length = 0;     // announced body length, when the header is whole
    bool header_whole = false;
};

ModelFrame model_frame(std::string_view input, std::size_t pos) {
    ModelFrame f;
    if (pos >= input.size()) return f;
    const std::size_t n = (static_cast<std::uint8_t>(input[pos]) & 3U) + 1;
    if (input.size() - pos < n) return f;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(input[pos + i])} << (8 * i);
    f.header_whole = true;
    f.header = n;
    f.length = value >> 2;
    f.complete = input.size() - pos - n >= f.length;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size, whether a packet limit applies and raw mode.
    const std::size_t piece = (data[0] & 0x3F) + 1;
    FrameCodec codec;
    const bool limited = data[0] & 0x40;
    if (limited) codec.packet_limit = kFuzzPacketLimit;
    const bool raw = data[0] & 0x80;
    codec.raw_mode = raw;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    FrameReader reader(codec, 16);
    std::size_t appended = 0;  // input bytes handed to the reader
    std::size_t consumed = 0;  // input bytes the delivered frames account for
    bool ended = false;
    while (!ended) {
        if (appended < input.size()) {
            const std::size_t n = std::min(input.size() - appended, piece);
            reader.append(input.substr(appended, n));
            appended += n;
        } else {
            reader.end_of_input();
        }
        for (;;) {
            auto event = reader.next();
            if (event.status == ReadStatus::Frame) {
                const std::string_view frame = event.frame.view();
                if (raw) {
                    check(!frame.empty() && frame == input.substr(consumed, frame.size()));
                    consumed += frame.size();
                } else {
                    const ModelFrame f = model_frame(input, consumed);
                    check(f.complete && f.length == frame.size());
                    check(!limited || f.length <= kFuzzPacketLimit);
                    check(frame == input.substr(consumed + f.header, frame.size()));
                    consumed += f.header + frame.size();
                }
                check(consumed <= appended);
                continue;
            }
            if (event.status == ReadStatus::NeedMore) {
                check(appended <= input.size());
                break;
            }
            ended = true;
            if (event.status == ReadStatus::End) {
                check(consumed == input.size() && appended == input.size());
            } else {
                check(!raw && !event.error.text.empty());
                const ModelFrame f = model_frame(input, consumed);
                if (event.error.text == qel::bytes_codec::too_big_packet_text) {
                    check(limited && f.header_whole && f.length > kFuzzPacketLimit);
                } else {
                    check(event.error.text == qel::bytes_codec::bytes_remaining_text);
                    check(appended == input.size() && consumed < input.size() && !f.complete);
                }
            }
            break;
        }
    }
    // After the end, the reader stays ended.
    check(reader.next().status == ReadStatus::End);

    // Round trip: a body encodes to the shortest header and decodes back unchanged.
    if (!raw) {
        FrameCodec plain;
        ByteBuffer wire;
        const std::string_view body = input.substr(0, 300);
        check(plain.encode(body, wire).ok());
        const std::string encoded(wire.view());
        const ModelFrame f = model_frame(encoded, 0);
        check(f.complete && f.length == body.size() && f.header + body.size() == encoded.size());
        check(f.header == (body.size() < 64 ? 1U : 2U));
        auto back = plain.decode(wire);
        check(back.ok() && back->has_value() && (*back)->view() == body && wire.empty());
    }
    return 0;
}
