// Test fixture for TLS connects: a configuration home with empty TLS caches, no certificate
// locations from the environment, and a temporary directory for certificate files.
#pragma once

#include <cstdlib>

#include "support/config_home.hpp"
#include "support/temp_home.hpp"
#include "tls/tls_cache.hpp"
#include "verifier/roots.hpp"

namespace qel::test {

class TlsHome : public ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        tls::clear_tls_caches();
        ::unsetenv(verifier::kCertDirEnv);
    }
    void TearDown() override {
        ::unsetenv(verifier::kCertFileEnv);
        tls::clear_tls_caches();
        ConfigHome::TearDown();
    }
    TempDir dir_;
};

}  // namespace qel::test
