// The roots the web-PKI verifier trusts: the built-in public set, and the machine's roots read
// from the system store or, in its place, from the environment's PEM file and directory.
#include "verifier/roots.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/system_trust.hpp"
#include "support/temp_home.hpp"
#include "support/test_cert.hpp"

namespace qel::verifier {
namespace {

// Checks both sources of trusted roots: the built-in PEM texts are parsed with OpenSSL, and the
// machine's roots are read under different settings of the two environment variables. Those
// variables pick the source and belong to the whole process, so the fixture clears them around its
// tests. A scoped replacement gives the system store a known text, whose presence in the result
// tells which source was read. The file contents are plain words rather than certificates, because
// the reader hands texts back without parsing them.
TEST(PublicRoots, EveryBuiltInRootIsASelfSignedCaCertificate) {
    ASSERT_FALSE(public_root_pems().empty());
    for (const std::string_view pem : public_root_pems()) {
        // The BIO reads the view's own bytes without copying them, and the explicit length means
        // the view need not end in a zero byte.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // A null result means the text did not parse; the test must stop here, since the checks
        // below need a certificate.
        ASSERT_NE(cert, nullptr) << pem.substr(0, 80);
        // X509_check_ca gives 0 for a certificate that is not a CA and different positive values
        // by how it qualifies, hence the comparison with 0.
        EXPECT_EQ(X509_check_ca(cert) > 0, true) << pem.substr(0, 80);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
        X509_free(cert);
    }
}

class NativeRoots : public ::testing::Test {
protected:
    void SetUp() override { clear_env(); }
    void TearDown() override { clear_env(); }
    static void clear_env() {
        ::unsetenv(kCertFileEnv);
        ::unsetenv(kCertDirEnv);
    }
    // Directory iteration has no fixed order, so texts are sorted before they are compared.
    static std::vector<std::string> sorted(std::vector<std::string> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    test::TempDir dir_;
};

TEST_F(NativeRoots, WithoutTheVariablesTheSystemStoreIsRead) {
    test::ScopedSystemTrust trust({"system root"});
    const RootSet roots = read_native_roots();
    EXPECT_EQ(roots.pem_texts, std::vector<std::string>{"system root"});
    EXPECT_TRUE(roots.errors.empty());
}

TEST_F(NativeRoots, TheFileAndTheDirectoryReplaceTheSystemStore) {
    test::ScopedSystemTrust trust({"system root"});
    test::write_text_file(dir_.path() / "file.pem", "from file");
    const auto dir = dir_.path() / "certs";
    std::filesystem::create_directories(dir / "nested");
    test::write_text_file(dir / "a.pem", "a");
    test::write_text_file(dir / "b.crt", "b");
    test::write_text_file(dir / "nested" / "c.pem", "c");  // only the directory's own files count

    ::setenv(kCertDirEnv, dir.c_str(), 1);
    RootSet roots = read_native_roots();
    EXPECT_EQ(sorted(roots.pem_texts), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(roots.errors.empty());

    ::setenv(kCertFileEnv, (dir_.path() / "file.pem").c_str(), 1);
    roots = read_native_roots();
    // Stops the test on a wrong count, because front() on an empty vector is undefined.
    ASSERT_EQ(roots.pem_texts.size(), 3u);
    EXPECT_EQ(roots.pem_texts.front(), "from file");  // the file first, then the directory
    EXPECT_EQ(sorted(roots.pem_texts), (std::vector<std::string>{"a", "b", "from file"}));
}

TEST_F(NativeRoots, WhatCannotBeReadIsAnErrorAndTheRestIsStillRead) {
    test::ScopedSystemTrust trust({"system root"});
    const auto missing_file = dir_.path() / "missing.pem";
    const auto missing_dir = dir_.path() / "missing";
    ::setenv(kCertFileEnv, missing_file.c_str(), 1);
    ::setenv(kCertDirEnv, missing_dir.c_str(), 1);
    RootSet roots = read_native_roots();
    EXPECT_TRUE(roots.pem_texts.empty());  // no fall back to the system store
    // The size is asserted before indexing; errors come in reading order, the file's first and
    // then the directory's.
    ASSERT_EQ(roots.errors.size(), 2u);
    EXPECT_EQ(roots.errors[0], "cannot open " + missing_file.string());
    EXPECT_TRUE(roots.errors[1].starts_with("cannot read " + missing_dir.string() + ": ")) << roots.errors[1];

    const auto dir = dir_.path() / "certs";
    std::filesystem::create_directories(dir);
    test::write_text_file(dir / "a.pem", "a");
    ::setenv(kCertDirEnv, dir.c_str(), 1);
    // The file variable still names the missing file, so one good source and one bad one give a
    // text and an error together.
    roots = read_native_roots();
    EXPECT_EQ(roots.pem_texts, std::vector<std::string>{"a"});
    EXPECT_EQ(roots.errors, std::vector<std::string>{"cannot open " + missing_file.string()});
}

}  // namespace
}  // namespace qel::verifier
