// The IPC server against the real file system and real peer processes: listener creation,
// previous instances, simultaneous starts and the accept loop's peer checks.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "ipc/server.hpp"
#include "ipc/message/data.hpp"
#include "lib/log.hpp"
#include "support/files.hpp"
#include "support/ipc_peer.hpp"
#include "support/result_matchers.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarnwick::ipc::IpcConnection;
using tarnwick::ipc::IpcListener;
using qel::log::Level;
using qel::test::read_file;
using qel::test::run;
using ::qel::test::IsError;

constexpr uid_t kOtherUid = 65534;
// Environment of a test binary started as a competing service instance.
constexpr const char* kInstanceEnv = "TW_TEST_IPC_INSTANCE_APP";

void set_app_name(const std::string& name) { qel::config::set_app_name(name); }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs `io` until the child exits; gives its exit status.
int run_until_exit(asio::io_context& io, pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        io.run_one_for(std::chrono::milliseconds(5));
    }
}

// The answer a live service gives to a configuration request: both documents.
constexpr std::string_view kDocumentsAnswer = R"({"t":"SyncConfig","c":[{},{}]})";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Descriptor flags of the connection the greeting task last served.
std::atomic<int> greeted_fd_flags{-1};

// Connection task of a test server: greets each admitted peer with one byte and ends when
// the peer goes.
asio::awaitable<void> greeting_task(IpcConnection conn, std::string) {
    greeted_fd_flags = fcntl(conn.native_handle(), F_GETFD);
    const char hello = 'h';
    co_await asio::async_write(conn.socket(), asio::buffer(&hello, 1), asio::as_tuple(asio::use_awaitable));
    while ((co_await conn.next_frame()).ok()) {
    }
}

// Connection task of a live service: answers a configuration request with both documents.
asio::awaitable<void> answering_task(IpcConnection conn, std::string) {
    for (;;) {
        auto frame = co_await conn.next_frame();
        if (!frame.ok()) co_return;
        auto request = tarnwick::ipc::read_data_json(frame->view());
        const auto* sync = request ? std::get_if<tarnwick::ipc::data::SyncConfig>(&*request) : nullptr;
        if (sync != nullptr && !sync->value) co_await conn.send_frame(bytes_of(kDocumentsAnswer));
    }
}

// Connection task that breaks at once.
asio::awaitable<void> throwing_task(IpcConnection, std::string) {
    throw std::runtime_error("the task broke");
    co_return;
}

// Each test serves under an application name of its own and removes its directories.
class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = qel::test::unique_name("twsrv");
        set_app_name(app_);
        service_dir_ = "/tmp/" + app_ + "-service";
        user_dir_ = "/tmp/" + app_ + "-" + std::to_string(geteuid());
        socket_ = service_dir_ / "ipc_service";
        pid_file_ = service_dir_ / "ipc_service.pid";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(service_dir_, ec);
        fs::remove_all(user_dir_, ec);
    }

    std::string app_;
    fs::path service_dir_, user_dir_, socket_, pid_file_;
};

TEST_F(IpcServerTest, FreshStartCreatesDirectorySocketAndPidFile) {
    asio::io_context io;
    qel::log::ScopedCapture capture;
    const mode_t old_umask = umask(077);
    auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    umask(old_umask);
    ASSERT_OK(listener);
    EXPECT_EQ(listener->path, socket_.string());
    EXPECT_EQ(mode_of(service_dir_), 0711u);
    EXPECT_EQ(mode_of(socket_), 0666u);
    EXPECT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(mode_of(pid_file_), 0600u);
    EXPECT_EQ(read_file(pid_file_), std::to_string(getpid()));
    EXPECT_TRUE(capture.sink().contains("Started protected ipc service server: postfix=_service"));

    // A per-user postfix: private directory and socket.
    auto other = run(io, tarnwick::ipc::create_ipc_listener("_x"));
    ASSERT_OK(other);
    EXPECT_EQ(mode_of(user_dir_), 0700u);
    EXPECT_EQ(mode_of(user_dir_ / "ipc_x"), 0600u);
    EXPECT_EQ(read_file(user_dir_ / "ipc_x.pid"), std::to_string(getpid()));
    EXPECT_TRUE(capture.sink().contains("Started ipc_x server at path: " + (user_dir_ / "ipc_x").string()));
}

