// The server certificate verifiers of the linked TLS library: NoVerifier, which accepts every
// server, and the web-PKI verifier over the built-in and the machine's trusted roots. Each is
// installed into a client configuration; keeps the library's headers out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

struct ssl_ctx_st;

namespace qel::verifier {

// Verifier used when certificate checks are off: holds nothing and accepts every server, its
// chain, name, time and handshake signatures.
struct NoVerifier {
    static constexpr std::string_view debug_text = "NoVerifier";
    // Signature schemes offered with it (TLS SignatureScheme code points, in this order).
    static constexpr std::array<std::uint16_t, 13> supported_schemes = {
        0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
};

// `what`, followed by the TLS library's oldest queued error when there is one; empties the queue.
std::string library_error_text(std::string_view what);

// Installs NoVerifier into `ctx`: no certificate checks, and its signature schemes offered
// without the security level filtering any of them.
Result<void> install_no_verifier(ssl_ctx_st* ctx);

// Installs the web-PKI verifier into `ctx` over the built-in public roots and the native roots,
// read afresh. Errors while reading the native roots are logged and loading goes on; fails when
// no root at all could be added.
Result<void> install_web_pki_verifier(ssl_ctx_st* ctx);

}  // namespace qel::verifier
