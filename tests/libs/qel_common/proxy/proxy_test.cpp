// Proxy setting parsing, the URL rules behind it, the handshake texts and ProxyError's texts.
#include "proxy/proxy.hpp"

#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace {

using qel::proxy::ProxyError;
using qel::proxy::ProxyScheme;
using qel::proxy::UrlParseError;
using ::qel::test::IsError;

TEST(ProxyUrl, FollowsTheUrlRulesForSchemesHostsAndPorts) {
    struct Case {
        std::string text;
        std::string serialized;  // empty: no URL
        std::string host;        // "-": none
    };
    const Case cases[] = {
        {"HTTP://ProxyHost:3128", "http://proxyhost:3128/", "proxyhost"},
        {"http://proxyhost:80", "http://proxyhost/", "proxyhost"},
        {"https://proxyhost:443/x", "https://proxyhost/x", "proxyhost"},
        {"http:proxyhost", "http://proxyhost/", "proxyhost"},
        {"http:\\\\h\\p", "http://h/p", "h"},
        {"  http://h\t:8\n1/  ", "http://h:81/", "h"},
        {"http://%50roxy.Example", "http://proxy.example/", "proxy.example"},
        {"http://0x7f.1", "http://127.0.0.1/", "127.0.0.1"},
        {"http://0300.0250.0.1", "http://192.168.0.1/", "192.168.0.1"},
        {"http://3232235521", "http://192.168.0.1/", "192.168.0.1"},
        {"https://[2001:DB8:0:0::1]:8443", "https://[2001:db8::1]:8443/", "[2001:db8::1]"},
        {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/", "[::ffff:102:304]"},
        {"socks5://ProxyHost:9050", "socks5://ProxyHost:9050", "ProxyHost"},
        {"socks5://", "socks5://", ""},
        {"proxyhost:1080", "proxyhost:1080", "-"},
        {"socks5:/path", "socks5:/path", "-"},
        {"http://u:p@h/", "http://u:p@h/", "h"},
        {"http://a@b:c:d@h", "http://a%40b:c%3Ad@h/", "h"},
        {"http://h/a b?q r#f g", "http://h/a%20b?q%20r#f%20g", "h"},
        {"ftp://h:21", "ftp://h/", "h"},
        // "localhost" names a file URL's empty host once parsed, whatever its spelling.
        {"file://localhost/x", "file:///x", ""},
        {"file://LOCALHOST/x", "file:///x", ""},
        {"file://localhosT", "file:///", ""},
        {"file://localhos%74/x", "file:///x", ""},
        {"file://Host/x", "file://host/x", "host"},
        {"file://localhost.example/x", "file://localhost.example/x", "localhost.example"},
        // No URL.
        {"proxyhost", "", ""},
        {"10.0.0.1:1080", "", ""},
        {"", "", ""},
        {"http://", "", ""},
        {"http://u@", "", ""},
        {"http://:80", "", ""},
        {"socks5://:1080", "", ""},
        {"http://h:65536", "", ""},
        {"http://h:8x", "", ""},
        {"http://1.2.3.256", "", ""},
        {"http://[::1", "", ""},
        {"http://[fe80::1%25eth0]", "", ""},
        {"http://a<b", "", ""},
        {"socks5://a b", "", ""},
        {"http://b\xc3\xbc" "cher.de", "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = qel::proxy::parse_url(c.text);
        if (c.serialized.empty()) {
            EXPECT_TRUE(std::holds_alternative<UrlParseError>(parsed)) << c.text;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<qel::proxy::Url>(parsed)) << c.text;
        const auto& url = std::get<qel::proxy::Url>(parsed);
        EXPECT_EQ(url.serialize(), c.serialized) << c.text;
        EXPECT_EQ(url.host.value_or("-"), c.host) << c.text;
        // What is written reads back as the same URL.
        auto again = qel::proxy::parse_url(url.serialize());
        ASSERT_TRUE(std::holds_alternative<qel::proxy::Url>(again)) << c.text;
        EXPECT_EQ(std::get<qel::proxy::Url>(again).serialize(), c.serialized) << c.text;
        EXPECT_EQ(std::get<qel::proxy::Url>(again).host, url.host) << c.text;
    }
}

TEST(ProxyUrl, NamesTheReasonItIsNoUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"proxyhost", "relative URL without a base"}, {"http://", "empty host"},
        {"http://h:99999", "invalid port number"},    {"http://1.2.3.4.5", "invalid IPv4 address"},
        {"http://[1:2", "invalid IPv6 address"},      {"http://a%20b", "invalid domain character"},
    };
    for (const auto& [text, reason] : cases) {
        auto parsed = qel::proxy::parse_url(text);
        ASSERT_TRUE(std::holds_alternative<UrlParseError>(parsed)) << text;
        EXPECT_EQ(qel::proxy::url_parse_error_text(std::get<UrlParseError>(parsed)), reason) << text;
    }
}

