// Peer authorisation with real peer processes, the rejection limiter and peer-text escaping.
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "standin/fake/console_owner.hpp"
#include "standin/fake/peer_credentials.hpp"
#include "ipc/auth/peer_auth.hpp"
#include "ipc/auth/peer_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8_text.hpp"
#include "standin/peer_credentials.hpp"
#include "support/files.hpp"
#include "support/ipc_peer.hpp"
#include "support/process_state.hpp"
#include "support/temp_home.hpp"

namespace {

// A copy of this test binary started as a peer runs the peer body and exits here.
[[maybe_unused]] const bool peer_role = [] {
    // Runs while this constant is initialised, normally before main starts the tests. Without a
    // requested peer role the call returns and the test run goes on.
    qel::test::run_ipc_peer_role_if_requested();
    return false;
}();

namespace fs = std::filesystem;
using namespace tarnwick::ipc::auth;
using qel::log::Level;

// The expected warning in OtherUserRejectedUnlessConsoleOwner spells this number out, so the two
// must change together.
constexpr uid_t kOtherUid = 65534;
const std::string kMismatchPrefix =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: ";

// A listening socket in a directory every user may enter.
class TestListener {
public:
    explicit TestListener(const fs::path& dir) : path_((dir / "sock").string()) {
        // Other users get search permission only: enough for a peer running as kOtherUid to reach
        // the socket by its path, but not to list the directory.
        chmod(dir.c_str(), 0711);
        // Close-on-exec keeps the listening socket out of peers that are started by exec.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The backlog lets a peer connect before the test calls accept, so spawning and accepting
        // need no further synchronisation.
        EXPECT_EQ(listen(fd_, 16), 0);
        // Connecting needs write permission on the socket file, and bind applies the umask, so the
        // mode is set afterwards.
        chmod(path_.c_str(), 0666);
    }
    ~TestListener() { close(fd_); }
    const std::string& path() const { return path_; }

    // For a test that must act between the accept and the check, as PeerThatIsGoneHasNoExecutable
    // does. The caller owns the descriptor and closes it.
    int accept_fd() { return accept(fd_, nullptr, nullptr); }

