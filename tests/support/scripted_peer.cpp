// Loopback scripted peers for tests.
#include "support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace qel::test {

namespace {

// How long blocking reads and writes of a script may stall.
constexpr int kIoTimeoutSeconds = 5;

std::string peer_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::function<void(int fd)> script, bool ipv6, std::uint16_t port)
    : script_(std::move(script)), ipv6_(ipv6) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        len = sizeof a;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen failed");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname has overwritten the requested address with the bound one, so a requested port 0
    // now reads as the port the kernel picked.
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    // Started last: the loop uses the listener, and a throw further up must not leave a joinable
    // thread behind.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the workers because it alone appends to workers_, without a lock.
// Joining the workers waits for each script to return, so a script that never ends blocks here.
ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
}

std::string ScriptedPeer::address() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> ScriptedPeer::clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

void ScriptedPeer::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when no client connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The limit holds for each blocking call, not for the whole script: a stalled recv or send
        // fails after it, which ends the loops of the helpers below.
        timeval tv{kIoTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        {
            std::lock_guard lock(mutex_);
            clients_.push_back(peer_text(ss));
        }
        // Counted after the address is stored, so a test that sees accepted() reach 2 finds at
        // least two entries in clients().
        ++accepted_;
        workers_.emplace_back([this, fd] {
            script_(fd);
            ::close(fd);
        });
    }
}

// send may take only part of the data: if 4 of 10 bytes go out, the next round sends the other 6.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that ends the test
// process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads single bytes so that nothing after `end` is taken from the socket; the next read starts
// right there. A close, error or timeout returns what has arrived, without `end`.
std::string read_until(int fd, std::string_view end) {
    std::string out;
    char c = 0;
    while (!out.ends_with(end)) {
        if (::recv(fd, &c, 1, 0) != 1) break;
        out.push_back(c);
    }
    return out;
}

std::string read_exact(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // recv may return less than asked, so each round fills the rest; if 3 of 8 bytes arrive before
    // the close, the result is cut to 3.
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

void echo(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace qel::test
