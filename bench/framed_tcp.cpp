// Framed TCP stream throughput on loopback, 1 KiB and 64 KiB frames: the framed stream without
// and with the frame cipher, beside a bare TCP copy of the same bytes and the secret box alone.
// Both ends of each connection run on one thread, as the probes run their streams. The framed
// benchmarks report their time per byte as a ratio: "x_bare" against the bare copy, and
// "x_bare_box" (with the cipher) against the bare copy plus the secret box; the goal is 1.2 or
// less for both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/async.hpp"
#include "tcp/frame_cipher.hpp"
#include "tcp/framed_tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qel::tcp::FrameCipher;
using qel::tcp::FramedTcpStream;

// Bytes of frame bodies moved per iteration.
constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;

// Seconds per body byte of the reference runs, by frame size, for the ratios.
std::map<std::size_t, double> bare_seconds_per_byte;
std::map<std::size_t, double> box_seconds_per_byte;

qel::tcp::FrameKey bench_key() {
    qel::tcp::FrameKey key{};
    key.fill(0x42);
    return key;
}

// A connected loopback pair on `io`: the client end and the accepted server end.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    return {std::move(client), std::move(server)};
}

double seconds_per_byte(const benchmark::State& state, std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double>(total).count() /
           (static_cast<double>(state.iterations()) * static_cast<double>(kBatchBytes));
}

void BM_BareTcp(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = kBatchBytes / size;
    asio::io_context io;
    auto [client, server] = socket_pair(io);
    // The same bytes as the framed stream puts on the wire: a header and a body per frame.
    const std::size_t wire_frame = size + (size < 0x40 ? 1 : size < 0x4000 ? 2 : 3);
    std::vector<std::uint8_t> out(wire_frame, 'x');
    std::vector<std::uint8_t> in(wire_frame);
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
        }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) co_await asio::async_read(server, asio::buffer(in), asio::use_awaitable);
        }, asio::detached);
        io.restart();
        io.run();
        total += std::chrono::steady_clock::now() - start;
    }
    bare_seconds_per_byte[size] = seconds_per_byte(state, total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

void BM_SecretBoxAlone(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = kBatchBytes / size;
    FrameCipher sender(bench_key());
    FrameCipher receiver(bench_key());
    const std::vector<std::uint8_t> body(size, 'x');
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < frames; ++i) {
            auto sealed = sender.encrypt(body);
            qel::bytes_codec::Bytes frame(std::span<const std::uint8_t>(sealed.data(), sealed.size()));
            if (!receiver.decrypt(frame).ok()) state.SkipWithError("decryption failed");
            benchmark::DoNotOptimize(frame);
        }
        total += std::chrono::steady_clock::now() - start;
    }
    box_seconds_per_byte[size] = seconds_per_byte(state, total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

void framed(benchmark::State& state, bool cipher) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = kBatchBytes / size;
    asio::io_context io;
    auto [client, server] = socket_pair(io);
    const auto client_local = client.local_endpoint();
    const auto server_local = server.local_endpoint();
    auto sender = FramedTcpStream::from_stream(qel::tcp::make_tcp_byte_stream(std::move(client)), client_local);
    auto receiver = FramedTcpStream::from_stream(qel::tcp::make_tcp_byte_stream(std::move(server)), server_local);
    if (cipher) {
        sender.install_cipher(FrameCipher(bench_key()));
        receiver.install_cipher(FrameCipher(bench_key()));
    }
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) {
                if (!(co_await sender.send_bytes(std::vector<std::uint8_t>(size, 'x'))).ok()) state.SkipWithError("send failed");
            }
        }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) {
                auto frame = co_await receiver.next();
                if (!frame.ok() || !frame->has_value() || (**frame).size() != size) state.SkipWithError("receive failed");
            }
        }, asio::detached);
        io.restart();
        io.run();
        total += std::chrono::steady_clock::now() - start;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
    const double mine = seconds_per_byte(state, total);
    if (cipher) {
        state.counters["x_bare_box"] = mine / (bare_seconds_per_byte[size] + box_seconds_per_byte[size]);
    } else {
        state.counters["x_bare"] = mine / bare_seconds_per_byte[size];
    }
}

void BM_FramedTcp(benchmark::State& state) { framed(state, false); }
void BM_FramedTcpWithCipher(benchmark::State& state) { framed(state, true); }

// The references run first: the framed benchmarks' ratios read their results.
BENCHMARK(BM_BareTcp)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_SecretBoxAlone)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_FramedTcp)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_FramedTcpWithCipher)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