TEST_F(IpcServerTest, SocketPathOf103BytesBindsAnd104Fails) {
    // "/tmp/" + name + "-service" + "/ipc_service": 25 bytes beside the name.
    constexpr std::size_t kFixedBytes = 25;
    for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        SCOPED_TRACE(length);
        const std::string name = app_ + std::string(length - kFixedBytes - app_.size(), 'l');
        set_app_name(name);
        const std::string dir = "/tmp/" + name + "-service";
        const std::string path = dir + "/ipc_service";
        ASSERT_EQ(path.size(), length);
        asio::io_context io;
        qel::log::ScopedCapture capture;
        auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
        if (length == 103) {
            ASSERT_OK(listener);
            EXPECT_EQ(listener->path, path);
            EXPECT_TRUE(fs::is_socket(path));
        } else {
            ASSERT_THAT(listener, IsError());
            EXPECT_TRUE(capture.sink().contains("Failed to start ipc_service server at path " + path + ": "));
            EXPECT_FALSE(fs::exists(path));
        }
        fs::remove_all(dir);
    }
}

// Whether a connection to `path` lands in the backlog of `listener` (and not of some other
// socket at that path): connects, then accepts without waiting.
bool path_reaches(IpcListener& listener, const fs::path& path) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    const bool connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    const int accepted =
        connected ? accept4(listener.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    if (accepted >= 0) close(accepted);
    close(client);
    return accepted >= 0;
}

// Forks; the parent returns the child's pid (or -1) once the child has written one byte to
// ready_fd, the child returns 0 with ready_fd set to the pipe's writing end.
pid_t fork_after_ready(int& ready_fd) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char c;
        (void)read(ready[0], &c, 1);
        close(ready[0]);
        return pid;
    }
    close(ready[0]);
    ready_fd = ready[1];
    return 0;
}

// A local user who owns the socket directory before the service starts swaps it, as fast as
// it can, with a second directory of theirs, until one of them belongs to root. Gives the
// swapping child, already swapping.
pid_t spawn_directory_swapper(const fs::path& dir, const fs::path& other) {
    int ready_fd = -1;
    if (const pid_t pid = fork_after_ready(ready_fd); pid != 0) return pid;
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(3);
    bool told = false;
    for (;;) {
        if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 && !told) {
            (void)write(ready_fd, "r", 1);
            told = true;
        }
    }
}

TEST_F(IpcServerTest, SwappedDirectoryNeverBecomesTheListenersHome) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the service and drop to another user";
    const fs::path other = service_dir_.string() + ".swap";
    constexpr int kRounds = 150;
    int refused = 0;
    asio::io_context io;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::error_code ec;
        fs::remove_all(service_dir_, ec);
        fs::remove_all(other, ec);
        for (const fs::path& d : {service_dir_, other}) {
            ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
            ASSERT_EQ(chmod(d.c_str(), 0777), 0);
            ASSERT_EQ(chown(d.c_str(), kOtherUid, kOtherUid), 0);
        }
        const pid_t swapper = spawn_directory_swapper(service_dir_, other);
        ASSERT_GT(swapper, 0);
        qel::log::ScopedCapture capture;
        auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        if (!listener.ok()) {
            ++refused;
            continue;
        }
        // Listening: then in a directory of root's, mode 0711, that is still at the path.
        struct stat st {};
        ASSERT_EQ(lstat(service_dir_.c_str(), &st), 0);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
        EXPECT_TRUE(path_reaches(*listener, socket_)) << "the socket at the path is not the listener's";
    }
    RecordProperty("refused_starts", refused);
    std::error_code ec;
    fs::remove_all(other, ec);
}

