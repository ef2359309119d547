// A self-signed server certificate made at test time (no private key is ever committed).
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

// A P-256 key and a self-signed certificate for "localhost" and 127.0.0.1, valid for a day.
TestCertificate make_test_certificate(const std::string& common_name = "localhost");

// Writes `text` to `path`.
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace qel::test
