// The Linux forms of peer credentials, console owner and process list, read from the running
// system.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin/fake/console_owner.hpp"
#include "standin/fake/peer_credentials.hpp"
#include "standin/peer_credentials.hpp"
#include "standin/process_list.hpp"
#include "support/temp_home.hpp"

namespace {

// The returned length bounds the text, as readlink writes no null; a failure gives an empty
// string.
std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(PeerCredentials, SocketPairReportsOwnProcessAndUser) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::int32_t pid = 0;
    // The starting values differ from what a run as root must report, so an output left unwritten
    // shows up.
    std::uint32_t uid = 1, gid = 1;
    EXPECT_EQ(standin::local_peer_pid(fds[0], &pid), 0);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(standin::get_peer_eid(fds[0], &uid, &gid), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    close(fds[0]);
    close(fds[1]);
    // Not a socket at all.
    EXPECT_EQ(standin::local_peer_pid(fds[0], &pid), -1);
}

TEST(PeerCredentials, ExecutablePaths) {
    char buf[4096] = {};
    const int n = standin::proc_pidpath(getpid(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), self_exe());
    // A truncated buffer holds as much as fits.
    char small[4] = {};
    // All four bytes hold path text, so a full buffer has no terminating null and the count is the
    // only bound.
    EXPECT_EQ(standin::proc_pidpath(getpid(), small, sizeof(small)), 4);
    // Neither 0 nor INT32_MAX is the id of a process that has an exe link, so no positive length
    // may come back.
    EXPECT_LE(standin::proc_pidpath(0, buf, sizeof(buf)), 0);
    EXPECT_LE(standin::proc_pidpath(INT32_MAX, buf, sizeof(buf)), 0);

    std::string own;
    EXPECT_FALSE(standin::current_executable_path(own));
    EXPECT_EQ(own, self_exe());
    {
        standin::fake::ScopedExecutablePath chosen;
        chosen->set_path("/opt/x/service");
        EXPECT_FALSE(standin::current_executable_path(own));
        EXPECT_EQ(own, "/opt/x/service");
        // An empty path counts as no choice, and the real executable is reported again.
        chosen->set_path("");
        EXPECT_FALSE(standin::current_executable_path(own));
        EXPECT_EQ(own, self_exe());
        // The rest stays the platform's.
        EXPECT_EQ(standin::proc_pidpath(getpid(), buf, sizeof(buf)), n);
        // Set once more so that the end of the scope has something to undo; after the empty path
        // above, the checks below would pass without any restoring.
        chosen->set_path("/opt/x/service");
    }
    EXPECT_FALSE(standin::current_executable_path(own));
    EXPECT_EQ(own, self_exe());
}

TEST(ConsoleOwner, InstalledDeviceDecidesTheOwner) {
    qel::test::TempDir dir;
    const std::string console = (dir.path() / "console").string();
    {
        standin::fake::ScopedConsoleDevice device;
        device->set_path(console);
        EXPECT_EQ(standin::console_owner_uid(), std::nullopt);  // missing device
        std::ofstream(console).put('x');
        // Only root can give the file to another user. Owner 65534 then differs from the process's
        // own 0, which shows that the answer comes from the file. Otherwise the new file belongs
        // to the effective user.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(console.c_str(), 65534, 65534), 0);
            EXPECT_EQ(standin::console_owner_uid(), 65534u);
        } else {
            EXPECT_EQ(standin::console_owner_uid(), geteuid());
        }
    }
    // Without one the system's console device answers.
    EXPECT_EQ(standin::console_owner_uid(), standin::file_owner_uid("/dev/console"));
}

TEST(ProcessList, FindsThisProcessAndAChild) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must drop its copy of the write end, or its read would never see the end of
        // the pipe.
        close(pipefd[1]);
        char c;
        (void)read(pipefd[0], &c, 1);  // lives until the parent closes the pipe
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(0);
    }
    close(pipefd[0]);

    // The list is loaded while the child is still blocked in read, so both processes are there to
    // be found.
    const standin::ProcessList list = standin::ProcessList::load();
    const standin::ProcessInfo* self = list.find(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->exe, self_exe());
    EXPECT_EQ(self->uid, getuid());
    ASSERT_FALSE(self->args.empty());
    EXPECT_FALSE(self->name.empty());
    const standin::ProcessInfo* kid = list.find(child);
    ASSERT_NE(kid, nullptr);
    // The child was forked without an exec, so it keeps the parent's name and arguments.
    EXPECT_EQ(kid->name, self->name);
    EXPECT_EQ(kid->args, self->args);
    EXPECT_EQ(list.find(-5), nullptr);
    // hardware_concurrency may return 0, and the pool still has one thread then.
    EXPECT_EQ(standin::process_list_pool_size(), std::max(1u, std::thread::hardware_concurrency()));

    // This closes the last write end and so ends the child's read; waiting before it would block
    // forever.
    close(pipefd[1]);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
