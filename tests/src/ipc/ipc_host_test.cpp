// The request handler in a process of its own: the test host started with its home in a
// temporary directory and an application name of its own (a signed custom client
// configuration beside it), serving the main channel. Close ends that process, so it is only
// sent here; the hardware-codec check starts the host's own executable as its child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytes_codec/frame_codec.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "ipc/message/data.hpp"
#include "support/custom_config_signing.hpp"
#include "support/child_env.hpp"
#include "support/files.hpp"
#include "support/ipc_peer.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace tarnwick::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = 60s;
constexpr int kAnswerTimeoutMs = 15000;
// The host names this file after its program: "<program>_rCURRENT.log".
constexpr const char* kLogFileName = "ipc_host_rCURRENT.log";
// Where the host, started as the hardware-codec check's child, lists its descriptors.
constexpr const char* kFdListEnv = "TW_TEST_FD_LIST";

// A blocking client of the host's socket.
class Client {
public:
    explicit Client(const fs::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = socket_path.string();
        std::memcpy(addr.sun_path, p.data(), std::min(p.size(), sizeof(addr.sun_path) - 1));
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    bool send(const Data& message) {
        const std::string body = write_data_json(message);
        const auto header = qel::bytes_codec::frame_header(body.size());
        if (!header) return false;
        const std::string bytes = std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next message; none on end of stream, error or time-out.
    std::optional<Data> next() {
        std::string first;
        if (!read_exact(1, first)) return std::nullopt;
        const std::size_t header_len = (static_cast<unsigned char>(first[0]) & 3u) + 1;
        std::string rest;
        if (header_len > 1 && !read_exact(header_len - 1, rest)) return std::nullopt;
        const std::string header = first + rest;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < header.size(); ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(header[i])} << (8 * i);
        }
        std::string body;
        if (!read_exact(value >> 2, body)) return std::nullopt;
        auto message = read_data_json(body);
        if (!message) return std::nullopt;
        return std::move(*message);
    }

