// Client configuration of the TLS library linked into the program: trusted roots with a web-PKI
// verifier, or a verifier that accepts every server. Keeps the library's headers out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/result.hpp"

struct ssl_ctx_st;

namespace qel::tls {

// Verifier used when certificate checks are off: holds nothing and accepts every server, its
// chain, name, time and handshake signatures.
struct NoVerifier {
    static constexpr std::string_view debug_text = "NoVerifier";
    // Signature schemes offered with it (TLS SignatureScheme code points, in this order).
    static constexpr std::array<std::uint16_t, 13> supported_schemes = {
        0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
};

// Environment variables that replace the system store with a PEM file or directory.
inline constexpr const char* kCertFileEnv = "SSL_CERT_FILE";
inline constexpr const char* kCertDirEnv = "SSL_CERT_DIR";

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
