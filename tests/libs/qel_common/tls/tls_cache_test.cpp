// TLS decision caches: domain keys, plain URLs, the insecure-fallback option gate and emptying.
#include "tls/tls_cache.hpp"

#include <gtest/gtest.h>

#include "support/config_home.hpp"

namespace qel::tls {
namespace {

TEST(TlsUrlDomain, CutsSchemeUserInformationAndPath) {
    struct Case {
        std::string_view url, domain;
    };
    const Case cases[] = {
        {"wss://host:443/ws/id?x=1", "host:443"},
        {"wss://user:pw@host:443/ws/id?x=1", "host:443"},
        {"wss://a@b@host/x", "host"},           // the last at sign ends the user information
        {"wss://host/a@b", "b"},                // an at sign in the path also counts
        {"wss://host?q=a@c/d", "c"},
        {"wss://host#top", "host#top"},         // a number sign does not end the domain
        {"host:21116", "host:21116"},           // no scheme: the text is its own domain
        {"https://host/x://y", "host"},         // only the first "://" is the scheme's
        {"", ""},
        {"wss://", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(url_domain(c.url), c.domain) << c.url;
}

class TlsCache : public test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        clear_tls_caches();
    }
    static void allow_fallback(std::string value) {
        test::fill_layer(config::override_settings(), {{std::string(kAllowInsecureTlsFallbackOption), value}});
    }
};

TEST_F(TlsCache, RemembersPerDomainAndKeepsTheLatestChoice) {
    allow_fallback("Y");
    EXPECT_EQ(cached_tls_type("wss://host/ws"), std::nullopt);
    EXPECT_EQ(cached_accept_invalid_cert("wss://host/ws"), std::nullopt);

    remember_tls_choice("wss://host/ws", TlsType::SystemTls, true);
    remember_tls_choice("wss://host/ws", TlsType::LibraryTls, false);
    EXPECT_EQ(cached_tls_type("wss://host/other"), TlsType::LibraryTls);
    EXPECT_EQ(cached_accept_invalid_cert("wss://host/other"), false);
    // Same host and port through another scheme shares the entries; another port does not.
    remember_tls_choice("https://proxy:8443", TlsType::SystemTls, true);
    EXPECT_EQ(cached_tls_type("wss://proxy:8443/x"), TlsType::SystemTls);
    EXPECT_EQ(cached_accept_invalid_cert("wss://proxy:8443/x"), true);
    EXPECT_EQ(cached_tls_type("wss://proxy/x"), std::nullopt);
    EXPECT_EQ(cached_tls_type("wss://HOST/ws"), std::nullopt);  // keys are case-sensitive
}

TEST_F(TlsCache, PlainUrlsAreNeverStoredAndAlwaysPlain) {
    allow_fallback("Y");
    remember_tls_choice("ws://plain:80/x", TlsType::LibraryTls, true);
    EXPECT_EQ(cached_tls_type("wss://plain:80/x"), std::nullopt);
    // Even with the domain in the map, ws:// and http:// read as Plain without checks off.
    remember_tls_choice("wss://plain:80/x", TlsType::LibraryTls, true);
    EXPECT_EQ(cached_tls_type("ws://plain:80/x"), TlsType::Plain);
    EXPECT_EQ(cached_tls_type("http://plain:80/x"), TlsType::Plain);
    EXPECT_EQ(cached_accept_invalid_cert("ws://plain:80/x"), false);
}

TEST_F(TlsCache, CertificateChecksStayOnUnlessTheOptionIsExactlyY) {
    remember_tls_choice("wss://host", TlsType::LibraryTls, true);
    for (std::string value : {"", "y", "Yes", "YY", "N"}) {
        allow_fallback(value);
        EXPECT_EQ(cached_accept_invalid_cert("wss://host"), false) << value;
    }
    allow_fallback("Y");
    EXPECT_EQ(cached_accept_invalid_cert("wss://host"), true);
}

TEST_F(TlsCache, ClearEmptiesBothMapsAndLeavesThemUsable) {
    allow_fallback("Y");
    clear_tls_caches();  // empty maps: nothing to do, nothing fails
    remember_tls_choice("wss://a", TlsType::SystemTls, true);
    remember_tls_choice("wss://b", TlsType::LibraryTls, false);
    clear_tls_caches();
    EXPECT_EQ(cached_tls_type("wss://a"), std::nullopt);
    EXPECT_EQ(cached_accept_invalid_cert("wss://b"), std::nullopt);
    remember_tls_choice("wss://a", TlsType::LibraryTls, false);
    EXPECT_EQ(cached_tls_type("wss://a"), TlsType::LibraryTls);
}

}  // namespace
}  // namespace qel::tls