TEST(ProxySetting, ParsesEachSchemeIntoItsEndpoint) {
    struct Case {
        std::string setting;
        ProxyScheme scheme;
        std::string address;  // proxy_target_with_default_port
        std::string host;     // proxy_host
        std::string target;   // proxy_target for HTTP and HTTPS
    };
    const Case cases[] = {
        {"HTTP://ProxyHost:3128", ProxyScheme::Http, "proxyhost:3128", "proxyhost", "proxyhost:3128"},
        {"http://proxyhost:80", ProxyScheme::Http, "proxyhost:80", "proxyhost", "proxyhost"},
        {"http://proxyhost:3128/x?y#z", ProxyScheme::Http, "proxyhost:3128", "proxyhost", "proxyhost:3128"},
        {"https://proxyhost", ProxyScheme::Https, "proxyhost:443", "proxyhost", "proxyhost"},
        {"https://[2001:db8::1]", ProxyScheme::Https, "[2001:db8::1]", "2001:db8::1", "[2001:db8::1]"},
        {"https://[2001:db8::1]:8443", ProxyScheme::Https, "[2001:db8::1]:8443", "2001:db8::1", "[2001:db8::1]:8443"},
        {"http://10.0.0.1", ProxyScheme::Http, "10.0.0.1:80", "10.0.0.1", "10.0.0.1"},
        {"10.0.0.1:1080", ProxyScheme::Socks5, "10.0.0.1:1080", "10.0.0.1", ""},
        {"10.0.0.1", ProxyScheme::Socks5, "10.0.0.1:1080", "10.0.0.1", ""},
        {"socks5://10.0.0.1:9050", ProxyScheme::Socks5, "10.0.0.1:9050", "10.0.0.1", ""},
        {"socks5://[::1]", ProxyScheme::Socks5, "[::1]:1080", "::1", ""},
        {"[2001:db8::5]:7000", ProxyScheme::Socks5, "[2001:db8::5]:7000", "2001:db8::5", ""},
    };
    for (const auto& c : cases) {
        auto endpoint = qel::proxy::parse_proxy(c.setting, 3000);
        ASSERT_OK(endpoint) << c.setting;
        EXPECT_EQ(endpoint->scheme(), c.scheme) << c.setting;
        EXPECT_EQ(endpoint->ms_timeout, 3000u);
        EXPECT_FALSE(endpoint->auth.has_value()) << c.setting;
        EXPECT_EQ(qel::proxy::proxy_target_with_default_port(*endpoint), c.address) << c.setting;
        EXPECT_EQ(qel::proxy::proxy_host(*endpoint), c.host) << c.setting;
        if (const auto* http = std::get_if<qel::proxy::HttpProxy>(&endpoint->kind)) {
            EXPECT_EQ(http->proxy_target, c.target) << c.setting;
        }
        if (const auto* https = std::get_if<qel::proxy::HttpsProxy>(&endpoint->kind)) {
            EXPECT_EQ(https->proxy_target, c.target) << c.setting;
        }
    }
}

