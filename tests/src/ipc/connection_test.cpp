// IPC connection at the frame level against real Unix-domain sockets: connect with a time
// limit, framed reads with their end-of-stream rules, reads with a deadline, and sends.
#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "standin/fake/console_owner.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick::ipc;

using qel::test::run;

// A body and a failure become one string, so a table can list both in sequence. The "error: "
// prefix tells them apart: an empty body gives "", a closed stream gives "error: reset by the
// peer".
std::string text_of(const qel::Result<FrameBody>& r) {
    return r ? std::string(r->view()) : "error: " + r.error().text;
}

// The socket is bound but does not listen, so a caller that wants connections calls listen itself,
// and the caller closes the descriptor.
int bind_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    return fd;
}

// A stream socket may take only part of the bytes, so the view shrinks by what was taken until
// nothing is left. A failing ASSERT leaves only this helper, and the calling test goes on.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Blocks until count bytes have come or the stream ends or fails. In the latter cases the result
// is shorter than asked, so comparing it with the expected bytes also catches a stream that
// stopped early.
std::string read_exactly(int fd, std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Builds the expected header without the codec under test. The length sits above two tag bits: 5
// bytes give 5 << 2 = 20 in one byte, and 300 bytes give 300 << 2 | 1 = 1201 = 0x04b1, sent low
// byte first as b1 04. The two-byte form holds lengths up to 16383; larger bodies must not be
// framed here.
std::string frame(std::string_view body) {
    std::string out;
    const std::size_t n = body.size();
    if (n < 64) {
        out.push_back(static_cast<char>(n << 2));
    } else {
        const std::uint32_t v = static_cast<std::uint32_t>((n << 2) | 1);
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out + std::string(body);
}

// A listening socket in a temporary directory and the accepted peer of one client.
class ConnectionTest : public ::testing::Test {
protected:
    // Listening starts before a client connects, so a connect can finish against the backlog
    // before accept is called. That lets connect() below work on one thread.
    void SetUp() override {
        path_ = (dir_.path() / "ipc").string();
        listener_ = bind_unix(path_);
        ASSERT_EQ(::listen(listener_, 16), 0);
    }
    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    // The fixture tracks a single peer, so a test that connects again must call close_peer first,
    // or the earlier descriptor is overwritten and stays open.
    IpcConnection connect() {
        auto conn = run(io_, connect_ipc_endpoint(path_, 1000));
        EXPECT_TRUE(conn) << conn.error().text;
        peer_ = ::accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        return std::move(conn).value();
    }
    void close_peer() {
        ::close(peer_);
        // TearDown skips a negative value. Without this the same number would be closed twice, and
        // by then it could belong to another open descriptor.
        peer_ = -1;
    }

    asio::io_context io_;
    qel::test::TempDir dir_;
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
};

TEST_F(ConnectionTest, ConnectsAndCarriesFramesBothWays) {
    auto conn = connect();
    const std::string body = "{\"t\":\"SyncConfig\",\"c\":null}";
    auto sent = run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(read_exactly(peer_, body.size() + 1), frame(body));

    write_all(peer_, frame("pong"));
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "pong");
}

TEST_F(ConnectionTest, ConnectTriesTheAttemptBeforeAZeroDeadline) {
    auto conn = run(io_, connect_ipc_endpoint(path_, 0));
    EXPECT_TRUE(conn) << conn.error().text;
}

TEST_F(ConnectionTest, ConnectFailsAtOnceWithTheSystemError) {
    struct Case {
        std::string path;
        std::string error;
    };
    const int unlistened = bind_unix((dir_.path() / "bound").string());
    // Two errors come from the system and two from checks of the path itself. A bound socket that
    // does not listen leaves a file at its path, which separates error 111 from error 2. The long
    // path is one byte over the limit, 103 + 1 = 104. The last path is given its length of 8,
    // since a plain literal would end at its NUL byte.
    const std::vector<Case> cases = {
        {(dir_.path() / "missing").string(), "No such file or directory (os error 2)"},
        {(dir_.path() / "bound").string(), "Connection refused (os error 111)"},
        {std::string(kMaxSocketPathBytes + 1, 'a'), "socket path of 104 bytes is too long (at most 103)"},
        {std::string("/tmp/a\0b", 8), "socket path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto conn = run(io_, connect_ipc_endpoint(c.path, 60'000));
        ASSERT_FALSE(conn) << c.path;
        EXPECT_EQ(conn.error().text, c.error);
        // Fails without waiting for the (long) time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    ::close(unlistened);
}

TEST_F(ConnectionTest, FullBacklogIsAFailedConnect) {
    // Nobody accepts; once the backlog is full a non-blocking connect fails with EAGAIN,
    // which must come out as an error, not as a connection.
    const std::string path = (dir_.path() / "tiny").string();
    const int tiny = bind_unix(path);
    ASSERT_EQ(::listen(tiny, 0), 0);
    // The client ends are kept alive so that the connections made so far stay open while the queue
    // fills. The 64 attempts only bound the loop, which stops at the first failure.
    std::vector<IpcConnection> held;
    std::optional<std::string> failure;
    for (int i = 0; i < 64 && !failure; ++i) {
        auto conn = run(io_, connect_ipc_endpoint(path, 1000));
        if (conn) {
            held.push_back(std::move(conn).value());
        } else {
            failure = conn.error().text;
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "Resource temporarily unavailable (os error 11)");
    ::close(tiny);
}

TEST_F(ConnectionTest, DeadlinePassesWhileTheAttemptIsInProgress) {
    // An "in progress" socket that never becomes writable: one end of a pair whose send buffer
    // is full. A writable one connects even with a limit of 0.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    std::string chunk(65536, 'x');
    // Both ends are non-blocking, so the loop ends when send returns -1 for lack of room. Nobody
    // reads pair[1], so pair[0] stays unwritable.
    while (::send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    const int stuck = pair[0];
    // The third argument takes the place of the real attempt: it ignores the path and hands back
    // an open descriptor marked as in progress. The test closes only the far ends of both pairs
    // and leaves the handed-over ends to the connection code.
    auto late = run(io_, connect_ipc_endpoint(path_, 30, [stuck](const std::string&) {
        return qel::Result<StartedConnect>(StartedConnect{stuck, true});
    }));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "deadline has elapsed");

    int ready[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ready), 0);
    const int writable = ready[0];
    // An empty send buffer makes this end writable at once, so readiness has to be looked at
    // before the limit of 0.
    auto prompt = run(io_, connect_ipc_endpoint(path_, 0, [writable](const std::string&) {
        return qel::Result<StartedConnect>(StartedConnect{writable, true});
    }));
    EXPECT_TRUE(prompt);
    ::close(pair[1]);
    ::close(ready[1]);
}

TEST_F(ConnectionTest, EndOfStreamOutcomes) {
    struct Case {
        const char* name;
        std::string sent_before_close;
        std::vector<std::string> outcomes;
    };
    // The cut points follow from the header. Eight bytes of the 21-byte body's frame are one
    // header byte and 7 body bytes. The byte 01 has the two-byte tag but no second byte. The bytes
    // b1 04 read as 1201, and 1201 >> 2 announces 300 body bytes. An empty body is a frame of its
    // own, the byte 00, and is not taken for the end.
    const std::vector<Case> cases = {
        {"closed without a byte", "", {"error: reset by the peer"}},
        {"closed at a frame boundary", frame("one") + frame(""), {"one", "", "error: reset by the peer"}},
        {"closed inside a body", frame("a body of some length").substr(0, 8),
         {"error: bytes remaining on stream", "error: reset by the peer"}},
        {"closed inside a header", std::string("\x01", 1), {"error: bytes remaining on stream", "error: reset by the peer"}},
        // The header is complete and taken by the codec, but no body byte came.
        {"closed after a whole header", std::string("\xb1\x04", 2),
         {"error: bytes remaining on stream", "error: reset by the peer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connect();
        write_all(peer_, c.sent_before_close);
        // The peer has nothing unread when it closes, so the bytes it wrote still reach the client
        // before the end of the stream. With unread data the client would see a reset instead.
        close_peer();
        for (const auto& expected : c.outcomes) EXPECT_EQ(text_of(run(io_, conn.next_frame())), expected);
        // Once the end was reported, further calls read the socket again and see the end.
        EXPECT_EQ(text_of(run(io_, conn.next_frame())), "error: reset by the peer");
    }
}

TEST_F(ConnectionTest, FrameSplitOverManyWritesAndManyFramesInOneWrite) {
    auto conn = connect();
    const std::string body(300, 'b');
    const std::string bytes = frame(body) + frame("x") + frame("yz");
    // The 300-byte body has a two-byte header, so 302 single-byte writes arrive with pauses, and
    // the header has to be pieced together as well as the body. The writer needs a thread because
    // next_frame occupies this one until the frame is whole.
    std::thread writer([this, bytes, body] {
        for (char ch : bytes.substr(0, frame(body).size())) {
            write_all(peer_, std::string_view(&ch, 1));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        write_all(peer_, bytes.substr(frame(body).size()));
    });
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), body);
    writer.join();
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "x");
    // Already complete in the read buffer: returned even with a limit of 0.
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(0))), "yz");
}

