// Tests of the frame codec, its byte buffer and the framed reader's end-of-input rules.
#include "bytes_codec/frame_codec.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace qel::bytes_codec {
namespace {

using ::qel::test::IsErrorWith;

// Pins down the wire format of FrameCodec and the way FrameReader hands out frames. A header is a
// little-endian number of one to four bytes: its low two bits hold the header length minus one,
// the remaining bits the body length. Encoding appends header and body to a ByteBuffer; decoding
// first consumes the header, keeps the length in pending_body_length, and splits the body off once
// all of it has arrived. FrameReader adds the end of input, where leftover bytes are an error that
// is reported once.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The repeating alphabet makes lost or shifted bytes visible, which a body of equal bytes would
// hide.
std::string body_of(std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

TEST(FrameHeader, ShortestHeaderAtEveryBoundary) {
    struct Case {
        std::uint64_t length;
        const char* header;
    };
    // The pairs sit on both sides of each header size, which leaves 6, 14, 22 or 30 bits for the
    // length. For 300: 300 * 4 + 1 = 1201 = 0x04B1, stored low byte first as B1 04.
    const Case cases[] = {
        {0, "00"},
        {5, "14"},
        {63, "FC"},
        {64, "01 01"},
        {300, "B1 04"},
        {16383, "FD FF"},
        {16384, "02 00 01"},
        {100000, "82 1A 06"},
        {4194303, "FE FF FF"},
        {4194304, "03 00 00 01"},
        {max_body_length, "FF FF FF FF"},
    };
    for (const auto& c : cases) {
        auto header = frame_header(c.length);
        ASSERT_OK(header) << c.length;
        EXPECT_EQ(hex(header->span()), c.header) << c.length;
    }
    // Besides the first length that no longer fits, two far larger ones check that the range is
    // tested before the length is shifted, which would drop its top bits.
    for (std::uint64_t too_long : {max_body_length + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        auto header = frame_header(too_long);
        ASSERT_THAT(header, IsErrorWith("Overflow")) << too_long;
    }
}

TEST(FrameCodec, EncodeThenDecodeAtHeaderBoundaries) {
    for (std::size_t n : {0u, 1u, 63u, 64u, 16383u, 16384u, 4194303u, 4194304u}) {
        const std::string body = body_of(n);
        FrameCodec codec;
        ByteBuffer wire;
        ASSERT_OK(codec.encode(body, wire));
        const std::size_t header = n < 64 ? 1 : n < 16384 ? 2 : n < 4194304 ? 3 : 4;
        ASSERT_EQ(wire.size(), header + n) << n;
        // The low two bits of the first byte tell the decoder how many header bytes to wait for: 0
        // means one byte, 3 means four.
        EXPECT_EQ(wire.data()[0] & 3u, header - 1) << n;
        auto frame = codec.decode(wire);
        ASSERT_OK(frame);
        ASSERT_TRUE(frame->has_value()) << n;
        EXPECT_EQ((*frame)->size(), n);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
        EXPECT_TRUE((*frame)->view() == body) << n;
        EXPECT_TRUE(wire.empty());
        // The remembered length must be cleared with the finished frame, or the next header would
        // be taken for body bytes.
        EXPECT_FALSE(codec.pending_body_length);
    }
}

TEST(FrameCodec, EncodeRefusesBodyBeyondLargestWithoutTouchingIt) {
    // An unbacked mapping stands in for a 1 GiB body: the codec must refuse it by its length
    // alone, never reading it.
    const std::size_t size = max_body_length + 1;
    // PROT_NONE makes any read of the mapping fault, so the test would crash if the codec touched
    // the body.
    void* map = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    FrameCodec codec;
    ByteBuffer out;
    out.append(std::string_view("x"));
    auto result = codec.encode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size), out);
    // Unmapped before the assertions, because a failing ASSERT returns from the test at once.
    munmap(map, size);
    ASSERT_THAT(result, IsErrorWith("Overflow"));
    // The byte put there beforehand is still alone: a refused body leaves no partial header in the
    // output.
    EXPECT_EQ(out.view(), "x");
}

TEST(FrameCodec, DecodeAcceptsTheLargestAnnouncedBodyAndReservesOnlyACappedAmount) {
    FrameCodec codec;
    ByteBuffer buffer;
    buffer.append(std::string_view("\xFF\xFF\xFF\xFF", 4));
    auto frame = codec.decode(buffer);
    ASSERT_OK(frame);
    EXPECT_FALSE(frame->has_value());
    EXPECT_EQ(codec.pending_body_length, max_body_length);
    // Four bytes can announce almost 1 GiB, so the reservation has a ceiling and does not follow
    // the announced length. The remaining space has to come as body bytes really arrive.
    EXPECT_GE(buffer.spare_capacity(), max_body_reservation);
    EXPECT_LT(buffer.spare_capacity(), 2 * max_body_reservation);
}

TEST(FrameCodec, ReservationForALargeAnnouncedBodyIsCapped) {
    FrameCodec codec;
    ByteBuffer buffer(64);
    auto header = frame_header(1000000);
    ASSERT_OK(header);
    buffer.append(header->span());
    buffer.append(body_of(10));
    auto frame = codec.decode(buffer);
    ASSERT_OK(frame);
    EXPECT_FALSE(frame->has_value());
    // The three header bytes are consumed and the ten body bytes stay. 999,990 bytes are still
    // missing, yet the spare room below stays under that.
    EXPECT_EQ(buffer.size(), 10u);
    EXPECT_GE(buffer.spare_capacity(), 262144u);
    EXPECT_LT(buffer.spare_capacity(), 999990u);
}

TEST(FrameCodec, IncompleteHeaderConsumesNothing) {
    FrameCodec codec;
    ByteBuffer buffer;
    // The low bits of 0x01 announce a two-byte header, so one byte is not enough to know the
    // length and must stay in the buffer.
    buffer.append_byte(0x01);
    auto first = codec.decode(buffer);
    ASSERT_OK(first);
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_FALSE(codec.pending_body_length);

    buffer.append_byte(0x01);
    auto second = codec.decode(buffer);
    ASSERT_OK(second);
    EXPECT_FALSE(second->has_value());
    // The bytes 01 01 read as 0x0101 = 257, and 257 / 4 gives 64. The header is now consumed, and
    // only the stored length carries it to the next call.
    EXPECT_EQ(codec.pending_body_length, 64u);
    EXPECT_TRUE(buffer.empty());
}

TEST(FrameCodec, EmptyFrameLeavesFollowingBytes) {
    FrameCodec codec;
    ByteBuffer buffer;
    // The length is passed explicitly because a string_view made from the literal alone would stop
    // at its zero byte.
    buffer.append(std::string_view("\x00rest", 5));
    auto frame = codec.decode(buffer);
    ASSERT_OK(frame);
    ASSERT_TRUE(frame->has_value());
    // A frame with an empty body is still a frame: has_value() tells it apart from "not enough
    // bytes yet".
    EXPECT_TRUE((*frame)->empty());
    EXPECT_EQ(buffer.view(), "rest");
}

TEST(FrameCodec, LongerHeaderThanNeededIsAccepted) {
    FrameCodec codec;
    ByteBuffer buffer;
    // 15 00 reads as 0x0015 = 21: the low bits give 1, so two header bytes, and 21 / 4 gives a
    // body of 5. One byte would have been enough for that length.
    buffer.append(std::string_view("\x15\x00hello!", 8));
    auto frame = codec.decode(buffer);
    ASSERT_OK(frame);
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->view(), "hello");
    EXPECT_EQ(buffer.view(), "!");
}

