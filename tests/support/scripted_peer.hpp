// A loopback TCP server for tests that plays a scripted peer (a proxy, a server) on each
// connection it accepts, one thread per connection, with blocking socket helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::test {

class ScriptedPeer {
public:
    // `script` runs with the accepted socket, which closes when it returns. The peer listens on
    // `port`, or on a free one when it is 0; a port in use throws std::runtime_error.
    explicit ScriptedPeer(std::function<void(int fd)> script, bool ipv6 = false, std::uint16_t port = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port".
    std::string address() const;
    int accepted() const { return accepted_.load(); }
    // The client ends of the accepted connections, as "ip:port" texts.
    std::vector<std::string> clients() const;

private:
    void accept_loop();

    std::function<void(int)> script_;
    bool ipv6_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> clients_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Blocking helpers over a connected socket; each gives up after a few seconds.
bool send_all(int fd, std::string_view bytes);
// Reads until `end` has been received (included) or the peer closes.
std::string read_until(int fd, std::string_view end);
// Reads exactly `n` bytes, fewer when the peer closes.
std::string read_exact(int fd, std::size_t n);
// Echoes everything until the peer closes.
void echo(int fd);

}  // namespace qel::test
