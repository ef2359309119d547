// The calls whose form differs between platforms: sockets and pipes that no child inherits and
// that raise no SIGPIPE, file creation times, renames that never replace, the process's first
// argument, errno and signal names.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "standin/descriptors.hpp"
#include "standin/error_names.hpp"
#include "standin/file_rename.hpp"
#include "standin/file_times.hpp"
#include "standin/process_arguments.hpp"
#include "standin/signal_names.hpp"
#include "support/temp_home.hpp"

namespace {

// Pass an open descriptor: a failed fcntl gives -1, whose bits are all set, so both helpers would
// answer true.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listening Unix-domain socket made by the layer, at `path`.
int listen_at(const std::string& path) {
    const int fd = standin::open_socket(AF_UNIX, SOCK_STREAM, 0, false);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy writes no terminator. The zeroed address and the one byte held back supply it, and a
    // longer path is cut short.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // bind fails if the path already exists, so each test listens inside a TempDir of its own. The
    // backlog lets clients connect before anything accepts them, which the tests need because one
    // thread plays both ends.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The result of connect is dropped and the descriptor returned either way, so a failed connection
// shows only in what the caller does next, such as an accept.
int connect_to(const std::string& path, bool nonblock) {
    const int fd = standin::open_socket(AF_UNIX, SOCK_STREAM, 0, nonblock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return fd;
}

TEST(Descriptors, EveryDescriptorIsCloseOnExecFromCreation) {
    qel::test::TempDir dir;
    const std::string path = (dir.path() / "s").string();
    const int listener = listen_at(path);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(listener));
    EXPECT_FALSE(nonblocking(listener));

    const int client = connect_to(path, true);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(close_on_exec(client));
    EXPECT_TRUE(nonblocking(client));
    // Connections are taken in order of arrival, so each pass accepts one made before its own: the
    // first gets the connection of client, the second that of the first pass's other.
    for (const bool nonblock : {false, true}) {
        const int other = connect_to(path, false);
        const int accepted = standin::accept_connection(listener, nonblock);
        ASSERT_GE(accepted, 0) << std::strerror(errno);
        EXPECT_TRUE(close_on_exec(accepted));
        // The mode follows the argument, not the peer: the first pass asks for a blocking
        // descriptor although client is non-blocking.
        EXPECT_EQ(nonblocking(accepted), nonblock);
        ::close(accepted);
        ::close(other);
    }
    ::close(client);  // its connection was taken by the first accept

    int fds[2];
    ASSERT_EQ(standin::pipe_cloexec(fds), 0);
    EXPECT_TRUE(close_on_exec(fds[0]));
    EXPECT_TRUE(close_on_exec(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(listener);
}

TEST(Descriptors, NothingPendingAndBadListenersAreErrors) {
    qel::test::TempDir dir;
    const std::string path = (dir.path() / "s").string();
    const int listener = listen_at(path);
    ASSERT_GE(listener, 0);
    // listen_at makes a blocking listener, and an accept on its empty queue would hang the test.
    // The flag passed to accept_connection is about the accepted descriptor, so the listener is
    // switched here.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(standin::accept_connection(listener, true), -1);
    // POSIX lets the two names be different values and allows either here.
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    ::close(listener);
    // Nothing opens a descriptor after the close, so the old number is still unused and must give
    // EBADF.
    EXPECT_EQ(standin::accept_connection(listener, true), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(standin::open_socket(-1, SOCK_STREAM, 0, false), -1);
}

TEST(Descriptors, WritingToAGonePeerFailsWithoutSigpipe) {
    // The default action of SIGPIPE ends the process: the test dies if the layer's socket
    // raises it when the service writes through Asio.
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // An ignored or handled SIGPIPE inherited from the runner would hide a raised signal. The
    // earlier action is saved and put back at the end for the tests that follow.
    ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &previous), 0);

    qel::test::TempDir dir;
    const std::string path = (dir.path() / "s").string();
    const int listener = listen_at(path);
    ASSERT_GE(listener, 0);
    const int client = connect_to(path, false);
    const int accepted = standin::accept_connection(listener, false);
    ASSERT_GE(accepted, 0);
    ::close(accepted);

    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket socket(io);
    // The Asio socket owns the descriptor from here and closes it when destroyed, so client is not
    // closed by hand.
    socket.assign(boost::asio::local::stream_protocol(), client);
    const std::string bytes(4096, 'x');
    boost::system::error_code ec;
    // Stops at the first error. The bound of 64 writes, 256 KiB in all, ends the loop if writes
    // keep succeeding, and the empty error code then fails the check below.
    for (int i = 0; i < 64 && !ec; ++i) boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    EXPECT_EQ(ec, boost::asio::error::broken_pipe) << ec.message();
    ::close(listener);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FileTimes, ANewFileWasCreatedAboutNow) {
    qel::test::TempDir dir;
    const std::string path = (dir.path() / "f").string();
    const auto before = std::chrono::system_clock::now();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its time is asked for.
    std::ofstream(path) << "x";
    const auto created = standin::file_creation_time(path);
    ASSERT_TRUE(created);
    // File systems keep coarse times; a minute either side holds on any of them.
    EXPECT_GT(*created, before - std::chrono::minutes(1));
    EXPECT_LT(*created, std::chrono::system_clock::now() + std::chrono::minutes(1));
    EXPECT_EQ(standin::file_creation_time((dir.path() / "missing").string()), std::nullopt);
}

TEST(FileRename, MovesButNeverReplaces) {
    qel::test::TempDir dir;
    const std::string a = (dir.path() / "a").string();
    const std::string b = (dir.path() / "b").string();
    std::ofstream(a) << "first";
    // The result is 0 or the error number itself, not -1 with errno set.
    ASSERT_EQ(standin::rename_no_replace(a, b), 0);
    EXPECT_FALSE(std::ifstream(a).good());
    // Creates the source again so that both names exist for the refused rename. The two contents
    // differ, which shows below whose file survived.
    std::ofstream(a) << "second";
    EXPECT_EQ(standin::rename_no_replace(a, b), EEXIST);
    std::string kept;
    std::getline(std::ifstream(b), kept);
    EXPECT_EQ(kept, "first");
    EXPECT_TRUE(std::ifstream(a).good());
    // The target still exists here, so a missing source must be reported ahead of the taken name.
    EXPECT_EQ(standin::rename_no_replace((dir.path() / "missing").string(), b), ENOENT);
}

TEST(ProcessArguments, FirstIsTheProgramAsStarted) {
    const std::string first = standin::first_process_argument();
    ASSERT_FALSE(first.empty());
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so a bare name is compared whole.
    // The literal must match the name of the built test program.
    EXPECT_EQ(first.substr(first.rfind('/') + 1), "macos_stand_in_tests");
}

TEST(ErrorNames, SymbolicNames) {
    const struct {
        int error;
        std::optional<std::string> name;
    } cases[] = {
        {EACCES, "EACCES"}, {ENOENT, "ENOENT"}, {EPIPE, "EPIPE"}, {-1, std::nullopt}, {100000, std::nullopt},
    };
    // An empty optional equals only another empty one, so an unknown number must give no name at
    // all, not an empty or made-up string.
    for (const auto& c : cases) EXPECT_EQ(standin::error_name(c.error), c.name) << c.error;
}

TEST(SignalNames, AbbreviationsWithoutThePrefix) {
    const struct {
        int sig;
        std::optional<std::string> name;
    } cases[] = {
        {SIGKILL, "KILL"}, {SIGSEGV, "SEGV"}, {SIGTERM, "TERM"}, {SIGABRT, "ABRT"}, {0, std::nullopt},
        {-1, std::nullopt}, {100000, std::nullopt},
    };
    // Zero is in the table because it is a valid argument to kill yet no signal, so it must have
    // no name.
    for (const auto& c : cases) EXPECT_EQ(standin::signal_abbreviation(c.sig), c.name) << c.sig;
}

}  // namespace