    // Accepts the next peer, runs the check on it and closes the stream.
    bool accept_and_authorize(std::string_view postfix, std::string_view app_name) {
        const int conn = accept_fd();
        EXPECT_GE(conn, 0);
        const bool admitted = authorize_ipc_peer(postfix, conn, app_name);
        // Closed without reading a byte, whether the peer was admitted or not. Callers wait for
        // the peer only after this, and those that check its exit status expect kPeerReset.
        close(conn);
        return admitted;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Keeps the warnings of the authorisation target only, in the order they were written, so records
// from other modules cannot upset the exact comparisons.
std::vector<std::string> warnings(qel::log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records()) {
        if (r.level == Level::Warn && r.target == "libtarnwick::ipc::ipc_auth") out.push_back(r.message);
    }
    return out;
}

struct ConsoleGuard {
    void set_path(const std::string& path) { device->set_path(path); }
    standin::fake::ScopedConsoleDevice device;
};

TEST(PeerAuth, OwnBinaryAdmittedOnProtectedPostfixes) {
    qel::test::TempDir tmp;
    TestListener listener(tmp.path());
    ConsoleGuard console_guard;
    // Root passes the user check even when the console device cannot be examined.
    console_guard.set_path((tmp.path() / "no-console").string());
    for (const char* postfix : {"_service", "_uinput_abc"}) {
        SCOPED_TRACE(postfix);
        qel::log::ScopedCapture capture;
        // The forked peer runs the same executable as the test, so it passes the path check on
        // both postfixes without the sibling rule.
        const pid_t peer = qel::test::spawn_forked_peer(listener.path());
        const bool admitted = listener.accept_and_authorize(postfix, "Tarnwick");
        qel::test::wait_exit_status(peer);
        // The outcome is checked for root only, because without a console device no other user
        // passes the user check.
        if (geteuid() == 0) {
            EXPECT_TRUE(admitted);
            EXPECT_TRUE(warnings(capture).empty());
        }
    }
}

TEST(PeerAuth, SiblingRuleTable) {
    if (geteuid() != 0) GTEST_SKIP() << "only root peers pass the user check here";
    qel::test::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    const fs::path other_dir = tmp.path() / "other";
    fs::create_directory(bin);
    fs::create_directory(other_dir);
    TestListener listener(tmp.path());
    // This name serves both as a file name in the table and as the app name given to the check.
    const std::string app = qel::test::unique_name("TwAuth");
    std::string app_upper = app;
    // toupper is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& c : app_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string test_binary = qel::test::test_binary_path();
    // Replaces the path the check takes for the service's own executable, so each row can play a
    // service of another name.
    standin::fake::ScopedExecutablePath exe;

    struct Case {
        const char* name;
        const char* postfix;
        std::string own;
        fs::path peer;
        bool admitted;
    };
    // The admitted rows share three things: the "_service" postfix, one directory, and two file
    // names that each equal the app name or "service" when case is ignored. Each rejected row
    // breaks exactly one of these.
    const std::vector<Case> cases = {
        {"peer named like the app in capitals, service file 'service'", "_service", "service", bin / app_upper, true},
        {"peer 'SERVICE', service file named like the app", "_service", app, bin / "SERVICE", true},
        {"both generic names in different case", "_service", "Service", bin / "sErViCe", true},
        {"another name", "_service", "service", bin / "helper", false},
        {"same name, another directory", "_service", "service", other_dir / "service", false},
        {"service file named otherwise", "_service", "runner", bin / "service", false},
        {"sibling on a _uinput_ postfix", "_uinput_kb", "service", bin / "SERVICE", false},
        {"control characters in the peer's name", "_service", "service", bin / "ser\nvice\x1b[1m", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path own = bin / c.own;
        // Rows share files such as bin/service, so only missing ones are made. They all come from
        // the test binary, so it is the path, not the content, that separates admitted from
        // rejected rows.
        if (!fs::exists(own)) qel::test::link_or_copy(test_binary, own);
        if (!fs::exists(c.peer)) qel::test::link_or_copy(test_binary, c.peer);
        exe->set_path(own.string());

        qel::log::ScopedCapture capture;
        // Started by exec rather than fork, so that the process shows the row's own path as its
        // executable.
        const pid_t peer = qel::test::spawn_exec_peer(c.peer.string(), listener.path());
        const bool admitted = listener.accept_and_authorize(c.postfix, app);
        EXPECT_EQ(qel::test::wait_exit_status(peer), qel::test::kPeerReset);
        EXPECT_EQ(admitted, c.admitted);
        const auto records = warnings(capture);
        if (c.admitted) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // The peer chooses its file name, so the record must carry it escaped: the newline in the
        // last row appears as a backslash and an n.
        const std::string peer_text = escape_control_chars(c.peer.string());
        EXPECT_EQ(records[0], kMismatchPrefix + "postfix=" + c.postfix + ", peer_pid=Some(" + std::to_string(peer) +
                                  "), err=Peer executable path mismatch on ipc channel '" + c.postfix +
                                  "': peer_pid=" + std::to_string(peer) + ", peer_exe='" + peer_text +
                                  "', current_exe='" + own.string() + "'");
        // A raw newline would split the record in two, and a raw escape byte could steer the
        // terminal that shows the log.
        EXPECT_EQ(records[0].find('\n'), std::string::npos);
        EXPECT_EQ(records[0].find('\x1b'), std::string::npos);
    }

    // A peer started through a symbolic link to the service's own file is the same executable.
    exe->set_path((bin / "service").string());
    // Relies on bin/service, which the table above has created. Exec resolves the link, so the
    // kernel reports the target and not other_dir/alias as the peer's executable.
    fs::create_symlink(bin / "service", other_dir / "alias");
    const pid_t peer = qel::test::spawn_exec_peer((other_dir / "alias").string(), listener.path());
    // The table shows that siblings are refused on this postfix, so only being the same executable
    // can admit this peer.
    EXPECT_TRUE(listener.accept_and_authorize("_uinput_kb", app));
    qel::test::wait_exit_status(peer);
}

TEST(PeerAuth, PeerThatIsGoneHasNoExecutable) {
    if (geteuid() != 0) GTEST_SKIP() << "only root peers pass the user check here";
    qel::test::TempDir tmp;
    TestListener listener(tmp.path());
    const pid_t peer = qel::test::spawn_forked_peer(listener.path());
    // The connection must be accepted while the peer lives; the socket then still carries its
    // credentials after the process has ended.
    const int conn = listener.accept_fd();
    kill(peer, SIGKILL);
    // Collecting the exit status removes the zombie, so the pid no longer has an entry under /proc
    // when the check looks.
    qel::test::wait_exit_status(peer);
    qel::log::ScopedCapture capture;
    // The user check still passes on the stored root uid, so the rejection comes from the
    // executable step: a path that cannot be read counts as a refusal.
    EXPECT_FALSE(authorize_ipc_peer("_service", conn, "Tarnwick"));
    close(conn);
    const auto records = warnings(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], kMismatchPrefix + "postfix=_service, peer_pid=Some(" + std::to_string(peer) +
                              "), err=Failed to query peer process path from pid " + std::to_string(peer));
}

TEST(PeerAuth, OtherUserRejectedUnlessConsoleOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer of another user";
    qel::test::reset_process_state();  // the limiter has written no rejection yet
    qel::test::TempDir tmp;
    TestListener listener(tmp.path());
    ConsoleGuard console_guard;
    const fs::path console = tmp.path() / "console";
    // Created by root and therefore owned by uid 0, which is the active_uid in the expected
    // warning.
    std::ofstream(console).put('c');
    console_guard.set_path(console.string());

    // The reset limiter lets the first user-id rejection of this test through; the others fall
    // inside the window it opens.
    qel::log::ScopedCapture capture;
    for (int i = 0; i < 3; ++i) {
        const pid_t peer = qel::test::spawn_forked_peer(listener.path(), kOtherUid);
        EXPECT_FALSE(listener.accept_and_authorize("_service", "Tarnwick"));
        EXPECT_EQ(qel::test::wait_exit_status(peer), qel::test::kPeerReset);  // closed before any read
    }
    // Without a console device only root passes.
    console_guard.set_path((tmp.path() / "missing").string());
    const pid_t peer = qel::test::spawn_forked_peer(listener.path(), kOtherUid);
    EXPECT_FALSE(listener.accept_and_authorize("_service", "Tarnwick"));
    qel::test::wait_exit_status(peer);
    // Four rejections, three with the console file and one without, leave a single record, the
    // first. That is why it names active_uid 0 and carries no suppressed count.
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"Rejected unauthorized connection on protected service-scoped IPC channel: "
                                       "postfix=_service, peer_uid=Some(65534), active_uid=Some(0)"});

