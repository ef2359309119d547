// A loopback WebSocket (and raw TCP) server for the WebSocket stream tests: each accepted
// connection runs a script on the server's own thread, optionally behind TLS.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_cert.hpp"

namespace qel::test {

// The server side of one WebSocket connection, as the scripts see it.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    virtual void send(const std::string& payload, bool binary) = 0;
    virtual void ping() = 0;
    virtual std::string read() = 0;  // the next message; throws when the connection ends
    virtual void close() = 0;
    // Waits until the client's side has acknowledged every byte sent so far, so that they all lie
    // in its receive buffer unless it read them; false when that has not happened in 30 s.
    virtual bool wait_until_received() = 0;
};

using WsScript = std::function<void(WsPeer&)>;
using RawScript = std::function<void(boost::asio::ip::tcp::socket&)>;

class WsTestServer {
public:
    // A WebSocket server: TLS with `cert` when given, then the opening handshake, then `script`.
    WsTestServer(WsScript script, const TestCertificate* cert = nullptr) : ws_script_(std::move(script)) {
        if (cert) {
            tls_.emplace(boost::asio::ssl::context::tls_server);
            tls_->use_certificate_chain(boost::asio::buffer(cert->cert_pem));
            tls_->use_private_key(boost::asio::buffer(cert->key_pem), boost::asio::ssl::context::pem);
        }
        start();
    }
    // A raw TCP server running `script` on each accepted socket.
    explicit WsTestServer(RawScript script) : raw_script_(std::move(script)) { start(); }

    ~WsTestServer() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_; }
    int handshakes() const { return handshakes_; }

private:
    template <class Next>
    class Peer final : public WsPeer {
    public:
        explicit Peer(boost::beast::websocket::stream<Next>& ws) : ws_(ws) {}
        void send(const std::string& payload, bool binary) override {
            ws_.binary(binary);
            ws_.write(boost::asio::buffer(payload));
        }
        void ping() override { ws_.ping({}); }
        std::string read() override {
            boost::beast::flat_buffer buffer;
            ws_.read(buffer);
            return boost::beast::buffers_to_string(buffer.data());
        }
        void close() override { ws_.close(boost::beast::websocket::close_code::normal); }
        bool wait_until_received() override {
            const int fd = boost::beast::get_lowest_layer(ws_).native_handle();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int unacknowledged = 1;;) {
                if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
                if (unacknowledged == 0) return true;
                if (std::chrono::steady_clock::now() > give_up) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }

    private:
        boost::beast::websocket::stream<Next>& ws_;
    };

    void start() {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stop_ || ec) return;
            ++accepted_;
            try {
                serve(socket);
            } catch (const std::exception&) {
                // the client went away or refused us: the next connection
            }
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket) {
        if (raw_script_) {
            raw_script_(socket);
            return;
        }
        if (tls_) {
            boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> ws(socket, *tls_);
            ws.next_layer().handshake(boost::asio::ssl::stream_base::server);
            ws.accept();
            ++handshakes_;
            Peer peer(ws);
            ws_script_(peer);
            return;
        }
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
        ws.accept();
        ++handshakes_;
        Peer peer(ws);
        ws_script_(peer);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::optional<boost::asio::ssl::context> tls_;
    WsScript ws_script_;
    RawScript raw_script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace qel::test
