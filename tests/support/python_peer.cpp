// Starting and stopping a Python peer with posix_spawn; its port read from a pipe.
#include "support/python_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Runs a script under a fixed interpreter with its standard output on a pipe, and takes the first
// line as the port. Construction ends with a running child and a port, or throws; the destructor
// then terminates and reaps that child.
extern char** environ;

namespace qel::test {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
// How long a peer may take to start and report its port.
constexpr int kStartTimeoutMs = 20000;
}  // namespace

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    // Both ends close on exec, so the child keeps only the copy that dup2 puts on its standard
    // output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text{kPython, script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + script);
    }
    std::string line;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, kStartTimeoutMs) <= 0) break;
        char c = 0;
        if (::read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    ::close(out[0]);
    try {
        // An empty line, as an early exit leaves it, makes stoul throw and so ends in the same
        // handler as port 0 or 65536.
        const unsigned long port = std::stoul(line);
        if (port == 0 || port > 65535) throw std::out_of_range("port");
        port_ = static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        // A constructor that throws gets no destructor call, so the child is stopped and reaped
        // here.
        this->~PythonPeer();
        throw std::runtime_error(script + " reported no port: \"" + line + "\"");
    }
}

PythonPeer::~PythonPeer() {
    // Without a child, kill(-1) would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace qel::test
