// The system TLS client stand-in against an independent TLS 1.3 server (OpenSSL over memory
// buffers): what the server sends is all handed over before the client reads, so a read that
// gives up while input is still buffered shows as "would block" with the data unread.
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "standin/secure_transport.hpp"
#include "support/test_cert.hpp"

namespace {

namespace st = standin::secure_transport;

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One client context and one OpenSSL server, joined by two byte queues.
class TicketServer {
public:
    explicit TicketServer(std::size_t tickets) {
        const auto cert = qel::test::make_test_certificate();
        std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert.cert_pem.data(), -1), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(cert.key_pem.data(), -1), BIO_free);
        X509* x509 = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx_.get(), x509);
        SSL_CTX_use_PrivateKey(ctx_.get(), key);
        X509_free(x509);
        EVP_PKEY_free(key);
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
        SSL_CTX_set_num_tickets(ctx_.get(), tickets);
        ssl_.reset(SSL_new(ctx_.get()));
        // The server reads from `in_` and writes to `out_`; the SSL object owns both.
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_accept_state(ssl_.get());

        st::Options options;
        options.peer_domain_name = "localhost";
        options.break_on_server_auth = true;
        std::string error;
        client_ = st::create_client_context(
            options,
            [this](std::span<std::uint8_t> out) -> std::ptrdiff_t {
                const std::size_t n = std::min(out.size(), to_client_.size());
                std::copy_n(to_client_.begin(), n, out.begin());
                to_client_.erase(to_client_.begin(), to_client_.begin() + static_cast<std::ptrdiff_t>(n));
                return static_cast<std::ptrdiff_t>(n);
            },
            [this](std::span<const std::uint8_t> in) -> std::ptrdiff_t {
                BIO_write(in_, in.data(), static_cast<int>(in.size()));
                return static_cast<std::ptrdiff_t>(in.size());
            },
            error);
        EXPECT_NE(client_, nullptr) << error;
    }

    // Runs both handshakes to their end; the server's tickets follow its last flight.
    bool handshake() {
        bool client_done = false;
        bool server_done = false;
        for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
            if (!client_done) {
                const st::Status s = client_->handshake();
                if (s == st::Status::Error || s == st::Status::Closed) return false;
                client_done = s == st::Status::Ok;
            }
            if (!server_done) {
                const int rc = SSL_do_handshake(ssl_.get());
                if (rc != 1 && SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) return false;
                server_done = rc == 1;
            }
            hand_over();
        }
        return client_done && server_done;
    }

    void server_write(const std::string& text) {
        ASSERT_EQ(SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        hand_over();
    }

    st::Context& client() { return *client_; }
    std::size_t waiting_for_client() const { return to_client_.size(); }

private:
    // Everything the server wrote goes to the client's input.
    void hand_over() {
        char buf[4096];
        for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) to_client_.insert(to_client_.end(), buf, buf + n);
    }

    SslCtxPtr ctx_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
    SslPtr ssl_{nullptr, SSL_free};
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::deque<std::uint8_t> to_client_;
    std::unique_ptr<st::Context> client_;
};

// Data behind many post-handshake messages is read in one call however many there are; with
// nothing buffered the read reports "would block" instead of spinning.
TEST(SecureTransportStandIn, ReadsDataBehindManySessionTicketsInOneCall) {
    for (std::size_t tickets : {2u, 63u, 64u, 65u, 300u}) {
        SCOPED_TRACE(tickets);
        TicketServer server(tickets);
        ASSERT_TRUE(server.handshake());
        server.server_write("after the tickets");

        std::uint8_t buf[256];
        std::size_t n = 0;
        ASSERT_EQ(server.client().read(buf, n), st::Status::Ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), n), "after the tickets");
        EXPECT_EQ(server.waiting_for_client(), 0u);
        EXPECT_EQ(server.client().read(buf, n), st::Status::WouldBlock);
    }
}

}  // namespace
