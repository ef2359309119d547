// The two certificate verifiers of the linked TLS library and the root store of the web-PKI one.
#include "verifier/verifier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "verifier/roots.hpp"

namespace qel::verifier {

namespace {

// OpenSSL names of NoVerifier's signature schemes, in the same order.
constexpr const char* kNoVerifierSigalgs =
    "rsa_pkcs1_sha1:ECDSA+SHA1:rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:"
    "ecdsa_secp384r1_sha384:rsa_pkcs1_sha512:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// Adds every certificate of `pem` that parses; the rest is skipped silently.
int add_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return added;
}

}  // namespace

std::string library_error_text(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

Result<void> install_no_verifier(ssl_ctx_st* ctx) {
    // The checks are off anyway: the security level must not filter the SHA-1 schemes that the
    // verifier accepts.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set1_sigalgs_list(ctx, kNoVerifierSigalgs) != 1) {
        return Error(library_error_text("cannot set signature schemes"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ok();
}

Result<void> install_web_pki_verifier(ssl_ctx_st* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int anchors = 0;
    for (const std::string_view pem : public_root_pems()) anchors += add_certificates(store, pem);
    RootSet roots = read_native_roots();
    if (!roots.errors.empty()) {
        TW_WARN(log::target::verifier, "native root CA certificate loading errors: {}", roots.errors);
    }
    for (const auto& pem : roots.pem_texts) anchors += add_certificates(store, pem);
    if (anchors == 0) return Error("no root certificates to verify the server with");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ok();
}

}  // namespace qel::verifier