TEST_F(ConnectionTest, NextWithTimeLimit) {
    auto conn = connect();
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(0))), "error: deadline has elapsed");
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(30))), "error: deadline has elapsed");

    // Bytes waiting on the socket are read before a limit of 0 is looked at.
    write_all(peer_, frame("ready"));
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(0))), "ready");

    // Half a frame before the deadline stays buffered; the rest completes it later.
    const std::string whole = frame("split across a deadline");
    // The frame has 1 + 23 = 24 bytes. The first 10 are the header and 9 body bytes; the other 14
    // come after the timeout. If the timed-out read lost what it had taken, the stream would be
    // out of step with its headers from here on.
    write_all(peer_, whole.substr(0, 10));
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(20))), "error: deadline has elapsed");
    write_all(peer_, whole.substr(10));
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(1000))), "split across a deadline");

    // A frame that arrives while waiting ends the wait.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_all(peer_, frame("late"));
    });
    EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(10'000))), "late");
    late.join();
}

TEST_F(ConnectionTest, ReadFailureIsReportedOnceThenEndOfStream) {
    auto conn = connect();
    // The peer closes with our frame still unread in its queue: our read fails with a reset.
    const std::string body = "unread";
    ASSERT_TRUE(run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})));
    close_peer();
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "error: Connection reset by peer (os error 104)");
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "error: reset by the peer");
}

