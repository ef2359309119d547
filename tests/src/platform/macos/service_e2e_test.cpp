// The built service end to end: started with its home in a temporary directory and an
// application name of its own (a signed custom client configuration beside it), and pushed
// configurations from a sibling peer process over its real "_service" socket.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/custom_config_signing.hpp"
#include "support/child_env.hpp"
#include "support/files.hpp"
#include "bytes_codec/frame_codec.hpp"
#include "ipc/message/data.hpp"
#include "support/ipc_peer.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qel::test::read_file;
using tarnwick::ipc::ConfigPair;
using tarnwick::ipc::Data;
namespace data = tarnwick::ipc::data;

// Environment of the test binary started (through a hard link beside the service) as the
// peer: the path of its script. Only this test sets it, on its own child.
constexpr const char* kSyncPeerEnv = "TW_TEST_SYNC_PEER";
// When set, the peer waits until the file it names exists before it connects.
constexpr const char* kSyncPeerHoldEnv = "TW_TEST_SYNC_PEER_HOLD";
// How long the peer waits for each answer, and the test for the service to listen.
constexpr int kAnswerTimeoutMs = 15000;
constexpr auto kStartTimeout = std::chrono::seconds(60);

// ---- the peer side: plain blocking sockets, it runs before main() ----

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; "" with `ok` false on end, error or timeout.
bool read_exact(int fd, std::size_t size, std::string& out, std::string& why) {
    out.clear();
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kAnswerTimeoutMs);
        if (r == 0) {
            why = "timeout";
            return false;
        }
        if (r < 0 && errno == EINTR) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "closed";
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// One frame: a 1-4 byte little-endian header whose low two bits give its length minus one.
std::string frame_of(const std::string& body) {
    const auto header = qel::bytes_codec::frame_header(body.size());
    if (!header) return {};
    return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
}

// Script: socket path, output path, then one frame body per line. Each body is sent and one
// answer awaited; the outcome ("frame <body>", "closed", "timeout") goes to the output.
int run_sync_peer(const char* script_path) {
    if (const char* hold = std::getenv(kSyncPeerHoldEnv)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
        while (::access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < until) ::usleep(10'000);
    }
    std::ifstream script(script_path);
    std::string socket_path, output_path, line;
    std::getline(script, socket_path);
    std::getline(script, output_path);
    std::ofstream out(output_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof(addr.sun_path) - 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        out << "connect-failed\n";
        return 0;
    }
    while (std::getline(script, line)) {
        if (!write_all(fd, frame_of(line))) {
            out << "closed\n";
            break;
        }
        std::string first, why;
        if (!read_exact(fd, 1, first, why)) {
            out << why << "\n";
            break;
        }
        const std::size_t header_len = (static_cast<unsigned char>(first[0]) & 3u) + 1;
        std::string rest;
        if (header_len > 1 && !read_exact(fd, header_len - 1, rest, why)) {
            out << why << "\n";
            break;
        }
        const std::string header = first + rest;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < header.size(); ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(header[i])} << (8 * i);
        }
        std::string body;
        if (!read_exact(fd, value >> 2, body, why)) {
            out << why << "\n";
            break;
        }
        out << "frame " << body << "\n";
    }
    ::close(fd);
    return 0;
}

[[maybe_unused]] const bool sync_peer_role = [] {
    if (const char* script = std::getenv(kSyncPeerEnv)) ::_exit(run_sync_peer(script));
    return false;
}();

// ---- the test side ----

// "custom.txt" naming the application, signed with the build-time test key.
std::string signed_custom_config(const std::string& app_name) {
    auto text = qel::test::signed_custom_config(TW_TEST_SECRET_KEY_FILE, app_name);
    if (!text) ADD_FAILURE() << "test secret key unreadable";
    return text.value_or("");
}