TEST(ProxySetting, ResolvesASocks5HostNameAtOnce) {
    for (const std::string setting : {"localhost", "socks5://localhost:9050"}) {
        auto endpoint = qel::proxy::parse_proxy(setting, 1);
        ASSERT_OK(endpoint) << setting;
        const auto& addr = std::get<qel::proxy::Socks5Proxy>(endpoint->kind).proxy_addr;
        EXPECT_TRUE(addr.ip_text() == "127.0.0.1" || addr.ip_text() == "::1") << addr.text();
        EXPECT_EQ(addr.port, setting == "localhost" ? 1080 : 9050);
    }
    // A malformed name fails inside the resolver without any query leaving the machine.
    auto missing = qel::proxy::parse_proxy("socks5://a..b", 1);
    ASSERT_THAT(missing, IsError());
    EXPECT_EQ(missing.error().kind(), ProxyError::Kind::IoError);
    EXPECT_EQ(missing.error().text(), "IO Error: Name or service not known");
}

TEST(ProxySetting, RejectsSettingsThatNameNoUsableProxy) {
    const std::pair<std::string, std::string> cases[] = {
        // A URL without host: no second try with "socks5://".
        {"proxyhost:1080", "The url is error: proxyhost:1080"},
        {"socks5:/x", "The url is error: socks5:/x"},
        {"socks5h://proxyhost", "The url is error: socks5h"},
        {"ftp://proxyhost", "The url is error: ftp"},
        {"file:///etc/passwd", "The url is error: file"},
        // No URL even with "socks5://" in front: the second attempt's error.
        {"prox y", "The url parse error: invalid domain character"},
        {":1080", "The url parse error: empty host"},
        {"[::1", "The url parse error: invalid IPv6 address"},
        {"10.0.0.1:99999", "The url parse error: invalid port number"},
    };
    for (const auto& [setting, text] : cases) {
        auto endpoint = qel::proxy::parse_proxy(setting, 1);
        ASSERT_THAT(endpoint, IsError()) << setting;
        EXPECT_EQ(endpoint.error().text(), text) << setting;
    }
}

// A setting without host is quoted in its error with everything before its last '@' masked,
// in the display text and the debug form alike.
TEST(ProxySetting, CredentialsNeverReachTheError) {
    const struct {
        std::string setting;
        std::string text;
        std::string debug;
    } cases[] = {
        {"user:secret@proxyhost:1080", "The url is error: ***@proxyhost:1080", "UrlBadScheme(\"***@proxyhost:1080\")"},
        {"a:b@c:p@ss@proxyhost:1080", "The url is error: ***@proxyhost:1080", "UrlBadScheme(\"***@proxyhost:1080\")"},
        {"proxyhost:1080", "The url is error: proxyhost:1080", "UrlBadScheme(\"proxyhost:1080\")"},
    };
    for (const auto& c : cases) {
        auto endpoint = qel::proxy::parse_proxy(c.setting, 1);
        ASSERT_THAT(endpoint, IsError()) << c.setting;
        EXPECT_EQ(endpoint.error().text(), c.text);
        EXPECT_EQ(endpoint.error().debug(), c.debug);
        EXPECT_EQ(endpoint.error().text().find("secret"), std::string::npos);
    }
    EXPECT_EQ(qel::proxy::mask_credentials("no at sign"), "no at sign");
}

TEST(ProxySetting, CredentialsNeedAPasswordAndStayPercentEncoded) {
    auto none = qel::proxy::parse_proxy("http://user@proxyhost", 1);
    ASSERT_OK(none);
    EXPECT_FALSE(none->auth.has_value());

    auto empty_password = qel::proxy::parse_proxy("http://user:@proxyhost", 1);
    ASSERT_OK(empty_password);
    EXPECT_FALSE(empty_password->auth.has_value());

    auto both = qel::proxy::parse_proxy("socks5://us%20er:p@ss:w@10.0.0.1", 1);
    ASSERT_OK(both);
    EXPECT_EQ(both->auth, (qel::proxy::ProxyAuth{"us%20er", "p%40ss%3Aw"}));

    auto only_password = qel::proxy::parse_proxy("http://:secret@proxyhost", 1);
    ASSERT_OK(only_password);
    EXPECT_EQ(only_password->auth, (qel::proxy::ProxyAuth{"", "secret"}));

    qel::proxy::set_proxy_auth(*both, "a", "b");
    EXPECT_EQ(both->auth, (qel::proxy::ProxyAuth{"a", "b"}));
    qel::proxy::set_proxy_auth(*none, "c", "");
    EXPECT_EQ(none->auth, (qel::proxy::ProxyAuth{"c", ""}));
}

