// Client configuration of the TLS library linked into the program, with the web-PKI verifier
// or NoVerifier of verifier/. Keeps the library's headers out.
#pragma once

#include <memory>

#include "lib/result.hpp"

struct ssl_ctx_st;

namespace qel::tls {

// A built client configuration, shared by reference counting between the caller and every
// connection made with it.
class LibraryTlsConfig {
public:
    LibraryTlsConfig(std::shared_ptr<ssl_ctx_st> ctx, bool verifies) : ctx_(std::move(ctx)), verifies_(verifies) {}
    ssl_ctx_st* native() const { return ctx_.get(); }
    // A new reference to the library context, for code that takes ownership of one.
    ssl_ctx_st* native_ref() const;
    // False when NoVerifier is installed.
    bool verifies() const { return verifies_; }

private:
    std::shared_ptr<ssl_ctx_st> ctx_;
    bool verifies_;
};

// The client configuration for one connection attempt: TLS 1.2 and 1.3, no client certificate;
// with `accept_invalid_certs` the NoVerifier and no roots read, else the built-in public roots
// and the system's trusted roots (or those of SSL_CERT_FILE / SSL_CERT_DIR) read afresh.
Result<LibraryTlsConfig> library_tls_client_config(bool accept_invalid_certs);

}  // namespace qel::tls