struct FileState {
    std::string content;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

FileState file_state(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {read_file(p), st.st_ino};
}

// The documents of a SyncConfig answer; none for anything else.
std::optional<ConfigPair> documents_of(const std::string& outcome) {
    if (!outcome.starts_with("frame ")) return std::nullopt;
    auto message = tarnwick::ipc::read_data_json(std::string_view(outcome).substr(6));
    if (!message) return std::nullopt;
    auto* sync = std::get_if<data::SyncConfig>(&*message);
    if (sync == nullptr) return std::nullopt;
    return sync->value;
}

class ServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service admits only root peers here (the console belongs to root): run as root";
        }
        ASSERT_EQ(sodium_init() >= 0, true);
        app_ = qel::test::unique_name("TwE2e");
        fs::create_directories(bin_dir());
        fs::create_directories(root_.path() / "Resources");
        fs::create_directories(home());
        // Hard links (copies across file systems) keep the programs' own names out of the
        // picture: the service runs as bin/service, the peer as bin/<application name> beside it.
        qel::test::link_or_copy(TW_SERVICE_TEST_KEY_BINARY, bin_dir() / "service");
        qel::test::link_or_copy(qel::test::test_binary_path(), bin_dir() / app_);
        std::ofstream(root_.path() / "Resources" / "custom.txt") << signed_custom_config(app_) << "\n";
    }

    void TearDown() override {
        stop_service();
        if (!app_.empty()) {
            std::error_code ec;
            fs::remove_all(socket_dir(), ec);
        }
    }

    fs::path bin_dir() const { return root_.path() / "bin"; }
    fs::path home() const { return root_.path() / "home"; }
    fs::path socket_dir() const { return fs::path("/tmp") / (app_ + "-service"); }
    fs::path socket_path() const { return socket_dir() / "ipc_service"; }
    // Where the service keeps the document of `suffix` under its home (empty path: none yet).
    fs::path config_file(const std::string& suffix) const {
        const std::string name = app_ + suffix + ".toml";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home() / "Library" / "Preferences", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == name) return it->path();
        }
        return {};
    }

    fs::path log_file() const { return home() / "Library" / "Logs" / app_ / "service" / "service_rCURRENT.log"; }

    pid_t spawn(const fs::path& program, const std::vector<std::string>& extra_env) {
        qel::test::ChildEnvironment env(home(), extra_env);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(path.c_str(), argv, env.envp());
            ::_exit(127);
        }
        return pid;
    }

    // Starts the service and waits until its pid file names it (it then listens).
    void start_service(const std::vector<std::string>& extra_env = {}) {
        service_ = spawn(bin_dir() / "service", extra_env);
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        const fs::path pid_file = socket_dir() / "ipc_service.pid";
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(pid_file) == std::to_string(service_)) return;
            int status = 0;
            if (::waitpid(service_, &status, WNOHANG) == service_) {
                service_ = -1;
                FAIL() << "the service exited during start-up";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the service did not start listening";
    }

    void stop_service() {
        if (service_ <= 0) return;
        ::kill(service_, SIGKILL);
        qel::test::wait_exit_status(service_);
        service_ = -1;
    }

    // Runs the peer with one frame body per entry; gives one outcome line per answer.
    std::vector<std::string> exchange(const std::vector<std::string>& bodies) {
        const fs::path script = root_.path() / "script", output = root_.path() / "output";
        {
            std::ofstream s(script);
            s << socket_path().string() << "\n" << output.string() << "\n";
            for (const auto& b : bodies) s << b << "\n";
        }
        const pid_t peer = spawn(bin_dir() / app_, {std::string(kSyncPeerEnv) + "=" + script.string()});
        EXPECT_EQ(qel::test::wait_exit_status(peer), 0);
        std::vector<std::string> lines;
        std::istringstream in(read_file(output));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // A push of two documents that differ from anything the service holds at start.
    static ConfigPair sample_documents() {
        qel::config::Config c;
        c.id = "123456789";
        c.password = "00storedpasswordform";
        c.salt = "salty";
        c.key_confirmed = true;
        c.keys_confirmed = {{"peer-a", true}};
        qel::config::Config2 c2;
        c2.rendezvous_server = "rs.example:21116";
        c2.serial = 4;
        c2.unlock_pin = "pin-4321";
        c2.socks = qel::config::Socks5Server{"socks5://127.0.0.1:1080", "user", "proxy-secret"};
        c2.options = {{"stop-service", "N"}, {"allow-websocket", "N"}, {"audio-input", "mic"}};
        return {c, c2};
    }
    static std::string push_of(const ConfigPair& docs) {
        return tarnwick::ipc::write_data_json(Data(data::SyncConfig{docs}));
    }
    static std::string frame_line(const Data& message) {
        return "frame " + tarnwick::ipc::write_data_json(message);
    }

    qel::test::TempDir root_;
    std::string app_;
    pid_t service_ = -1;
};

