// Build-time tool for tests: makes a fresh Ed25519 key pair for custom client configurations.
// Writes a header defining TW_CUSTOM_CLIENT_PUBLIC_KEY (Base64) for the test variant of the
// service, and the Base64 secret key to a file (mode 0600) that only the tests read. The pair
// lives in the build directory only; nothing of it is committed.
#include <cstdio>
#include <fstream>
#include <string>

#include <sodium.h>
#include <sys/stat.h>

namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <public key header> <secret key file>\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) return 1;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);

    const std::string secret_path = argv[2];
    {
        std::ofstream secret(secret_path, std::ios::trunc);
        secret << base64(sk, sizeof sk);
        if (!secret) return 1;
    }
    sodium_memzero(sk, sizeof sk);
    if (::chmod(secret_path.c_str(), 0600) != 0) return 1;

    std::ofstream header(argv[1], std::ios::trunc);
    header << "// Generated at build time: the verifying key of the test custom client configurations.\n"
           << "#pragma once\n#define TW_CUSTOM_CLIENT_PUBLIC_KEY \"" << base64(pk, sizeof pk) << "\"\n";
    return header ? 0 : 1;
}