    // The console's owner passes the user check; its executable is then checked as any other.
    console_guard.set_path(console.string());
    // From here the console belongs to the peer's user, so the uid that was refused four times is
    // the one that passes.
    ASSERT_EQ(chown(console.c_str(), kOtherUid, kOtherUid), 0);
    // Root in a container may lack this capability. The executable step could not succeed then, so
    // the rest is skipped; the rejections above have already been checked.
    if (!qel::test::has_sys_ptrace()) {
        GTEST_SKIP() << "reading another user's /proc/PID/exe needs CAP_SYS_PTRACE";
    }
    // Drops the earlier warning, so the final check for an empty list covers the owner's
    // connection alone.
    capture.sink().clear();
    const pid_t owner_peer = qel::test::spawn_forked_peer(listener.path(), kOtherUid);
    EXPECT_TRUE(listener.accept_and_authorize("_service", "Tarnwick"));
    qel::test::wait_exit_status(owner_peer);
    EXPECT_TRUE(warnings(capture).empty());
}

TEST(PeerAuth, RootPassesWhateverTheConsoleOwner) {
    // The console owner rule itself: with the console owned by another user, root still passes.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    qel::test::TempDir tmp;
    TestListener listener(tmp.path());
    ConsoleGuard console_guard;
    const fs::path console = tmp.path() / "console";
    std::ofstream(console).put('c');
    // The owner is now a user other than root while the peer runs as root, so admission cannot
    // come from matching the owner.
    ASSERT_EQ(chown(console.c_str(), kOtherUid, kOtherUid), 0);
    console_guard.set_path(console.string());
    const pid_t peer = qel::test::spawn_forked_peer(listener.path());
    EXPECT_TRUE(listener.accept_and_authorize("_service", "Tarnwick"));
    qel::test::wait_exit_status(peer);
}