const std::string kAck = tarnwick::ipc::write_data_json(Data(data::SyncConfig{}));

TEST_F(ServiceE2E, PushIsStoredSealedAcknowledgedAndReadBack) {
    start_service();
    const ConfigPair pushed = sample_documents();
    EXPECT_EQ(exchange({push_of(pushed)}), std::vector<std::string>{"frame " + kAck});

    const std::string second = read_file(config_file("2"));
    ASSERT_FALSE(second.empty()) << "the second document's file was not written";
    for (const char* secret : {"pin-4321", "proxy-secret"}) {
        EXPECT_EQ(second.find(secret), std::string::npos) << secret << " stored in the clear:\n" << second;
    }
    EXPECT_NE(second.find("rs.example:21116"), std::string::npos);
    const std::string main_doc = read_file(config_file(""));
    ASSERT_FALSE(main_doc.empty()) << "the main document's file was not written";
    EXPECT_EQ(main_doc.find("123456789"), std::string::npos) << "device id stored in the clear";

    // The same push again writes neither file.
    const FileState main_before = file_state(config_file("")), second_before = file_state(config_file("2"));
    EXPECT_EQ(exchange({push_of(pushed)}), std::vector<std::string>{"frame " + kAck});
    EXPECT_EQ(file_state(config_file("")), main_before);
    EXPECT_EQ(file_state(config_file("2")), second_before);

    // Without payload: the documents as the service holds them, which are what it was sent.
    const auto as_sent = documents_of("frame " + push_of(pushed));
    ASSERT_TRUE(as_sent);
    const auto held = exchange({kAck});
    ASSERT_EQ(held.size(), 1u);
    const auto answered = documents_of(held[0]);
    ASSERT_TRUE(answered) << held[0];
    EXPECT_EQ(*answered, *as_sent);

    // A restarted service reads the same documents back from its files.
    stop_service();
    start_service();
    const auto reread = exchange({kAck});
    ASSERT_EQ(reread.size(), 1u);
    auto after_restart = documents_of(reread[0]);
    ASSERT_TRUE(after_restart) << reread[0];
    EXPECT_EQ(after_restart->second, as_sent->second);
    // The stored id is its sealed form; in memory the id is the same text again.
    qel::config::Config main_read = after_restart->first, main_sent = as_sent->first;
    main_read.enc_id = main_sent.enc_id = "";
    EXPECT_EQ(main_read, main_sent);
}

TEST_F(ServiceE2E, SecondDocumentAloneChangedLeavesTheMainFile) {
    start_service();
    ConfigPair docs = sample_documents();
    ASSERT_EQ(exchange({push_of(docs)}), std::vector<std::string>{"frame " + kAck});
    const FileState main_before = file_state(config_file(""));
    const FileState second_before = file_state(config_file("2"));
    docs.second.options["disable-udp"] = "Y";
    // Two pushes on one connection are both handled, in order.
    EXPECT_EQ(exchange({push_of(docs), push_of(docs)}), (std::vector<std::string>{"frame " + kAck, "frame " + kAck}));
    EXPECT_EQ(file_state(config_file("")), main_before);
    EXPECT_NE(file_state(config_file("2")), second_before);
    EXPECT_NE(read_file(config_file("2")).find("disable-udp"), std::string::npos);
}