    // Bytes (or the end of the stream) are waiting, without taking them.
    bool readable() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    std::optional<Data> ask(const Data& message) {
        if (!send(message)) return std::nullopt;
        return next();
    }

private:
    bool read_exact(std::size_t size, std::string& out) {
        out.clear();
        while (out.size() < size) {
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, kAnswerTimeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, size - out.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The resident size of process `pid` in bytes (VmRSS of its status file), 0 when unreadable.
std::size_t resident_bytes(pid_t pid) {
    std::istringstream status(qel::test::read_file(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// How many sockets process `pid` holds open: its listener and one per connection.
std::size_t open_sockets(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Polls `done` every 20 ms; false when it is still false at `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// "custom.txt" naming the application, signed with the build-time test key.
std::string signed_custom_config(const std::string& app_name) {
    auto text = qel::test::signed_custom_config(TW_TEST_SECRET_KEY_FILE, app_name);
    if (!text) ADD_FAILURE() << "test secret key unreadable";
    return text.value_or("");
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class IpcHost : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = qel::test::unique_name("TwHost");
        fs::create_directories(bin_dir());
        fs::create_directories(root_.path() / "Resources");
        fs::create_directories(home());
        qel::test::link_or_copy(TW_IPC_HOST_BINARY, bin_dir() / "ipc_host");
        qel::test::write_file(root_.path() / "Resources" / "custom.txt", signed_custom_config(app_) + "\n");
    }

    void TearDown() override {
        stop();
        std::error_code ec;
        fs::remove_all(socket_dir(), ec);
    }

    fs::path bin_dir() const { return root_.path() / "bin"; }
    fs::path home() const { return root_.path() / "home"; }
    fs::path socket_dir() const { return fs::path("/tmp") / (app_ + "-" + std::to_string(::geteuid())); }
    fs::path socket_path() const { return socket_dir() / "ipc"; }
    fs::path log_file() const { return home() / "Library" / "Logs" / app_ / "service" / kLogFileName; }
    std::string log() const { return qel::test::read_file(log_file()); }

    // Starts the host with `args` and waits until its pid file names it.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        qel::test::ChildEnvironment env(home(), extra_env);
        std::string path = (bin_dir() / "ipc_host").string();
        std::vector<std::string> argv_text = {path};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        host_ = ::fork();
        if (host_ == 0) {
            ::execve(path.c_str(), argv.data(), env.envp());
            ::_exit(127);
        }
        const auto deadline = Clock::now() + kStartTimeout;
        const fs::path pid_file = socket_dir() / "ipc.pid";
        while (Clock::now() < deadline) {
            if (qel::test::read_file(pid_file) == std::to_string(host_)) return;
            int status = 0;
            if (::waitpid(host_, &status, WNOHANG) == host_) {
                host_ = -1;
                FAIL() << "the host exited during start-up";
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the host did not start listening";
    }

    // The host's exit status once it ended by itself (-1: it did not exit normally in time).
    int wait_exit(std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(host_, &status, WNOHANG) == host_) {
                host_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void stop() {
        if (host_ <= 0) return;
        ::kill(host_, SIGKILL);
        qel::test::wait_exit_status(host_);
        host_ = -1;
    }

    bool socket_entry_exists() const {
        struct stat st {};
        return ::lstat(socket_path().c_str(), &st) == 0;
    }

    qel::test::TempDir root_;
    std::string app_;
    pid_t host_ = -1;
};

TEST_F(IpcHost, ServesTheMainChannelPrivatelyWithTheGeneralHandler) {
    start({});
    struct stat dir {}, sock {};
    ASSERT_EQ(::stat(socket_dir().c_str(), &dir), 0);
    ASSERT_EQ(::stat(socket_path().c_str(), &sock), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(sock.st_mode & 07777, 0600u);
    Client client(socket_path());
    ASSERT_TRUE(client.connected());
    const auto answer = client.ask(Data(data::NatType{}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<data::NatType>(*answer));
    const auto config = client.ask(Data(data::Config{{"rendezvous_servers", std::nullopt}}));
    ASSERT_TRUE(config);
    EXPECT_TRUE(std::holds_alternative<data::Config>(*config));
}

TEST_F(IpcHost, CloseOfTheMainProcessRemovesItsSocketPausesAndEnds) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
        SCOPED_TRACE(args.empty() ? "<no argument>" : args[0]);
        start(args);
        Client other(socket_path());
        ASSERT_TRUE(other.connected());
        Client closer(socket_path());
        ASSERT_TRUE(closer.connected());
        const auto sent_at = Clock::now();
        ASSERT_TRUE(closer.send(Data(data::Close{})));
        // The socket entry is removed before the pauses, which wait on the runtime's timer:
        // another connection is served meanwhile.
        const auto removal_guard = Clock::now() + 10s;
        while (socket_entry_exists() && Clock::now() < removal_guard) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(socket_entry_exists()) << "the socket entry is removed before the pauses";
        const auto during = other.ask(Data(data::NatType{}));
        EXPECT_TRUE(during && std::holds_alternative<data::NatType>(*during)) << "not served during the pauses";
        EXPECT_EQ(wait_exit(), 255);
        EXPECT_GE(Clock::now() - sent_at, 1800ms) << "ended before both pauses";
        const std::string text = log();
        const std::size_t received = text.find("Receive close message");
        const std::size_t keys = text.find("fix_key_down_timeout_at_exit");
        ASSERT_NE(received, std::string::npos) << text;
        ASSERT_NE(keys, std::string::npos) << text;
        EXPECT_LT(received, keys);
        EXPECT_EQ(occurrences(text, "Receive close message"), 1u);
        EXPECT_NE(text.find("[src/ipc/handler.cpp:"), std::string::npos) << "records name their file in the tree";
        EXPECT_EQ(text.find(" [/"), std::string::npos) << "a record carries the build machine's absolute path";
        EXPECT_EQ(text.find(" [../"), std::string::npos) << "a record carries a path relative to the build";
        std::error_code ec;
        fs::remove(log_file(), ec);
    }
}

TEST_F(IpcHost, HostStartedWhileTheClosingOneStillPausesServes) {
    start({});
    const pid_t closing = host_;
    Client closer(socket_path());
    ASSERT_TRUE(closer.connected());
    ASSERT_TRUE(closer.send(Data(data::Close{})));
    const auto deadline = Clock::now() + 10s;
    while (socket_entry_exists() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(socket_entry_exists());

    // The closing host has given up its pid file's lock with the entry: the new one takes over.
    start({});
    const pid_t next = host_;
    Client client(socket_path());
    ASSERT_TRUE(client.connected());
    const auto answer = client.ask(Data(data::NatType{}));
    EXPECT_TRUE(answer && std::holds_alternative<data::NatType>(*answer));
    host_ = closing;
    EXPECT_EQ(wait_exit(), 255);
    host_ = next;
    const auto after = Client(socket_path()).ask(Data(data::NatType{}));
    EXPECT_TRUE(after && std::holds_alternative<data::NatType>(*after)) << "the new host stopped with the old";
    EXPECT_EQ(log().find("is locked by another instance"), std::string::npos) << log();
}

TEST_F(IpcHost, CloseOfAProcessStartedWithAnOptionEndsAtOnce) {
    for (const char* option : {"--server", "--x"}) {
        SCOPED_TRACE(option);
        start({option});
        Client closer(socket_path());
        ASSERT_TRUE(closer.connected());
        ASSERT_TRUE(closer.send(Data(data::Close{})));
        EXPECT_EQ(wait_exit(), 255);
        // The main process's way out starts by removing the socket entry, then pauses: an entry
        // still there shows this process took none of it. How soon it ended is the machine's
        // business, so no time is asserted.
        EXPECT_TRUE(socket_entry_exists()) << "the socket entry belongs to the main process";
        EXPECT_NE(log().find("Receive close message"), std::string::npos);
    }
}

TEST_F(IpcHost, KeyPairAnsweredBeforeCloseIsInTheFile) {
    start({"--x"});
    Client client(socket_path());
    ASSERT_TRUE(client.connected());
    auto documents = client.ask(Data(data::SyncConfig{}));
    ASSERT_TRUE(documents && std::holds_alternative<data::SyncConfig>(*documents));
    ConfigPair pair = *std::get<data::SyncConfig>(*documents).value;
    pair.first.key_confirmed = true;
    pair.first.key_pair = {};
    const auto ack = client.ask(Data(data::SyncConfig{pair}));
    ASSERT_TRUE(ack);
    const auto key = client.ask(Data(data::ConfirmedKey{}));
    ASSERT_TRUE(key && std::holds_alternative<data::ConfirmedKey>(*key));
    const auto& answered = std::get<data::ConfirmedKey>(*key).value;
    ASSERT_TRUE(answered) << "no key pair answered";
    ASSERT_TRUE(client.send(Data(data::Close{})));
    EXPECT_EQ(wait_exit(), 255);

    // The file read back as a new process of this application would read it.
    const char* previous_home = std::getenv("HOME");
    const std::string saved_home = previous_home ? previous_home : "";
    const std::string saved_app = qel::config::app_name();
    setenv("HOME", home().c_str(), 1);
    qel::config::set_app_name(app_);
    qel::config::detail::reset_config_state();
    const qel::config::Config stored = qel::config::get_config();
    EXPECT_EQ(stored.key_pair.secret_key, answered->first);
    EXPECT_EQ(stored.key_pair.public_key, answered->second);
    qel::config::detail::reset_config_state();
    qel::config::set_app_name(saved_app);
    setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(IpcHost, HardwareCodecCheckRunsTheExecutableOnceWithStandardDescriptorsOnly) {
    const fs::path fd_list = root_.path() / "fds";
    start({}, {std::string(kFdListEnv) + "=" + fd_list.string()});
    Client client(socket_path());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(Data(data::CheckHwcodec{})));
    const auto deadline = Clock::now() + 40s;
    while (Clock::now() < deadline && log().find("Check hwcodec config, exit with:") == std::string::npos) {
        std::this_thread::sleep_for(50ms);
    }
    // A second request starts no second check, and neither is answered.
    ASSERT_TRUE(client.send(Data(data::CheckHwcodec{})));
    const auto answer = client.ask(Data(data::NatType{}));
    EXPECT_TRUE(answer && std::holds_alternative<data::NatType>(*answer)) << "CheckHwcodec was answered";
    std::this_thread::sleep_for(200ms);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Check hwcodec config, exit with: exit status: 0"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Username: "), 1u) << "the child ran a second start-up:\n" << text;
    std::istringstream listed(qel::test::read_file(fd_list));
    std::vector<int> fds;
    for (std::string line; std::getline(listed, line);) fds.push_back(std::stoi(line));
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << "the check's child inherited more descriptors";
}

// Peers that ask for a large option map and never read it hold its answer in the host until
// they go; once they have gone, the memory goes back to the system, and while they wait each
// holds the answer's frame and the answered map, not further copies of it.
TEST_F(IpcHost, MemoryHeldForStalledPeersComesBackWhenTheyGo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator, not the C library's, serves this build";
#endif
    // Far more than the socket buffers between host and peer hold, so each answer waits in the host.
    constexpr std::size_t kLargeOptionBytes = 4u << 20;
    // Enough peers that the C library, left to itself, keeps their freed answers (16 do not show
    // it), and that memory kept per peer stands far above the noise of the measure.
    constexpr int kStalledPeers = 48;
    constexpr std::size_t kComeBackMargin = 64u << 20;
    constexpr double kMostCopiesPerAnswer = 2.5;

    start({});
    Client setter(socket_path());
    ASSERT_TRUE(setter.connected());
    TextMap large{{"large", std::string(kLargeOptionBytes, 'L')}};
    ASSERT_TRUE(setter.ask(Data(data::Options{large})));
    // One large answer taken whole first: what the host keeps after serving one is in the base.
    const auto served = setter.ask(Data(data::Options{}));
    ASSERT_TRUE(served && std::holds_alternative<data::Options>(*served));
    const std::size_t answer_bytes = write_data_json(*served).size();
    ASSERT_GT(answer_bytes, kLargeOptionBytes);
    const std::size_t sockets_before = open_sockets(host_);
    const std::size_t before = resident_bytes(host_);
    ASSERT_GT(before, 0u);

    {
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < kStalledPeers; ++i) {
            stalled.push_back(std::make_unique<Client>(socket_path()));
            ASSERT_TRUE(stalled.back()->connected());
            ASSERT_TRUE(stalled.back()->send(Data(data::Options{})));
        }
        // An answer that has begun to arrive is built and waits in the host for its peer.
        for (const auto& peer : stalled) {
            ASSERT_TRUE(wait_until([&] { return peer->readable(); }, 30s)) << "an answer never began";
        }
        ASSERT_EQ(open_sockets(host_), sockets_before + kStalledPeers);
        const std::size_t held = resident_bytes(host_) - std::min(before, resident_bytes(host_));
        EXPECT_LE(static_cast<double>(held) / kStalledPeers, kMostCopiesPerAnswer * static_cast<double>(answer_bytes))
            << "bytes held per stalled peer, for an answer of " << answer_bytes;
    }
    // The peers have closed: their connections end, and what they held goes back.
    ASSERT_TRUE(wait_until([&] { return open_sockets(host_) == sockets_before; }, 60s))
        << "the stalled connections never ended";
    EXPECT_TRUE(wait_until([&] { return resident_bytes(host_) <= before + kComeBackMargin; }, 10s))
        << "resident " << resident_bytes(host_) << " bytes, " << before << " before the stalled peers";
    const auto after = setter.ask(Data(data::Options{}));
    EXPECT_TRUE(after && std::holds_alternative<data::Options>(*after)) << "the host stopped serving";
}

}  // namespace
}  // namespace tarnwick::ipc
