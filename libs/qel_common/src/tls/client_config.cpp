// Building the linked TLS library's client configuration with one of the verifiers.
#include "tls/client_config.hpp"

#include <openssl/ssl.h>

#include "verifier/verifier.hpp"

namespace qel::tls {

// The shared_ptr gives back one library reference however many copies of it exist. The asio
// context that LibraryTlsBackend builds from this pointer frees one too, so without the increment
// the context would be freed twice.
ssl_ctx_st* LibraryTlsConfig::native_ref() const {
    SSL_CTX_up_ref(ctx_.get());
    return ctx_.get();
}

Result<LibraryTlsConfig> library_tls_client_config(bool accept_invalid_certs) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Error(verifier::library_error_text("cannot create TLS client configuration"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);

    // The flag must match the installed verifier: LibraryTlsBackend sets the expected host name or
    // address only when it is true.
    if (accept_invalid_certs) {
        if (auto installed = verifier::install_no_verifier(ctx.get()); !installed) return installed.error();
        return LibraryTlsConfig(std::move(ctx), false);
    }
    if (auto installed = verifier::install_web_pki_verifier(ctx.get()); !installed) return installed.error();
    return LibraryTlsConfig(std::move(ctx), true);
}

}  // namespace qel::tls