TEST_F(ConnectionTest, SendToAClosedPeerFailsWithoutSignal) {
    // With the default disposition a SIGPIPE would end the test process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    auto conn = connect();
    close_peer();
    const std::string body = "anyone there?";
    auto sent = run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
    // Restored before the assertion, since a failing ASSERT returns at once and would leave the
    // changed disposition to later tests in this process.
    std::signal(SIGPIPE, previous);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "Broken pipe (os error 32)");
}

TEST_F(ConnectionTest, AbandonedSendGoesOutAheadOfTheNextFrame) {
    using namespace asio::experimental::awaitable_operators;
    auto conn = connect();
    const std::string big(4 << 20, 'B');  // far more than the socket buffers hold
    const std::vector<std::uint8_t> big_bytes(big.begin(), big.end());
    asio::steady_timer stop(io_);
    stop.expires_after(std::chrono::milliseconds(20));
    // The operator yields a variant whose index names the operation that finished first, and it
    // cancels the other, so index 1 means the timer won and the send was abandoned halfway. The
    // temporary lambda holds the captured references and lives until this full expression ends,
    // when run already has the result.
    auto raced = run(io_, [&]() -> asio::awaitable<bool> {
        auto r = co_await (conn.send_frame(big_bytes) || stop.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    }());
    ASSERT_FALSE(raced) << "the send should still have been waiting";
    // Part of the frame is already in the socket, so the rest cannot be thrown away: the peer
    // would take the next header for body bytes.
    ASSERT_GT(conn.pending_write_bytes(), 0u);

    std::string received;
    // The send below finishes only when someone drains the socket, hence the thread. The count is
    // 4 header bytes, 4194304 body bytes and 1 + 4 for the tail, 4194313 in all. The big header
    // has four bytes since 4194304 << 2 is 2 to the 24th and no longer fits in three.
    std::thread reader([&] { received = read_exactly(peer_, 4 + big.size() + 1 + 4); });
    const std::string tail = "tail";
    auto sent = run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}));
    reader.join();
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(conn.pending_write_bytes(), 0u);
    ASSERT_EQ(received.size(), 4 + big.size() + 1 + 4);
    EXPECT_EQ(received.substr(4, big.size()), big);
    EXPECT_EQ(received.substr(4 + big.size()), frame("tail"));
}

