// The liveness probe against real listening sockets that answer in different ways.
#include <chrono>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/connection.hpp"
#include "ipc/fs/probe.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::ipc::IpcConnection;
using tarnwick::ipc::fs::probe_ipc_socket_at;
using Acceptor = asio::local::stream_protocol::acceptor;

// The view borrows the characters instead of copying them, so the text must outlive the send that
// reads it. The string literals and table entries passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// How a test server treats the probe's connection.
// Body answers the request with the case's own frame body.
enum class Answer { Body, DocumentsLate, Close, Nothing };

// Filled by the server coroutine and read by the test only after that coroutine has finished,
// because the probe can return its verdict while the server is still at work.
struct ServerState {
    bool received_bytes = false;
};

// Accepts one connection and returns. The acceptor and the state are held by reference across the
// suspensions, so the caller must keep both alive until the coroutine ends.
asio::awaitable<void> serve(Acceptor& acceptor, Answer answer, std::string_view body, ServerState& state) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    IpcConnection conn(std::move(sock));
    // The probe closing its end ends this wait at once when it sends nothing.
    auto request = co_await conn.next_frame_timeout(2000);
    // A time-out, a closed peer and a broken frame all count as nothing received, which is the
    // expected outcome when the probe only connects.
    state.received_bytes = request.ok();
    if (!request.ok()) co_return;
    EXPECT_EQ(request->view(), R"({"t":"SyncConfig","c":null})");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    switch (answer) {
        case Answer::Body:
            co_await conn.send_frame(bytes_of(body));
            break;
        case Answer::DocumentsLate:
            // These documents would be accepted if they came promptly, so the delay alone has to
            // turn the verdict to false.
            timer.expires_after(std::chrono::milliseconds(1300));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await conn.send_frame(bytes_of(R"({"t":"SyncConfig","c":[{},{}]})"));
            break;
        case Answer::Close:
        case Answer::Nothing:
            // Returning destroys `conn` and so closes the socket: the probe, having sent its
            // request, meets the end of the stream instead of a reply.
            co_return;
    }
    // Keep the connection open until the probe has decided and closed its end.
    (void)co_await conn.next_frame_timeout(2000);
}

// The server coroutine was spawned on the same `io`, so it makes progress during this call as
// well.
bool run_probe(asio::io_context& io, const std::string& postfix, const std::string& path) {
    return qel::test::run(io, probe_ipc_socket_at(postfix, path));
}

TEST(ProbeIpcSocket, AnswersTable) {
    struct Case {
        const char* name;
        const char* postfix;
        Answer answer;
        const char* body;
        bool alive;
        // Tells a verdict based on a reply from one based on the connect alone, which `alive`
        // cannot do: both can be true.
        bool server_reads;
    } cases[] = {
        {"documents within the limit", "_service", Answer::Body, R"({"t":"SyncConfig","c":[{},{}]})", true, true},
        {"documents, content first", "_service", Answer::Body, R"({"c":[{},{}],"x":0,"t":"SyncConfig"})", true, true},
        {"documents, array form", "_service", Answer::Body, R"(["SyncConfig",[{},{}]])", true, true},
        {"documents after the limit", "_service", Answer::DocumentsLate, "", false, true},
        {"SyncConfig without payload", "_service", Answer::Body, R"({"t":"SyncConfig"})", false, true},
        {"SyncConfig with null", "_service", Answer::Body, R"({"c":null,"t":"SyncConfig"})", false, true},
        {"documents, then trailing text", "_service", Answer::Body, R"({"t":"SyncConfig","c":[{},{}]}x)", false, true},
        {"documents, object not closed", "_service", Answer::Body, R"({"t":"SyncConfig","c":[{},{}])", false, true},
        {"one document only", "_service", Answer::Body, R"({"t":"SyncConfig","c":[{}]})", false, true},
        {"another message", "_service", Answer::Body, R"({"t":"Close"})", false, true},
        {"a body that is no message", "_service", Answer::Body, "\xFF\xFE", false, true},
        {"server closes", "_service", Answer::Close, "", false, true},
        {"other postfix: a connect suffices, nothing is sent", "_uinput_x", Answer::Nothing, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since binding to a path fails while a socket file from an
        // earlier case is still there.
        qel::test::TempDir tmp;
        const std::string path = (tmp.path() / "ipc").string();
        asio::io_context io;
        // This constructor binds and listens, so the probe can connect even before the server
        // coroutine reaches its accept.
        Acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
        ServerState state;
        bool served = false;
        // The lambda refers to locals of this iteration. That holds because the loop below keeps
        // the iteration from ending before `served` is set.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await serve(acceptor, c.answer, c.body, state);
            served = true;
        }, asio::detached);
        EXPECT_EQ(run_probe(io, c.postfix, path), c.alive);
        while (!served) io.run_one_for(std::chrono::milliseconds(20));
        EXPECT_EQ(state.received_bytes, c.server_reads);
    }
}

TEST(ProbeIpcSocket, NothingServesThePath) {
    qel::test::TempDir tmp;
    asio::io_context io;
    EXPECT_FALSE(run_probe(io, "_service", (tmp.path() / "absent").string()));

    // A socket file whose server is gone: connection refused.
    const std::string path = (tmp.path() / "stale").string();
    // Binding creates the socket file, and closing the descriptor does not remove it, which leaves
    // a path that exists with nobody listening.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed, so the copied path is followed by a null and the full structure
    // size can be given to bind.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    EXPECT_FALSE(run_probe(io, "_service", path));
    // For this postfix a connect is enough to count as alive, so the refusal itself must give
    // false.
    EXPECT_FALSE(run_probe(io, "_x", path));
}

}  // namespace
