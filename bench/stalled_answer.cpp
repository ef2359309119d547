// Bytes an IPC connection holds while a large answer waits for a peer that never reads: an
// Options answer of 1 and 4 MiB sent over a socket pair, measured with the C library's count
// of bytes in use once the send waits for the socket. The counter `held_per_answer_byte` is
// what the send holds beyond the message its caller keeps, per byte of the frame (goal: about
// 1, the frame in the write buffer; the caller's message adds one more answer's worth).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::ipc::Data;
using tarnwick::ipc::IpcConnection;
using tarnwick::ipc::UnixSocket;
namespace data = tarnwick::ipc::data;

std::size_t bytes_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_StalledAnswerHeld(benchmark::State& state) {
    const auto option_bytes = static_cast<std::size_t>(state.range(0));
    const Data answer(data::Options{tarnwick::ipc::TextMap{{"large", std::string(option_bytes, 'L')}}});
    const double frame_bytes = static_cast<double>(tarnwick::ipc::write_data_json(answer).size());
    double held = 0;
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        asio::io_context io(1);
        UnixSocket socket(io);
        socket.assign(asio::local::stream_protocol(), fds[0]);
        std::optional<IpcConnection> conn(std::in_place, std::move(socket));
        const std::size_t before = bytes_in_use();
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                (void)co_await conn->send(answer);
                done = true;
            },
            asio::detached);
        // Runs the send until it waits for the socket, which the peer never drains.
        io.poll();
        held = static_cast<double>(bytes_in_use()) - static_cast<double>(before);
        ::close(fds[1]);
        io.run();
        if (!done) state.SkipWithError("the send did not end after the peer closed");
    }
    state.counters["held_per_answer_byte"] = held / frame_bytes;
}
BENCHMARK(BM_StalledAnswerHeld)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
