// Frame codec throughput against a plain memcpy of the same bytes, for 64 B, 4 KiB and 1 MiB
// frames. Encoding appends header and body to a reused write buffer, against copying the bodies
// into a buffer of the same size; decoding takes the wire bytes in socket-sized reads into the
// read buffer and splits off every complete frame, against copying the wire in the same reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytes_codec/frame_codec.hpp"

namespace {

using qel::bytes_codec::ByteBuffer;
using qel::bytes_codec::FrameCodec;
using qel::bytes_codec::FrameReader;
using qel::bytes_codec::ReadStatus;

// Bytes moved per iteration, split into frames of the benchmarked size.
constexpr std::size_t batch_bytes = 4 * 1024 * 1024;
// Size of one simulated socket read on the decode side.
constexpr std::size_t read_size = 64 * 1024;

std::size_t frames_for(std::size_t size) { return batch_bytes / size; }

std::string body_of(std::size_t size) { return std::string(size, 'x'); }

// Bytes on a 64-byte boundary, so that every copy below starts with the same relative
// alignment of source and destination (copies run at very different speeds otherwise).
struct AlignedBytes {
    explicit AlignedBytes(std::size_t n)
        : size(n), data(static_cast<char*>(std::aligned_alloc(64, (n + 63) / 64 * 64))) {}
    ~AlignedBytes() { std::free(data); }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;
    std::string_view view() const { return {data, size}; }
    std::size_t size;
    char* data;
};

// The encoded frames of one iteration, as a socket would deliver them.
std::unique_ptr<AlignedBytes> wire_of(std::size_t size) {
    FrameCodec codec;
    ByteBuffer wire;
    const std::string body = body_of(size);
    for (std::size_t i = 0; i < frames_for(size); ++i) (void)codec.encode(body, wire);
    auto out = std::make_unique<AlignedBytes>(wire.size());
    std::memcpy(out->data, wire.data(), wire.size());
    return out;
}

void BM_MemcpyBodies(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string body = body_of(size);
    std::vector<char> out(batch_bytes);
    for (auto _ : state) {
        char* p = out.data();
        for (std::size_t i = 0; i < frames_for(size); ++i, p += size) std::memcpy(p, body.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_for(size) * size));
}

void BM_Encode(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string body = body_of(size);
    FrameCodec codec;
    ByteBuffer out(batch_bytes + frames_for(size) * 4);
    for (auto _ : state) {
        out.clear();
        for (std::size_t i = 0; i < frames_for(size); ++i) (void)codec.encode(body, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_for(size) * size));
}

void BM_MemcpyWire(benchmark::State& state) {
    const auto wire_bytes = wire_of(static_cast<std::size_t>(state.range(0)));
    const std::string_view wire = wire_bytes->view();
    AlignedBytes out(wire.size());
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < wire.size(); pos += read_size) {
            const std::size_t n = std::min(read_size, wire.size() - pos);
            std::memcpy(out.data + pos, wire.data() + pos, n);
            benchmark::DoNotOptimize(out.data);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_Decode(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const auto wire_bytes = wire_of(size);
    const std::string_view wire = wire_bytes->view();
    FrameReader reader;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < wire.size(); pos += read_size) {
            const std::size_t n = std::min(read_size, wire.size() - pos);
            reader.append(wire.substr(pos, n));
            for (auto event = reader.next(); event.status == ReadStatus::Frame; event = reader.next()) {
                benchmark::DoNotOptimize(event.frame.data());
                ++frames;
            }
        }
    }
    if (frames != state.iterations() * frames_for(size)) state.SkipWithError("lost frames");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

BENCHMARK(BM_MemcpyBodies)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_MemcpyWire)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