TEST(ProxyRequest, ConnectRequestCarriesHostLineAndOptionalBasicAuth) {
    auto endpoint = qel::proxy::parse_proxy("http://proxyhost:3128", 1);
    ASSERT_OK(endpoint);
    EXPECT_EQ(qel::proxy::http_connect_request(*endpoint, "example.com", 443),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");

    qel::proxy::set_proxy_auth(*endpoint, "Aladdin", "open sesame");
    EXPECT_EQ(qel::proxy::http_connect_request(*endpoint, "[2001:db8::1]", 21116),
              "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    qel::proxy::set_proxy_auth(*endpoint, "", "");
    EXPECT_EQ(qel::proxy::http_connect_request(*endpoint, "h", 1),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

TEST(ProxyTarget, HostAndPortTextsForEachKind) {
    auto name = qel::proxy::ProxyTarget::host("rs.example", 21116);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(qel::proxy::target_host_port(*name), std::make_pair(std::string("rs.example"), std::uint16_t{21116}));
    EXPECT_TRUE(qel::proxy::ProxyTarget::host(std::string(255, 'a'), 1).has_value());
    EXPECT_FALSE(qel::proxy::ProxyTarget::host(std::string(256, 'a'), 1).has_value());

    auto v4 = qel::proxy::ProxyTarget::address(qel::proxy::IpSocketAddress::v4_address({10, 0, 0, 1}, 80));
    EXPECT_EQ(qel::proxy::target_host_port(v4), std::make_pair(std::string("10.0.0.1"), std::uint16_t{80}));
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[15] = 1;
    auto v6 = qel::proxy::ProxyTarget::address(qel::proxy::IpSocketAddress::v6_address(bytes, 443));
    EXPECT_EQ(qel::proxy::target_host_port(v6), std::make_pair(std::string("[2001:db8::1]"), std::uint16_t{443}));
}

TEST(ProxyErrorTexts, DisplayDebugAndSourceOfEveryVariant) {
    struct Case {
        ProxyError error;
        std::string text;
        std::string debug;
        std::optional<std::string> source;
    };
    const Case cases[] = {
        {ProxyError::io(std::make_error_code(std::errc::connection_refused)), "IO Error: Connection refused",
         "IoError(generic { code: 111, message: \"Connection refused\" })", "Connection refused"},
        {ProxyError::io(std::make_error_code(std::errc::timed_out), "deadline has elapsed"),
         "IO Error: deadline has elapsed", "IoError(generic { code: 110, message: \"deadline has elapsed\" })",
         "deadline has elapsed"},
        {ProxyError::target_parse("bad"), "Target parse error: bad", "TargetParseError(\"bad\")", std::nullopt},
        {ProxyError::http_parse(qel::proxy::HttpParseFault::TooManyHeaders), "HTTP parse error: too many headers",
         "HttpParseError(TooManyHeaders)", "too many headers"},
        {ProxyError::maximum_response_header_length(8192),
         "The maximum response header length is exceeded: 8192", "MaximumResponseHeaderLengthExceeded(8192)",
         std::nullopt},
        {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile", std::nullopt},
        {ProxyError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")", std::nullopt},
        {ProxyError::url_parse(UrlParseError::EmptyHost), "The url parse error: empty host",
         "UrlParseScheme(EmptyHost)", "empty host"},
        {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode", std::nullopt},
        {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)", std::nullopt},
        {ProxyError::address_resolution_failed("x"), "The proxy address resolution failed: x",
         "AddressResolutionFailed(\"x\")", std::nullopt},
        {ProxyError::system_tls(-9806, "connection closed"), "System TLS error: connection closed",
         "SystemTlsError(-9806)", "connection closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source_text(), c.source) << c.text;
        EXPECT_EQ(c.error.to_error().text, c.text);
    }
}

}  // namespace
