// The root certificates that the linked TLS library's web-PKI verifier trusts: the built-in set
// of public roots (the Mozilla set of public web roots, embedded at build time) and the
// machine's own trusted roots, or those of SSL_CERT_FILE / SSL_CERT_DIR.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::verifier {

// Environment variables that replace the system store with a PEM file or directory.
inline constexpr const char* kCertFileEnv = "SSL_CERT_FILE";
inline constexpr const char* kCertDirEnv = "SSL_CERT_DIR";

// The built-in set, one PEM certificate per entry.
std::span<const std::string_view> public_root_pems();

// What reading the machine's roots gave: PEM texts (each one or more certificates) and the
// errors met on the way, as texts.
struct RootSet {
    std::vector<std::string> pem_texts;
    std::vector<std::string> errors;
};

// The PEM file of SSL_CERT_FILE and the regular files of SSL_CERT_DIR when either variable is
// set, else the system store; read afresh on every call.
RootSet read_native_roots();

}  // namespace qel::verifier
