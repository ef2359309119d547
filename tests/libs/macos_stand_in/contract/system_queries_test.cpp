// The queries of the running system that any backend answers the same: peer credentials of a
// local socket, executable paths, the console owner, the process list, spawning with the
// standard descriptors only, and the link-level interface entries.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin/console_owner.hpp"
#include "standin/fake/console_owner.hpp"
#include "standin/fake/peer_credentials.hpp"
#include "standin/getifaddrs_link.hpp"
#include "standin/peer_credentials.hpp"
#include "standin/process_list.hpp"
#include "standin/process_spawn.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// The user a root test process becomes in a child, so that a peer's user differs from its own.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
// How long a child is given to connect: only a hang is caught, however busy the machine.
constexpr int kChildConnectBoundMs = 60'000;

// Whether `path` names this test program, known from the build and not from the layer.
bool is_test_executable(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::equivalent(path, STANDIN_TEST_EXECUTABLE, ec);
}

std::string pidpath(std::int32_t pid) {
    char buf[4096] = {};
    const int n = standin::proc_pidpath(pid, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A child of this process that lives until `release` is called; with `connect_to`, it first
// connects to that Unix-domain socket, as another user when this process is root.
class Child {
public:
    explicit Child(const std::string& connect_to = {}) {
        if (::pipe(hold_) != 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        connect_to.copy(addr.sun_path, sizeof addr.sun_path - 1);
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(hold_[0]);
            return;
        }
        // Only async-signal-safe calls from here on.
        ::close(hold_[1]);
        int fd = -1;
        if (!connect_to.empty()) {
            if (::geteuid() == 0 && (::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(2);
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        }
        char c;
        (void)::read(hold_[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ~Child() { release(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Lets the child end and gives its exit status (-1 when there was no child).
    int release() {
        if (pid_ <= 0) return -1;
        ::close(hold_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST(PeerCredentials, SocketPairReportsOwnProcessAndUser) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::int32_t pid = 0;
    std::uint32_t uid = 1, gid = 1;
    EXPECT_EQ(standin::local_peer_pid(fds[0], &pid), 0);
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(standin::get_peer_eid(fds[0], &uid, &gid), 0);
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(gid, ::getegid());
    EXPECT_TRUE(is_test_executable(pidpath(pid))) << pidpath(pid);
    ::close(fds[0]);
    ::close(fds[1]);
    // Not a socket at all.
    EXPECT_EQ(standin::local_peer_pid(fds[0], &pid), -1);
    EXPECT_EQ(standin::get_peer_eid(fds[0], &uid, &gid), -1);
}

TEST(PeerCredentials, ConnectingChildIsThePeer) {
    qel::test::TempDir dir;
    const std::string path = (dir.path() / "s").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The other user must reach the socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

    Child child(path);
    ASSERT_GT(child.pid(), 0);
    // A child that could not connect has ended: the bound only keeps the test from hanging.
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kChildConnectBoundMs), 1) << "the child never connected";
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    std::int32_t pid = 0;
    std::uint32_t uid = 0, gid = 0;
    EXPECT_EQ(standin::local_peer_pid(accepted, &pid), 0);
    EXPECT_EQ(pid, child.pid());
    EXPECT_EQ(standin::get_peer_eid(accepted, &uid, &gid), 0);
    const bool root = ::geteuid() == 0;
    EXPECT_EQ(uid, root ? kOtherUser : ::geteuid());
    EXPECT_EQ(gid, root ? kOtherGroup : ::getegid());
    EXPECT_TRUE(is_test_executable(pidpath(child.pid()))) << pidpath(child.pid());
    ::close(accepted);
    ::close(listener);
    EXPECT_EQ(child.release(), 0);
}

TEST(PeerCredentials, ExecutablePaths) {
    const std::string own_path = pidpath(::getpid());
    ASSERT_TRUE(is_test_executable(own_path)) << own_path;
    // A short buffer holds as much as fits.
    char small[4] = {};
    EXPECT_EQ(standin::proc_pidpath(::getpid(), small, sizeof(small)), 4);
    EXPECT_EQ(std::string(small, 4), own_path.substr(0, 4));
    char buf[4096];
    EXPECT_LE(standin::proc_pidpath(0, buf, sizeof(buf)), 0);
    EXPECT_LE(standin::proc_pidpath(INT32_MAX, buf, sizeof(buf)), 0);

    std::string own;
    EXPECT_FALSE(standin::current_executable_path(own));
    EXPECT_TRUE(is_test_executable(own)) << own;
    const std::string platform_answer = own;
    {
        standin::fake::ScopedExecutablePath chosen;
        chosen->set_path("/opt/x/service");
        EXPECT_FALSE(standin::current_executable_path(own));
        EXPECT_EQ(own, "/opt/x/service");
        chosen->set_path("");
        EXPECT_FALSE(standin::current_executable_path(own));
        EXPECT_EQ(own, platform_answer);
        // The rest stays the platform's.
        EXPECT_EQ(pidpath(::getpid()), own_path);
        chosen->set_path("/opt/x/service");
    }
    EXPECT_FALSE(standin::current_executable_path(own));
    EXPECT_EQ(own, platform_answer);
}

TEST(ConsoleOwner, InstalledDeviceDecidesTheOwner) {
    qel::test::TempDir dir;
    const std::string console = (dir.path() / "console").string();
    {
        standin::fake::ScopedConsoleDevice device;
        device->set_path(console);
        EXPECT_EQ(standin::console_owner_uid(), std::nullopt);  // missing device
        std::ofstream(console).put('x');
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(console.c_str(), kOtherUser, kOtherGroup), 0);
            EXPECT_EQ(standin::console_owner_uid(), kOtherUser);
        } else {
            EXPECT_EQ(standin::console_owner_uid(), ::geteuid());
        }
    }
    // Without one the system's console device answers.
    EXPECT_EQ(standin::console_owner_uid(), standin::file_owner_uid(standin::kConsoleDevicePath));
}

TEST(ProcessList, FindsThisProcessAndAChild) {
    Child child;
    ASSERT_GT(child.pid(), 0);

    const standin::ProcessList list = standin::ProcessList::load();
    const standin::ProcessInfo* self = list.find(::getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_TRUE(is_test_executable(self->exe)) << self->exe;
    EXPECT_EQ(self->uid, ::getuid());
    ASSERT_FALSE(self->args.empty());
    EXPECT_EQ(fs::path(self->args[0]).filename(), fs::path(STANDIN_TEST_EXECUTABLE).filename());
    EXPECT_FALSE(self->name.empty());
    const standin::ProcessInfo* kid = list.find(child.pid());
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(kid->name, self->name);
    EXPECT_EQ(kid->args, self->args);
    EXPECT_EQ(list.find(-5), nullptr);
    EXPECT_TRUE(std::is_sorted(list.processes().begin(), list.processes().end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_EQ(standin::process_list_pool_size(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(child.release(), 0);
}

TEST(ProcessSpawn, ChildHoldsOnlyTheStandardDescriptors) {
    // What a careless spawn hands down: a pipe and a socket made without close-on-exec, and a
    // copy far above them.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    const int high = ::fcntl(p[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // The shell ends with 1 when any of the descriptors named after the script is open in it.
    const std::string check = "for fd in \"$@\"; do if [ -e /dev/fd/$fd ]; then exit 1; fi; done; exit 0";
    std::vector<std::string> args = {"/bin/sh", "-c", check, "sh"};
    std::string numbers;
    for (const int fd : {p[0], p[1], socket, high}) {
        args.push_back(std::to_string(fd));
        numbers += " " + std::to_string(fd);
    }

    pid_t pid = -1;
    ASSERT_EQ(standin::spawn_with_standard_descriptors(pid, "/bin/sh", args), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a descriptor above 2 reached the child";

    // The same check sees the descriptors where a child does inherit them.
    const std::string inherited = "/bin/sh -c '" + check + "' sh" + numbers;
    const int answer = std::system(inherited.c_str());
    EXPECT_TRUE(WIFEXITED(answer) && WEXITSTATUS(answer) == 1) << answer;
    for (const int fd : {p[0], p[1], socket, high}) ::close(fd);

    // No search of PATH, and a missing program is an error, not a child.
    EXPECT_NE(standin::spawn_with_standard_descriptors(pid, "sh", {"sh", "-c", "exit 0"}), 0);
    EXPECT_NE(standin::spawn_with_standard_descriptors(pid, "/nonexistent/program", {"program"}), 0);
}

TEST(LinkAddresses, AnswersForEveryInterfaceOfThisMachine) {
    std::set<std::string> interfaces;
    if (struct if_nameindex* names = ::if_nameindex()) {
        for (auto* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) interfaces.insert(n->if_name);
        ::if_freenameindex(names);
    }
    ASSERT_FALSE(interfaces.empty());  // the loopback interface at least

    std::set<std::string> linked;
    for (const standin::link::LinkAddress& a : standin::link::link_addresses()) {
        ASSERT_GE(a.data.size(), standin::link::kLinkDataMin);
        ASSERT_LE(std::size_t{a.name_length} + a.address_length, a.data.size());
        EXPECT_GT(a.record_length, a.data.size());  // the header comes before the data
        linked.emplace(a.data.begin(), a.data.begin() + a.name_length);
    }
    EXPECT_EQ(linked, interfaces);
}

}  // namespace
