// The linked TLS library's client configuration: which verifier it holds and when it reads the
// machine's roots.
#include "tls/client_config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"
#include "verifier/roots.hpp"

namespace qel::tls {
namespace {

// Checks when the library's client configuration reads the machine's roots, by pointing the
// certificate-file variable at a missing or a real file and counting the warnings logged.
// Environment variables are shared by the whole process, so a path left set here would carry over
// into later tests.
class LibraryConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(verifier::kCertFileEnv);
        ::unsetenv(verifier::kCertDirEnv);
    }
    void TearDown() override { ::unsetenv(verifier::kCertFileEnv); }
    static std::size_t warnings(log::ScopedCapture& capture, std::string_view needle) {
        std::size_t n = 0;
        for (const auto& r : capture.sink().records()) {
            // Level, target and text must all match, so other records from the same calls do not
            // change the count.
            if (r.level == log::Level::Warn && r.target == log::target::verifier &&
                r.message.find(needle) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    test::TempDir dir_;
};

TEST_F(LibraryConfig, ReadsRootsOnlyWithChecksOn) {
    {
        ::setenv(verifier::kCertFileEnv, (dir_.path() / "missing.pem").c_str(), 1);
        // Opened before the first call: with checks off, an empty record list shows that the
        // missing file was not tried, since trying it logs the warning counted below.
        log::ScopedCapture capture;
        auto off = library_tls_client_config(true);
        ASSERT_OK(off);
        EXPECT_FALSE(off->verifies());
        EXPECT_TRUE(capture.sink().records().empty());

        // An unreadable store leaves the built-in public roots to verify with.
        auto on = library_tls_client_config(false);
        ASSERT_OK(on);
        EXPECT_TRUE(on->verifies());
        EXPECT_EQ(warnings(capture, "native root CA certificate loading errors: "), 1u);
    }
    const auto roots = dir_.path() / "roots.pem";
    test::write_text_file(roots, test::make_test_certificate().cert_pem);
    ::setenv(verifier::kCertFileEnv, roots.c_str(), 1);
    // The capture has ended, so only the outcome counts here, with a readable file in place of the
    // missing one.
    auto on = library_tls_client_config(false);
    ASSERT_OK(on);
    EXPECT_TRUE(on->verifies());
    ::unsetenv(verifier::kCertFileEnv);
    auto system = library_tls_client_config(false);  // the machine's own store
    EXPECT_OK(system);
}

}  // namespace
}  // namespace qel::tls