TEST_F(ConnectionTest, SendToAPeerThatNeverReadsEndsAtTheStallLimit) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::milliseconds(200);
    auto conn = connect();
    conn.set_send_stall_limit(kLimit);
    const std::vector<std::uint8_t> big(4 << 20, 'B');  // far more than the socket buffers hold
    const auto started = Clock::now();
    auto sent = run(io_, conn.send_frame(big));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "deadline has elapsed");
    EXPECT_GE(Clock::now() - started, kLimit);
    // What waited for the peer is dropped, and the stream is ended both ways: the next read
    // meets its end, and the next send fails at once instead of waiting again.
    EXPECT_EQ(conn.pending_write_bytes(), 0u);
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "error: reset by the peer");
    const std::string small = "more";
    // Nobody has read from the peer, so a send that waited for room would end with the deadline
    // text again. The broken-pipe text shows that it did not wait.
    auto again = run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(small.data()), small.size()}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Broken pipe (os error 32)");
}

// A send that failed at the socket leaves nothing to answer with: the next read reports the end
// of the stream, although the peer's queued frame is still readable from the socket.
TEST_F(ConnectionTest, ASendThatFailedAtTheSocketEndsReading) {
    struct Case {
        const char* name;
        bool peer_closes;  // else the peer never reads and the stall limit cuts it
        const char* error;
    };
    const Case cases[] = {
        {"peer closed", true, "Broken pipe (os error 32)"},
        {"stall limit", false, "deadline has elapsed"},
    };
    const std::vector<std::uint8_t> big(4 << 20, 'B');  // far more than the socket buffers hold
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = connect();
        conn.set_send_stall_limit(std::chrono::milliseconds(200));
        // This frame stays in the client's receive queue the whole time, so the end reported below
        // comes from the connection's own decision and not from an empty socket.
        write_all(peer_, frame("{queued}"));
        if (c.peer_closes) close_peer();
        auto sent = run(io_, conn.send_frame(big));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text, c.error);
        EXPECT_EQ(text_of(run(io_, conn.next_frame())), "error: reset by the peer");
        EXPECT_EQ(text_of(run(io_, conn.next_frame_timeout(0))), "error: reset by the peer");
        // The stall row leaves its peer open, and the next connect() would overwrite the
        // descriptor; the other row has already set peer_ to -1.
        if (peer_ >= 0) close_peer();
    }
}