TEST(AuthWarnLimiter, OneRecordPerWindowWithTheSuppressedCount) {
    using namespace std::chrono_literals;
    AuthWarnLimiter limiter;
    // The times are computed rather than read from the clock, so the window edges are exact and
    // the test never sleeps.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    qel::log::ScopedCapture capture;
    // The call at t0 writes a record and opens the window; the nine that follow, up to t0 + 900
    // ms, are only counted.
    for (int i = 0; i < 10; ++i) report_uid_rejection(limiter, t0 + i * 100ms, "_service", 501, 0);
    report_uid_rejection(limiter, t0 - 1s, "_service", 501, 0);  // a clock reading before the window
    // The window has passed, so this record is written and reports the 9 calls from the loop plus
    // the early reading, 10 in all. Missing uids are printed as None.
    report_uid_rejection(limiter, t0 + 6s, "_service", std::nullopt, std::nullopt);
    report_uid_rejection(limiter, t0 + 10s, "_uinput_x", 7, 0);  // shares the window across postfixes
    // Five seconds after the record at t0 + 6s, which is just enough for a new one. It reports the
    // single call suppressed at t0 + 10s, four seconds into the window.
    report_uid_rejection(limiter, t0 + 11s, "_uinput_x", 7, 0);
    const std::string base = "Rejected unauthorized connection on protected service-scoped IPC channel: ";
    EXPECT_EQ(warnings(capture),
              (std::vector<std::string>{
                  base + "postfix=_service, peer_uid=Some(501), active_uid=Some(0)",
                  base + "postfix=_service, peer_uid=None, active_uid=None (suppressed 10 similar events)",
                  base + "postfix=_uinput_x, peer_uid=Some(7), active_uid=Some(0) (suppressed 1 similar events)",
              }));
}

TEST(AuthWarnLimiter, StateAdvancesWhenWarningsAreOff) {
    using namespace std::chrono_literals;
    AuthWarnLimiter limiter;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    {
        // Capturing at Error level turns warnings off, yet both calls must still reach the
        // limiter: the first opens the window and the second is counted.
        qel::log::ScopedCapture quiet(Level::Error);
        report_uid_rejection(limiter, t0, "_service", 501, 0);
        report_uid_rejection(limiter, t0 + 1s, "_service", 501, 0);
    }
    // Still inside the window opened at t0, so there is nothing to write, but this call is counted
    // as well.
    EXPECT_EQ(limiter.on_rejection(t0 + 2s), std::nullopt);
    // Exactly five seconds after t0 the window is over. The 2 are the calls at t0 + 1s and t0 +
    // 2s; the one that opened the window is not included.
    EXPECT_EQ(limiter.on_rejection(t0 + 5s), 2u);
}

TEST(PeerText, LossyUtf8AndEscapes) {
    struct Case {
        std::string in;
        std::string lossy;
    } lossy_cases[] = {
        {"plain/path", "plain/path"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
    };
    // A sequence that is valid until it is cut short gives one replacement, while bytes that can
    // never form a character are replaced one by one: three for the surrogate, two for the
    // overlong form.
    for (const auto& c : lossy_cases) EXPECT_EQ(qel::utf8::to_lossy(c.in), c.lossy) << c.in;

    EXPECT_EQ(escape_control_chars("/usr/bin/service"), "/usr/bin/service");
    // Newline, carriage return and tab get their short forms; the other ASCII controls get two hex
    // digits.
    EXPECT_EQ(escape_control_chars("a\nb\r\tc\x1b[0m\x7f"), "a\\nb\\r\\tc\\x1b[0m\\x7f");
    // The backslash is doubled so that a name containing a literal backslash and n cannot pass for
    // an escaped newline.
    EXPECT_EQ(escape_control_chars("back\\slash"), "back\\\\slash");
    // Escaping goes by character, not by byte: C2 9B is the control U+009B and is escaped, while
    // the two-byte letter at the end stays as it is.
    EXPECT_EQ(escape_control_chars("c1\xC2\x9B" "x \xC3\xA9"), "c1\\u{9b}x \xC3\xA9");
    // Separators and bidirectional controls, which break or reorder a line; U+2030 stays.
    EXPECT_EQ(escape_control_chars("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAE" "d\xE2\x81\xA6" "e\xE2\x80\xB0"),
              "a\\u{2028}b\\u{2029}c\\u{202e}d\\u{2066}e\xE2\x80\xB0");

    EXPECT_TRUE(equal_ignore_ascii_case("SeRvIcE", "service"));
    // A shared prefix is not enough; the lengths must match too.
    EXPECT_FALSE(equal_ignore_ascii_case("service", "services"));
    EXPECT_FALSE(equal_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
}

}  // namespace