// A process that serves the socket path as another user: bound as root, then it drops its
// user and only then listens, so its peers see the other user. It answers like a service.
pid_t spawn_foreign_server(const std::string& path) {
    int ready_fd = -1;
    if (const pid_t pid = fork_after_ready(ready_fd); pid != 0) return pid;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(2);
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(3);
    if (listen(fd, 8) != 0) _exit(4);
    (void)write(ready_fd, "r", 1);
    for (;;) {
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        char buffer[256];
        (void)read(conn, buffer, sizeof(buffer));
        char frame[64];
        frame[0] = static_cast<char>(kDocumentsAnswer.size() << 2);
        std::memcpy(frame + 1, kDocumentsAnswer.data(), kDocumentsAnswer.size());
        (void)write(conn, frame, kDocumentsAnswer.size() + 1);
        close(conn);
    }
}

TEST_F(IpcServerTest, PreviousInstanceTable) {
    asio::io_context io;
    // A pid file of a dead process: a child that has already been reaped.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);

    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"no pid file", [] {}, true},
        {"pid file of a dead process", [&] { std::ofstream(pid_file_) << dead; }, true},
        {"pid file of a live unrelated process", [&] { std::ofstream(pid_file_) << 1; }, true},
        {"pid file of this very process", [&] { std::ofstream(pid_file_) << getpid(); }, true},
        {"stale socket of a crashed instance",
         [&] {
             std::ofstream(pid_file_) << dead;
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
             close(fd);  // the file stays, nobody listens
         },
         true},
        {"a plain file at the socket path", [&] { std::ofstream(socket_) << "junk"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(service_dir_);
        fs::create_directory(service_dir_);
        chmod(service_dir_.c_str(), 0711);
        c.prepare();
        qel::log::ScopedCapture capture;
        auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
        ASSERT_EQ(listener.ok(), c.starts) << (listener.ok() ? "" : listener.error().text);
        EXPECT_TRUE(fs::is_socket(socket_));
        EXPECT_EQ(read_file(pid_file_), std::to_string(getpid()));
    }
}

TEST_F(IpcServerTest, LiveEarlierServiceRefusesTheStart) {
    asio::io_context io;
    auto first = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    ASSERT_OK(first);
    // Serve the first listener so it answers the probe with its documents.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, sock] = co_await first->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                asio::co_spawn(io, answering_task(IpcConnection(std::move(sock)), "_service"), asio::detached);
            }
        },
        asio::detached);
    struct stat before {};
    ASSERT_EQ(stat(socket_.c_str(), &before), 0);

    qel::log::ScopedCapture capture;
    auto second = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    ASSERT_THAT(second, IsError());
    EXPECT_TRUE(capture.sink().contains("Failed to start ipc_service server at path " + socket_.string() +
                                        ": Address already in use (os error 98)"));
    struct stat after {};
    ASSERT_EQ(stat(socket_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the live socket was left alone
    EXPECT_EQ(read_file(pid_file_), std::to_string(getpid()));
}

TEST_F(IpcServerTest, ServerOfAnotherUserDoesNotCountAsLive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a server of another user";
    fs::create_directory(service_dir_);
    chmod(service_dir_.c_str(), 0711);
    const pid_t foreign = spawn_foreign_server(socket_.string());
    std::ofstream(pid_file_) << foreign;
    asio::io_context io;
    auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
    ASSERT_OK(listener);
    EXPECT_EQ(read_file(pid_file_), std::to_string(getpid()));
}

TEST_F(IpcServerTest, DirectoryOfAnotherUserIsReownedAndScrubbed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directory(service_dir_);
    std::ofstream(socket_) << "planted";
    fs::create_symlink("/etc/passwd", pid_file_);
    chmod(service_dir_.c_str(), 0755);
    ASSERT_EQ(chown(service_dir_.c_str(), kOtherUid, kOtherUid), 0);
    const std::string passwd = read_file("/etc/passwd");

    asio::io_context io;
    auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    ASSERT_OK(listener);
    struct stat st {};
    ASSERT_EQ(stat(service_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_TRUE(fs::is_socket(socket_));
    EXPECT_FALSE(fs::is_symlink(pid_file_));
    EXPECT_EQ(read_file(pid_file_), std::to_string(getpid()));
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
}

TEST_F(IpcServerTest, SymlinkedPidFileOnlyWarns) {
    fs::create_directory(service_dir_);
    chmod(service_dir_.c_str(), 0711);
    qel::test::TempDir elsewhere;
    fs::create_symlink(elsewhere.path() / "target", pid_file_);
    asio::io_context io;
    qel::log::ScopedCapture capture;
    auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    ASSERT_OK(listener);
    EXPECT_TRUE(capture.sink().contains("Failed to write pid file for postfix '_service', path='" + pid_file_.string() +
                                        "', err=failed to open pid file with no-follow '"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "target"));
}

// The descriptor of the listening socket bound to `path` in this process, or -1.
int find_listener_fd(const std::string& path) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_un addr{};
        socklen_t addr_len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 && addr.sun_family == AF_UNIX &&
            path == addr.sun_path) {
            return fd;
        }
    }
    return -1;
}