TEST(FrameCodec, PacketLimitBoundary) {
    const std::uint64_t limit = 300;
    // The limit is inclusive: 300 is accepted and waits for its body, 301 is refused from the
    // header alone.
    for (std::uint64_t announced : {limit, limit + 1}) {
        FrameCodec codec;
        codec.packet_limit = limit;
        ByteBuffer buffer;
        auto header = frame_header(announced);
        ASSERT_OK(header);
        buffer.append(header->span());
        auto frame = codec.decode(buffer);
        if (announced == limit) {
            ASSERT_OK(frame);
            EXPECT_EQ(codec.pending_body_length, limit);
        } else {
            ASSERT_THAT(frame, IsErrorWith("Too big packet"));
            // The refused header is still in the buffer, so the error consumes nothing.
            EXPECT_EQ(hex(buffer.readable()), hex(header->span()));
            EXPECT_FALSE(codec.pending_body_length);
        }
    }
}

TEST(FrameCodec, SeveralFramesInOneBufferComeOutOnePerCall) {
    FrameCodec codec;
    ByteBuffer buffer;
    ASSERT_OK(codec.encode(std::string_view("one"), buffer));
    ASSERT_OK(codec.encode(std::string_view("two!"), buffer));
    for (std::string_view expected : {"one", "two!"}) {
        auto frame = codec.decode(buffer);
        ASSERT_OK(frame);
        ASSERT_TRUE(frame->has_value());
        EXPECT_EQ((*frame)->view(), expected);
    }
    auto third = codec.decode(buffer);
    ASSERT_OK(third);
    EXPECT_FALSE(third->has_value());
}

