// Makes the system trust settings (and with them the system TLS client) trust given test
// certificates for the life of a scope, in place of the machine's roots.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "standin/trust_settings.hpp"

namespace qel::test {

class ScopedSystemTrust {
public:
    // The system trusts exactly these PEM texts (each one or more certificates); none: nothing.
    explicit ScopedSystemTrust(std::vector<std::string> pem_texts);
    ~ScopedSystemTrust();
    ScopedSystemTrust(const ScopedSystemTrust&) = delete;
    ScopedSystemTrust& operator=(const ScopedSystemTrust&) = delete;

private:
    std::unique_ptr<const standin::trust_settings::TrustStore> store_;
    const standin::trust_settings::TrustStore* previous_ = nullptr;
};

}  // namespace qel::test