TEST_F(IpcServerTest, AcceptLoopChecksPeersOnProtectedPostfixesOnly) {
    asio::io_context io;
    std::optional<qel::Error> ended;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await tarnwick::ipc::serve_ipc("_service", greeting_task); },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await tarnwick::ipc::serve_ipc("_open", greeting_task); },
        asio::detached);
    while (!fs::exists(pid_file_) || !fs::exists(user_dir_ / "ipc_open.pid")) io.run_one_for(std::chrono::milliseconds(5));

    // This binary itself, as root, is admitted and greeted.
    const pid_t own = qel::test::spawn_forked_peer(socket_.string());
    EXPECT_EQ(run_until_exit(io, own), geteuid() == 0 ? qel::test::kPeerGotData : qel::test::kPeerReset);
    // Accepted connections, like the listener, never reach programs the service starts.
    const int listener_fd = find_listener_fd(socket_.string());
    ASSERT_GE(listener_fd, 0);
    EXPECT_NE(fcntl(listener_fd, F_GETFD) & FD_CLOEXEC, 0);
    if (geteuid() == 0) {
        ASSERT_GE(greeted_fd_flags.load(), 0);
        EXPECT_NE(greeted_fd_flags.load() & FD_CLOEXEC, 0);
    }
    if (geteuid() == 0) {
        // Another user is closed on before anything is read; on a per-user postfix anyone is served.
        const pid_t other = qel::test::spawn_forked_peer(socket_.string(), kOtherUid);
        EXPECT_EQ(run_until_exit(io, other), qel::test::kPeerReset);
        chmod(user_dir_.c_str(), 0755);
        chmod((user_dir_ / "ipc_open").c_str(), 0666);
        const pid_t anyone = qel::test::spawn_forked_peer((user_dir_ / "ipc_open").string(), kOtherUid);
        EXPECT_EQ(run_until_exit(io, anyone), qel::test::kPeerGotData);
    }
    EXPECT_FALSE(ended.has_value());
}

TEST_F(IpcServerTest, AcceptErrorsArePacedAndTheLoopGoesOn) {
    asio::io_context io;
    std::optional<qel::Error> ended;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await tarnwick::ipc::serve_ipc("_open", greeting_task); },
        asio::detached);
    const fs::path socket = user_dir_ / "ipc_open";
    while (!fs::exists(user_dir_ / "ipc_open.pid")) io.run_one_for(std::chrono::milliseconds(5));

    // Every accept fails while a socket that does not listen stands in for the listener (the
    // sanitizers need descriptors of their own, so descriptor exhaustion cannot be used here).
    const int listener_fd = find_listener_fd(socket.string());
    ASSERT_GE(listener_fd, 0);
    const int saved = dup(listener_fd);
    const int not_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(dup2(not_listening, listener_fd), listener_fd);

    // A client waits in the real listener's backlog meanwhile.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    qel::log::ScopedCapture capture;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
    while (std::chrono::steady_clock::now() < until) io.run_one_until(until);
    std::size_t failures = 0;
    for (const auto& m : capture.sink().messages()) {
        if (m.rfind("Couldn't get client: os error { code: 22, kind: EINVAL, message: ", 0) == 0) ++failures;
    }
    // One failure per pause of about 100 ms, not a spinning loop.
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 6u);

    // With the listener back, the waiting client is accepted and greeted.
    ASSERT_EQ(dup2(saved, listener_fd), listener_fd);
    close(saved);
    close(not_listening);
    std::atomic<ssize_t> got{-2};
    char byte = 0;
    std::thread reader([&] { got = read(client, &byte, 1); });
    while (got == -2) io.run_one_for(std::chrono::milliseconds(5));
    reader.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(byte, 'h');
    close(client);
    EXPECT_FALSE(ended.has_value());
}