TEST(FrameCodec, RawModeCarriesNoHeader) {
    FrameCodec codec;
    codec.raw_mode = true;
    ByteBuffer buffer;
    // Without headers an empty buffer has to mean "no frame", since raw mode cannot announce an
    // empty one.
    auto none = codec.decode(buffer);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_OK(codec.encode(std::string_view("1234567"), buffer));
    EXPECT_EQ(buffer.view(), "1234567");
    // Raw mode takes everything buffered as one frame, so its boundaries depend on how the bytes
    // arrived.
    auto frame = codec.decode(buffer);
    ASSERT_OK(frame);
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->view(), "1234567");
    EXPECT_TRUE(buffer.empty());
}

// A stream of frames of every header length, fed in pieces: whatever the cut, the same
// frames come out in order.
class SplitStream : public ::testing::Test {
protected:
    void SetUp() override {
        FrameCodec codec;
        for (std::size_t n : {0u, 1u, 63u, 64u, 300u, 16384u, 5u}) {
            bodies.push_back(body_of(n));
            ASSERT_OK(codec.encode(bodies.back(), wire));
        }
    }

    // Decodes `stream` fed in pieces of the given lengths (the rest in one last piece).
    std::vector<std::string> feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
        // The small starting capacity makes the reader's buffer grow while frames are still
        // incomplete.
        FrameReader reader(FrameCodec{}, 16);
        std::vector<std::string> frames;
        std::size_t pos = 0;
        auto drain = [&] {
            for (;;) {
                auto event = reader.next();
                if (event.status != ReadStatus::Frame) {
                    // Running out of frames means End only once the reader has finished; before
                    // that it must ask for more, even between two whole frames.
                    EXPECT_EQ(event.status, reader.finished() ? ReadStatus::End : ReadStatus::NeedMore);
                    return;
                }
                frames.push_back(event.frame.to_string());
            }
        };
        for (std::size_t cut : cuts) {
            // The cuts must not add up to more than the stream's length, or the substr after the
            // loop throws out_of_range. The last piece may be empty.
            reader.append(stream.substr(pos, cut));
            pos += cut;
            drain();
        }
        reader.append(stream.substr(pos));
        // Announced before the last drain, so that drain must finish with End and would show up
        // leftover bytes as a failure.
        reader.end_of_input();
        drain();
        return frames;
    }

    std::vector<std::string> bodies;
    ByteBuffer wire;
};

TEST_F(SplitStream, OneByteAtATime) {
    const std::string stream(wire.view());
    EXPECT_EQ(feed(stream, std::vector<std::size_t>(stream.size(), 1)), bodies);
}

TEST_F(SplitStream, CutInTwoAtEveryByte) {
    const std::string stream(wire.view());
    // Includes 0 and the full size, where one of the two pieces is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        ASSERT_EQ(feed(stream, {cut}), bodies) << "cut at " << cut;
}

