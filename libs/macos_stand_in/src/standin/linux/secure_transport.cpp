// The Linux system TLS client stand-in over GnuTLS: its push/pull callbacks map onto our I/O callbacks.
#include "standin/secure_transport.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "standin/trust_settings.hpp"

namespace standin::secure_transport {

namespace {

// Secure Transport's default range starts at TLS 1.0; GnuTLS's own defaults otherwise.
constexpr const char* kPriority = "NORMAL:+VERS-TLS1.1:+VERS-TLS1.0";
// "Try again" answers in a row that consumed no input before a read takes it as "would block"
// although input is still buffered; guards against a session that answers "try again" forever
// without moving. An answer that consumed input never counts: that was a post-handshake message
// (a session ticket, a key update), and data may follow it.
constexpr int kMaxRetriesWithoutProgress = 64;

// Server name indication carries host names only, never an address.
bool is_ip_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct GlobalInit {
    GlobalInit() { gnutls_global_init(); }
};

class GnutlsContext final : public Context {
public:
    GnutlsContext(ReadFunc read, WriteFunc write) : read_(std::move(read)), write_(std::move(write)) {}
    ~GnutlsContext() override {
        if (session_ != nullptr) gnutls_deinit(session_);
        if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
    }

    bool init(const Options& options, std::string& error) {
        int rc = gnutls_certificate_allocate_credentials(&creds_);
        if (rc >= 0 && !options.break_on_server_auth) rc = load_trusted_roots();
        if (rc >= 0) rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
        if (rc >= 0) rc = gnutls_priority_set_direct(session_, kPriority, nullptr);
        if (rc >= 0) rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_);
        if (rc >= 0 && !options.peer_domain_name.empty() && !is_ip_address(options.peer_domain_name)) {
            rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, options.peer_domain_name.data(),
                                        options.peer_domain_name.size());
        }
        if (rc < 0) {
            error = gnutls_strerror(rc);
            return false;
        }
        if (!options.break_on_server_auth) {
            host_ = options.peer_domain_name;
            gnutls_session_set_verify_cert(session_, host_.empty() ? nullptr : host_.c_str(), 0);
        }
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_pull_function(session_, &GnutlsContext::pull);
        gnutls_transport_set_push_function(session_, &GnutlsContext::push);
        return true;
    }

    Status handshake() override {
        for (;;) {
            const int rc = gnutls_handshake(session_);
            if (rc == GNUTLS_E_SUCCESS) return Status::Ok;
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return Status::WouldBlock;
            if (gnutls_error_is_fatal(rc) == 0) continue;  // a warning alert: go on
            return fail(rc);
        }
    }

    Status read(std::span<std::uint8_t> out, std::size_t& n) override {
        for (int stalls = 0;;) {
            pulled_dry_ = false;
            const std::uint64_t pulled_before = pulled_bytes_;
            const ssize_t rc = gnutls_record_recv(session_, out.data(), out.size());
            if (rc > 0) {
                n = static_cast<std::size_t>(rc);
                return Status::Ok;
            }
            if (rc == 0) return Status::Closed;
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                // After a post-handshake message GnuTLS answers "try again" although the bytes
                // already handed to it may hold application data: only an empty input with
                // nothing pending in the session means waiting for the socket.
                const bool input_left = !pulled_dry_ || gnutls_record_check_pending(session_) > 0;
                if (!input_left) return Status::WouldBlock;
                stalls = pulled_bytes_ != pulled_before ? 0 : stalls + 1;
                if (stalls < kMaxRetriesWithoutProgress) continue;
                return Status::WouldBlock;
            }
            if (rc == GNUTLS_E_PREMATURE_TERMINATION && at_end_) return Status::Closed;
            if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
            return fail(static_cast<int>(rc));
        }
    }

    Status write(std::span<const std::uint8_t> in, std::size_t& n) override {
        for (;;) {
            const ssize_t rc = gnutls_record_send(session_, in.data(), in.size());
            if (rc >= 0) {
                n = static_cast<std::size_t>(rc);
                return Status::Ok;
            }
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return Status::WouldBlock;
            return fail(static_cast<int>(rc));
        }
    }

    void close() override { gnutls_bye(session_, GNUTLS_SHUT_WR); }

    std::size_t pending() const override { return gnutls_record_check_pending(session_); }

    std::string last_error() const override { return error_; }

private:
    // The trusted roots of the system trust settings; a text that does not parse fails the
    // context, an unreadable store only leaves fewer roots (the handshake then fails its checks).
    int load_trusted_roots() {
        const auto roots = trust_settings::copy_trusted_root_certificates();
        for (const std::string& pem : roots.pem_texts) {
            if (pem.empty()) continue;
            const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                                      static_cast<unsigned>(pem.size())};
            const int rc = gnutls_certificate_set_x509_trust_mem(creds_, &data, GNUTLS_X509_FMT_PEM);
            if (rc < 0) return rc;
        }
        return 0;
    }

    Status fail(int rc) {
        error_ = gnutls_strerror(rc);
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(session_);
            gnutls_datum_t text{};
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                error_ += ": ";
                error_.append(reinterpret_cast<const char*>(text.data), text.size);
                gnutls_free(text.data);
            }
        }
        return Status::Error;
    }

    static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
        auto* self = static_cast<GnutlsContext*>(ptr);
        const std::ptrdiff_t n = self->read_(std::span(static_cast<std::uint8_t*>(data), size));
        if (n > 0) {
            self->pulled_bytes_ += static_cast<std::uint64_t>(n);
            return n;
        }
        if (n == 0) {
            self->pulled_dry_ = true;
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        if (n == kIoEnd) {
            self->at_end_ = true;
            return 0;
        }
        gnutls_transport_set_errno(self->session_, EIO);
        return -1;
    }

    static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
        auto* self = static_cast<GnutlsContext*>(ptr);
        const std::ptrdiff_t n = self->write_(std::span(static_cast<const std::uint8_t*>(data), size));
        if (n >= 0) return n;
        gnutls_transport_set_errno(self->session_, EIO);
        return -1;
    }

    ReadFunc read_;
    WriteFunc write_;
    gnutls_certificate_credentials_t creds_ = nullptr;
    gnutls_session_t session_ = nullptr;
    std::string host_;
    std::string error_;
    bool at_end_ = false;
    bool pulled_dry_ = false;       // the last pull found no input
    std::uint64_t pulled_bytes_ = 0;  // input consumed so far: a change shows that a step moved
};

}  // namespace

std::unique_ptr<Context> create_client_context(const Options& options, ReadFunc read, WriteFunc write,
                                               std::string& error) {
    static GlobalInit init;
    auto ctx = std::make_unique<GnutlsContext>(std::move(read), std::move(write));
    if (!ctx->init(options, error)) return nullptr;
    return ctx;
}

}  // namespace standin::secure_transport