TEST_F(ServiceE2E, OtherMessagesAndInvalidBodiesCloseTheConnectionUnanswered) {
    start_service();
    struct Case {
        const char* name;
        std::vector<std::string> bodies;
        std::vector<std::string> outcomes;
    };
    const std::string close = tarnwick::ipc::write_data_json(Data(data::Close{}));
    const Case cases[] = {
        {"another message kind", {close}, {"closed"}},
        {"a body that is not JSON", {"this is not json"}, {"closed"}},
        {"valid JSON, no message", {R"({"t":"NoSuchVariant"})"}, {"closed"}},
        {"a push, then another kind", {kAck, close}, {"", "closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcomes = exchange(c.bodies);
        ASSERT_EQ(outcomes.size(), c.outcomes.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (c.outcomes[i].empty()) {
                EXPECT_TRUE(documents_of(outcomes[i])) << outcomes[i];
            } else {
                EXPECT_EQ(outcomes[i], c.outcomes[i]);
            }
        }
    }
    // The service is still serving.
    const auto still = exchange({kAck});
    ASSERT_EQ(still.size(), 1u);
    EXPECT_TRUE(documents_of(still[0])) << still[0];
}

TEST_F(ServiceE2E, StartLogsTheUserAndAFailedListenerEndsNormally) {
    start_service();
    stop_service();
    EXPECT_NE(read_file(log_file()).find("Username: "), std::string::npos);

    // A plain file where the socket directory belongs: the listener cannot be created.
    fs::remove_all(socket_dir());
    std::ofstream(socket_dir()) << "in the way";
    fs::remove(log_file());
    const pid_t failing = spawn(bin_dir() / "service", {});
    EXPECT_EQ(qel::test::wait_exit_status(failing), 0);
    const std::string log = read_file(log_file());
    const std::string failure = "Failed to start ipc_service: ";
    const auto at = log.find(failure);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(failure, at + 1), std::string::npos) << "more than one start failure record";
    fs::remove(socket_dir());
}

TEST_F(ServiceE2E, UserNameIsNotLoggedBelowInfo) {
    start_service({std::string("TARNWICK_LOG=warn")});
    EXPECT_EQ(exchange({kAck}).size(), 1u);  // serving all the same
    stop_service();
    EXPECT_EQ(read_file(log_file()).find("Username: "), std::string::npos);
}

// Waits up to `limit` for the child to exit; gives its exit status, or kills it and gives -1.
int exit_status_within(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(ServiceE2E, SiblingIsAdmittedAfterAnUpgradeReplacedTheServiceFile) {
    start_service();
    // An upgrade writes the new program beside the old one and renames it over the old name.
    fs::copy_file(TW_SERVICE_TEST_KEY_BINARY, bin_dir() / "service.new");
    fs::rename(bin_dir() / "service.new", bin_dir() / "service");
    char link[4096] = {};
    const std::string proc_exe = "/proc/" + std::to_string(service_) + "/exe";
    ASSERT_GT(::readlink(proc_exe.c_str(), link, sizeof link - 1), 0);
    ASSERT_TRUE(std::string_view(link).ends_with(" (deleted)")) << link;

    const auto answer = exchange({kAck});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(documents_of(answer[0])) << answer[0];
}

TEST_F(ServiceE2E, PeerStillRunningAReplacedFileIsRefused) {
    start_service();
    const fs::path script = root_.path() / "script", output = root_.path() / "output", go = root_.path() / "go";
    {
        std::ofstream s(script);
        s << socket_path().string() << "\n" << output.string() << "\n" << kAck << "\n";
    }
    const fs::path peer_file = bin_dir() / app_;
    const pid_t peer = spawn(peer_file, {std::string(kSyncPeerEnv) + "=" + script.string(),
                                         std::string(kSyncPeerHoldEnv) + "=" + go.string()});
    // Once the peer runs its file, an upgrade replaces that file; only then does it connect.
    const std::string proc_exe = "/proc/" + std::to_string(peer) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (char link[4096] = {}; std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::readlink(proc_exe.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == peer_file.string()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::copy_file(qel::test::test_binary_path(), bin_dir() / (app_ + ".new"));
    fs::rename(bin_dir() / (app_ + ".new"), peer_file);
    std::ofstream(go) << "";
    EXPECT_EQ(qel::test::wait_exit_status(peer), 0);
    EXPECT_EQ(read_file(output), "closed\n");
    EXPECT_NE(read_file(log_file()).find("Failed to canonicalize peer executable path '" + peer_file.string() +
                                         " (deleted)'"),
              std::string::npos);
    // A peer started from the new file is admitted.
    const auto answer = exchange({kAck});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(documents_of(answer[0])) << answer[0];
}

TEST_F(ServiceE2E, SecondInstallationCannotTakeOverWhileTheDirectoryNeedsRepair) {
    start_service();
    // The same application installed elsewhere: the serving instance refuses its probe, as it
    // refuses every program outside its own directory.
    const fs::path other = root_.path() / "other";
    fs::create_directories(other / "bin");
    fs::create_directories(other / "Resources");
    qel::test::link_or_copy(TW_SERVICE_TEST_KEY_BINARY, other / "bin" / "service");
    fs::copy_file(root_.path() / "Resources" / "custom.txt", other / "Resources" / "custom.txt");
    // Something changed the directory's mode: the next start repairs it and scrubs.
    ASSERT_EQ(::chmod(socket_dir().c_str(), 0755), 0);
    struct stat before {};
    ASSERT_EQ(::stat(socket_path().c_str(), &before), 0);

    const pid_t second = spawn(other / "bin" / "service", {});
    EXPECT_EQ(exit_status_within(second, std::chrono::seconds(60)), 0) << "the second instance kept running";

    struct stat after {};
    ASSERT_EQ(::stat(socket_path().c_str(), &after), 0) << "the serving instance's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(socket_dir() / "ipc_service.pid"), std::to_string(service_));
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Failed to start ipc_service: pid file '" + (socket_dir() / "ipc_service.pid").string() +
                       "' is locked by another instance"),
              std::string::npos)
        << log;
    const auto answer = exchange({kAck});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(documents_of(answer[0])) << answer[0];
}

TEST_F(ServiceE2E, AcknowledgedPushWhoseStoreFailedReachesTheFileAndSurvivesARestart) {
    start_service();
    ConfigPair docs = sample_documents();
    ASSERT_EQ(exchange({push_of(docs)}), std::vector<std::string>{"frame " + kAck});
    const fs::path second = config_file("2");
    ASSERT_FALSE(second.empty());
    // A directory in the file's place makes every store fail at its rename, for root too.
    fs::remove(second);
    fs::create_directory(second);
    docs.second.options["audio-input"] = "retried";
    ASSERT_EQ(exchange({push_of(docs)}), std::vector<std::string>{"frame " + kAck});
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Failed to store 2 config: Failed to write configuration file"), std::string::npos) << log;

    // Nothing pushes again: the service stores the acknowledged document on its own.
    fs::remove(second);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (read_file(second).find("retried") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(read_file(second).find("retried"), std::string::npos) << "the failed store was not retried";

    stop_service();
    start_service();
    const auto reread = exchange({kAck});
    ASSERT_EQ(reread.size(), 1u);
    const auto after_restart = documents_of(reread[0]);
    ASSERT_TRUE(after_restart) << reread[0];
    EXPECT_EQ(after_restart->second.options.at("audio-input"), "retried");
}

}  // namespace