TEST(FrameReader, EndOfInput) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> frames;
        bool fails;
    };
    // Announces a body of 300 bytes, so ten bytes of body or none leave the frame incomplete.
    const std::string b1_04("\xB1\x04", 2);
    const Case cases[] = {
        {"empty buffer ends normally", "", {}, false},
        {"complete frame then end", std::string("\x0Cone", 4), {"one"}, false},
        {"two complete frames then end", std::string("\x0Cone\x00", 5), {"one", ""}, false},
        {"header and part of the body", b1_04 + body_of(10), {}, true},
        {"header alone", b1_04, {}, true},
        {"part of a header", "\x01", {}, true},
        {"frame then part of another", std::string("\x0Cone\x0Ctw", 7), {"one"}, true},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        reader.append(c.bytes);
        reader.end_of_input();
        std::vector<std::string> frames;
        ReadEvent event = reader.next();
        while (event.status == ReadStatus::Frame) {
            frames.push_back(event.frame.to_string());
            event = reader.next();
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        if (c.fails) {
            ASSERT_EQ(event.status, ReadStatus::Failed) << c.name;
            EXPECT_EQ(event.error.text, "bytes remaining on stream") << c.name;
        } else {
            EXPECT_EQ(event.status, ReadStatus::End) << c.name;
        }
        // After a failure as after a normal end, further calls give End, so a loop over the reader
        // cannot meet the same error again.
        EXPECT_EQ(reader.next().status, ReadStatus::End) << c.name;
    }
}

TEST(FrameReader, DecodeErrorIsReportedOnceThenTheStreamEnds) {
    FrameCodec codec;
    codec.packet_limit = 3;
    FrameReader reader(codec);
    // 08 is 2 * 4 and 10 is 4 * 4 = 16, one above the limit of 3. The literal is split because
    // "\x08ab" would read the letters as more hex digits.
    reader.append(std::string("\x08" "ab" "\x10", 4));  // 2-byte frame, then a 4-byte announcement
    auto first = reader.next();
    ASSERT_EQ(first.status, ReadStatus::Frame);
    EXPECT_EQ(first.frame.view(), "ab");
    auto failed = reader.next();
    ASSERT_EQ(failed.status, ReadStatus::Failed);
    EXPECT_EQ(failed.error.text, "Too big packet");
    // This would be a valid one-byte frame, but the position in the stream is lost after a decode
    // error, so later bytes are not decoded.
    reader.append(std::string("\x04x", 2));
    EXPECT_EQ(reader.next().status, ReadStatus::End);
    reader.end_of_input();
    EXPECT_EQ(reader.next().status, ReadStatus::End);
}

TEST(ByteBuffer, FramesShareStorageAndOutliveBufferGrowth) {
    FrameCodec codec;
    ByteBuffer buffer(8);
    ASSERT_OK(codec.encode(std::string_view("abcd"), buffer));
    // Skips the one-byte header of a four-byte body. The address is taken before decoding, so it
    // can show that the frame points into the same storage.
    const std::uint8_t* body_in_buffer = buffer.data() + 1;
    auto frame = codec.decode(buffer);
    ASSERT_TRUE(frame.ok() && frame->has_value());
    Bytes body = **frame;
    EXPECT_EQ(body.data(), body_in_buffer);  // split off, not copied

    // Growing and refilling the buffer must not disturb the bytes the frame still holds.
    buffer.append(body_of(100000));
    // Each round frees the whole buffer and refills it, tempting it to reuse its storage from the
    // front. If it did so while the frame still shared that storage, "abcd" would turn into z's.
    for (int i = 0; i < 50; ++i) {
        buffer.consume(buffer.size());
        buffer.append(std::string(1000, 'z'));
    }
    EXPECT_EQ(body.view(), "abcd");
}

TEST(ByteBuffer, ReadsIntoSpareCapacityThenConsume) {
    ByteBuffer buffer;
    buffer.reserve(5);
    auto spare = buffer.spare();
    ASSERT_GE(spare.size(), 5u);
    std::memcpy(spare.data(), "hello", 5);
    // Bytes written into the spare room become readable only with commit, which must not exceed
    // what was written.
    buffer.commit(5);
    EXPECT_EQ(buffer.view(), "hello");
    buffer.consume(2);
    EXPECT_EQ(buffer.view(), "llo");
    // A buffer no slice shares moves its remaining bytes forward rather than growing.
    const std::size_t before = buffer.size() + buffer.spare_capacity();
    buffer.consume(3);
    // With everything consumed, the five bytes freed at the front are available again, so the
    // requested room can be made by moving to the start of the storage.
    buffer.reserve(before);
    EXPECT_GE(buffer.spare_capacity(), before);
}

}  // namespace
}  // namespace qel::bytes_codec