TEST_F(IpcServerTest, ExceptionEscapingAConnectionTaskIsRecordedAndServingGoesOn) {
    asio::io_context io;
    std::optional<qel::Error> ended;
    qel::log::ScopedCapture capture;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await tarnwick::ipc::serve_ipc("_open", throwing_task); },
        asio::detached);
    while (!fs::exists(user_dir_ / "ipc_open.pid")) io.run_one_for(std::chrono::milliseconds(5));
    auto records = [&] {
        std::size_t n = 0;
        for (const auto& r : capture.sink().records()) {
            n += r.level == Level::Error && r.message == "ipc_open connection task ended by an exception: the task broke";
        }
        return n;
    };
    for (std::size_t peer = 1; peer <= 2; ++peer) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (user_dir_ / "ipc_open").string();
        std::memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (records() < peer && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
        EXPECT_EQ(records(), peer);
        close(client);
    }
    EXPECT_FALSE(ended.has_value());
}

// Body of a competing instance started by SimultaneousStartsLeaveExactlyOneListening: waits
// for the start signal on stdin, creates the listener and reports on stdout, then keeps
// listening until stdin closes.
TEST(IpcServerInstance, DISABLED_RunAsCompetingInstance) {
    const char* app = std::getenv(kInstanceEnv);
    if (app == nullptr) GTEST_SKIP();
    set_app_name(app);
    char go;
    ASSERT_EQ(read(STDIN_FILENO, &go, 1), 1);
    asio::io_context io;
    auto listener = run(io, tarnwick::ipc::create_ipc_listener("_service"));
    const std::string report = listener.ok() ? "listening\n" : "refused: " + listener.error().text + "\n";
    (void)write(STDOUT_FILENO, report.data(), report.size());
    while (read(STDIN_FILENO, &go, 1) > 0) {
    }
}

struct Instance {
    pid_t pid;
    int to_child;
    int from_child;
};

Instance spawn_instance(const std::string& app) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string exe = qel::test::test_binary_path();
    const std::string env_entry = std::string(kInstanceEnv) + "=" + app;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env_entry.c_str()));
    envp.push_back(nullptr);
    const char* filter = "--gtest_filter=IpcServerInstance.DISABLED_RunAsCompetingInstance";
    const char* also = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter), const_cast<char*>(also), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execve(exe.c_str(), argv, envp.data());
        _exit(98);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

std::string read_report(int fd) {
    std::string all;
    char buffer[512];
    while (all.find("listening\n") == std::string::npos && all.find("refused: ") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    // gtest prints its own lines around the report.
    while (all.find("refused: ") != std::string::npos && all.back() != '\n') {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

TEST_F(IpcServerTest, SimultaneousStartsLeaveExactlyOneListening) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(service_dir_);
        Instance a = spawn_instance(app_);
        Instance b = spawn_instance(app_);
        // Both are up and waiting; start them together.
        ASSERT_EQ(write(a.to_child, "g", 1), 1);
        ASSERT_EQ(write(b.to_child, "g", 1), 1);
        const std::string ra = read_report(a.from_child);
        const std::string rb = read_report(b.from_child);
        const bool a_listens = ra.find("listening\n") != std::string::npos;
        const bool b_listens = rb.find("listening\n") != std::string::npos;
        EXPECT_NE(a_listens, b_listens) << ra << "\n----\n" << rb;
        const pid_t winner = a_listens ? a.pid : b.pid;
        EXPECT_EQ(read_file(pid_file_), std::to_string(winner));
        // The winner's socket is the one at the path: a client reaches it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_.c_str(), socket_.string().size());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
        for (Instance* i : {&a, &b}) {
            close(i->to_child);
            qel::test::wait_exit_status(i->pid);
            close(i->from_child);
        }
    }
}

}  // namespace