TEST_F(ConnectionTest, SlowReaderThatKeepsReadingIsNeverCutOff) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::milliseconds(1000);
    // With 16384-byte chunks the 2097152-byte body needs at least 128 reads, and 10 ms pauses
    // between them make about 1.28 s, above the limit of 1 s, while a single gap stays far below
    // it. A larger chunk or a shorter pause could bring the send under one limit and fail the last
    // check.
    constexpr std::size_t kChunk = 16 << 10;
    auto conn = connect();
    conn.set_send_stall_limit(kLimit);
    // The whole send takes longer than the limit, but the peer takes bytes far more often.
    const std::vector<std::uint8_t> body(2 << 20, 'S');
    const std::size_t frame_size = qel::bytes_codec::frame_header(body.size())->size + body.size();
    std::size_t received = 0;
    std::thread reader([&] {
        std::string chunk(kChunk, '\0');
        for (;;) {
            const ssize_t n = ::read(peer_, chunk.data(), chunk.size());
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
            if (received >= frame_size) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = Clock::now();
    auto sent = run(io_, conn.send_frame(body));
    // Measured before the join, so the time is the sender's alone; the reader may still be
    // draining what the socket buffer holds.
    const auto took = Clock::now() - started;
    reader.join();
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(received, frame_size);
    EXPECT_GT(took, kLimit) << "the send finished within one limit: nothing shows the clock starting again";
}

TEST_F(ConnectionTest, OversizedBodyIsRefusedAndTheConnectionStaysUsable) {
    auto conn = connect();
    write_all(peer_, frame("{queued}"));
    // A 1 GiB read-only mapping that is never touched: no memory is committed for it.
    const std::size_t huge = std::size_t{1} << 30;
    // Shifted left by two as in frame(), 2 to the 30th becomes 2 to the 32nd, one more than 32
    // bits can hold. The refusal has to come from the length alone: a send that copied the body
    // first would read through the whole mapping.
    void* mapping = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto refused = run(io_, conn.send_frame({static_cast<const std::uint8_t*>(mapping), huge}));
    ::munmap(mapping, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Overflow");
    // The refusal leaves no part of a frame behind, so the next one starts at a frame boundary.
    // Unlike a send that failed at the socket, it does not end reading either, as the queued frame
    // below shows.
    EXPECT_EQ(conn.pending_write_bytes(), 0u);

    const std::string body = "after";
    ASSERT_TRUE(run(io_, conn.send_frame({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})));
    EXPECT_EQ(read_exactly(peer_, 6), frame("after"));
    EXPECT_EQ(text_of(run(io_, conn.next_frame())), "{queued}");
}

// A stand-in message model: a valid message is a text in braces.
struct Note {
    std::string text;
};
// The size test comes first because front and back on an empty view are undefined. Only the outer
// characters are checked, so "{ok}" passes and "{trailing} x" fails on its last one.
qel::Result<Note> read_note(std::string_view text) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return qel::Error("not a note");
    return Note{std::string(text)};
}
qel::Result<void> write_note(const Note& note, std::string& out) {
    if (note.text.empty()) return qel::Error("nothing to write");
    out += note.text;
    return qel::ok();
}

TEST_F(ConnectionTest, FramesThatAreNoMessageAreDroppedAndReadingGoesOn) {
    auto conn = connect();
    write_all(peer_, frame("") + frame("\xff\xfe{}") + frame("{trailing} x") + frame("{ok}"));
    // The outcome has two layers: an error means the read itself failed, a success without a value
    // means one frame was dropped. So each of the three bad frames takes one call, and the fourth
    // is still in line.
    for (const char* name : {"empty body", "not UTF-8", "not a valid message"}) {
        auto outcome = run(io_, conn.next_message<Note>(read_note));
        ASSERT_TRUE(outcome) << name << ": " << outcome.error().text;
        EXPECT_FALSE(outcome->has_value()) << name;
    }
    auto valid = run(io_, conn.next_message<Note>(read_note, 0));
    ASSERT_TRUE(valid && valid->has_value());
    EXPECT_EQ((*valid)->text, "{ok}");
    close_peer();
    auto ended = run(io_, conn.next_message<Note>(read_note));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "reset by the peer");
}

TEST_F(ConnectionTest, WriterFailureSendsNothing) {
    auto conn = connect();
    auto failed = run(io_, conn.send_message(Note{}, write_note));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "nothing to write");
    EXPECT_EQ(conn.pending_write_bytes(), 0u);
    ASSERT_TRUE(run(io_, conn.send_message(Note{"{hi}"}, write_note)));
    // Bytes left behind by the failed message would show up ahead of this frame: the 5 bytes must
    // be the header 4 << 2 = 16 and "{hi}".
    EXPECT_EQ(read_exactly(peer_, 5), frame("{hi}"));
}

TEST_F(ConnectionTest, DataMessagesBothWays) {
    auto conn = connect();
    ASSERT_TRUE(run(io_, conn.send(Data{data::SyncConfig{}})));
    EXPECT_EQ(read_exactly(peer_, 28), frame(R"({"t":"SyncConfig","c":null})"));

    // The byte c3 announces a two-byte UTF-8 sequence, but 28 does not continue it, and the next
    // text lacks "c". The last one has its keys in the opposite order and must still be accepted.
    write_all(peer_, frame("\xc3\x28") + frame(R"({"t":"Theme"})") + frame(R"({"c":"dark","t":"Theme"})"));
    for (const char* name : {"not UTF-8", "no valid message"}) {
        auto outcome = run(io_, conn.next());
        ASSERT_TRUE(outcome) << name << ": " << outcome.error().text;
        EXPECT_FALSE(outcome->has_value()) << name;
    }
    auto theme = run(io_, conn.next_timeout(1000));
    ASSERT_TRUE(theme && theme->has_value());
    EXPECT_TRUE((**theme == Data{data::Theme{"dark"}}));
    auto late = run(io_, conn.next_timeout(0));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, kDeadlineElapsed);
}

}  // namespace

