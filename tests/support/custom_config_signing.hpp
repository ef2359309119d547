// Signs a test "custom.txt" that names the application, with the secret key the build made
// for the test variant of the service. Header-only so benchmarks can use it without GoogleTest.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sodium.h>

#include "password_security/password_security.hpp"

namespace qel::test {

// The Base64 text of the signed message {"app-name":"<app_name>"}; nullopt when the key file
// cannot be read as a secret key.
inline std::optional<std::string> signed_custom_config(const std::string& secret_key_file,
                                                       const std::string& app_name) {
    std::ifstream in(secret_key_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string secret_b64 = text.str();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::size_t sk_len = 0;
    const char* end = nullptr;
    if (!in || sodium_base642bin(sk, sizeof sk, secret_b64.data(), secret_b64.size(), nullptr, &sk_len, &end,
                                 sodium_base64_VARIANT_ORIGINAL) != 0 ||
        sk_len != sizeof sk) {
        return std::nullopt;
    }
    const std::string message = R"({"app-name":")" + app_name + R"("})";
    std::string signed_message(message.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(signed_message.data()), &len,
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    sodium_memzero(sk, sizeof sk);
    signed_message.resize(len);
    return qel::password_security::base64_encode(reinterpret_cast<const std::uint8_t*>(signed_message.data()),
                                                 signed_message.size());
}

}  // namespace qel::test
