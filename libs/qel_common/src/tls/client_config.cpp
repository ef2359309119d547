// Building the linked TLS library's client configuration from the trusted roots of the machine.
#include "tls/client_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "standin/trust_settings.hpp"
#include "tls/public_roots.hpp"

namespace qel::tls {

namespace {

// OpenSSL names of NoVerifier's signature schemes, in the same order.
constexpr const char* kNoVerifierSigalgs =
    "rsa_pkcs1_sha1:ECDSA+SHA1:rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:"
    "ecdsa_secp384r1_sha384:rsa_pkcs1_sha512:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

std::string openssl_error_text(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

struct RootSet {
    std::vector<std::string> pem_texts;
    std::vector<std::string> errors;
};

void read_pem_file(const std::filesystem::path& path, RootSet& roots) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        roots.errors.push_back(fmt::format("cannot open {}", path.string()));
        return;
    }
    std::string text;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    roots.pem_texts.push_back(std::move(text));
}

// The environment's PEM file or directory when either variable is set, else the system store.
RootSet read_native_roots() {
    RootSet roots;
    const char* file = std::getenv(kCertFileEnv);
    const char* dir = std::getenv(kCertDirEnv);
    if (file == nullptr && dir == nullptr) {
        auto system = standin::trust_settings::copy_trusted_root_certificates();
        roots.pem_texts = std::move(system.pem_texts);
        roots.errors = std::move(system.errors);
        return roots;
    }
    if (file != nullptr) read_pem_file(file, roots);
    if (dir != nullptr) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) roots.errors.push_back(fmt::format("cannot read {}: {}", dir, ec.message()));
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) read_pem_file(it->path(), roots);
        }
    }
    return roots;
}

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

ssl_ctx_st* LibraryTlsConfig::native_ref() const {
    SSL_CTX_up_ref(ctx_.get());
    return ctx_.get();
}

Result<LibraryTlsConfig> library_tls_client_config(bool accept_invalid_certs) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Error(openssl_error_text("cannot create TLS client configuration"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);

    if (accept_invalid_certs) {
        // The checks are off anyway: the security level must not filter the SHA-1 schemes
        // that the verifier accepts.
        SSL_CTX_set_security_level(ctx.get(), 0);
        if (SSL_CTX_set1_sigalgs_list(ctx.get(), kNoVerifierSigalgs) != 1) {
            return Error(openssl_error_text("cannot set signature schemes"));
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return LibraryTlsConfig(std::move(ctx), false);
    }

    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int anchors = 0;
    for (const std::string_view pem : public_root_pems()) anchors += add_certificates(store, pem);
    RootSet roots = read_native_roots();
    if (!roots.errors.empty()) {
        TW_WARN(log::target::verifier, "native root CA certificate loading errors: {}", roots.errors);
    }
    for (const auto& pem : roots.pem_texts) anchors += add_certificates(store, pem);
    if (anchors == 0) return Error("no root certificates to verify the server with");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return LibraryTlsConfig(std::move(ctx), true);
}

}  // namespace qel::tls