namespace {

// connect_ipc's socket paths, and the per-thread console-user switch with a chosen console.
class ConnectIpcTest : public ::testing::Test {
protected:
    // The app name goes into the socket paths, so a unique one keeps this test's directories in
    // /tmp apart from others. It outlives the fixture, so TearDown puts the old name back.
    void SetUp() override {
        previous_app_ = qel::config::app_name();
        app_ = qel::test::unique_name("TwConn");
        qel::config::set_app_name(app_);
    }
    // The switch would otherwise stay on for later tests on this thread. The removal takes an
    // error_code, so a failure to remove the directory does not throw.
    void TearDown() override {
        set_console_user_ipc_target(false);
        qel::config::set_app_name(previous_app_);
        std::error_code ec;
        std::filesystem::remove_all("/tmp/" + app_ + "-" + std::to_string(::geteuid()), ec);
    }

    asio::io_context io_;
    std::string app_;
    std::string previous_app_;
    standin::fake::ScopedConsoleDevice console_;
};

TEST_F(ConnectIpcTest, PathsOfPostfixes) {
    const std::string euid = std::to_string(::geteuid());
    EXPECT_EQ(ipc_connect_target("_service")->path, "/tmp/" + app_ + "-service/ipc_service");
    EXPECT_EQ(ipc_connect_target("_uinput_1")->path, "/tmp/" + app_ + "-service/ipc_uinput_1");
    EXPECT_EQ(ipc_connect_target("")->path, "/tmp/" + app_ + "-" + euid + "/ipc");
    EXPECT_EQ(ipc_connect_target("_cm")->path, "/tmp/" + app_ + "-" + euid + "/ipc_cm");
}

TEST_F(ConnectIpcTest, ConnectsToTheMainChannelAndFailsAtOnceWithoutServer) {
    const std::string dir = "/tmp/" + app_ + "-" + std::to_string(::geteuid());
    std::filesystem::create_directories(dir);
    const int listener = bind_unix(dir + "/ipc");
    ASSERT_EQ(::listen(listener, 4), 0);
    auto conn = run(io_, connect_ipc("", 1000));
    EXPECT_TRUE(conn) << conn.error().text;
    // The directory exists by now, so what is missing is the socket file itself, and the 60-second
    // limit must not be waited out.
    auto missing = run(io_, connect_ipc("_nobody", 60'000));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    ::close(listener);
}

TEST_F(ConnectIpcTest, ConsoleUserTargetOnlyWhenSwitchedOnAsRootForTheMainChannel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A console device owned by a chosen user; no "--server" process runs this test binary.
    qel::test::TempDir dir;
    const auto console = dir.path() / "console";
    std::ofstream(console) << "";
    ASSERT_EQ(::chown(console.c_str(), 4242, 4242), 0);
    console_->set_path(console.string());

    EXPECT_EQ(ipc_connect_target("")->path, "/tmp/" + app_ + "-0/ipc");
    EXPECT_FALSE(ipc_connect_target("")->console_user.has_value());
    set_console_user_ipc_target(true);
    EXPECT_EQ(ipc_connect_target("")->path, "/tmp/" + app_ + "-4242/ipc");
    EXPECT_EQ(ipc_connect_target("")->console_user, 4242u);
    EXPECT_EQ(ipc_connect_target("_cm")->path, "/tmp/" + app_ + "-0/ipc_cm");

    // The switch belongs to the thread that set it.
    bool other_thread_sees = true;
    // The flag starts as true and the thread is joined in the same statement, so the check can
    // pass only if the thread really wrote false.
    std::thread([&] { other_thread_sees = console_user_ipc_target(); }).join();
    EXPECT_FALSE(other_thread_sees);

    // The switch is still on here. Without a device there is no console owner, and no server
    // process supplies a user either, so the result is an error and not a fall back to root's own
    // path.
    console_->set_path((dir.path() / "absent").string());
    auto none = ipc_connect_target("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "No --server process found for user main IPC");
}

}  // namespace
