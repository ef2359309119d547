// Fuzzes the proxy URL parser: whatever parses must serialise to a text that parses to the
// same serialisation, and the endpoint texts of an HTTP(S) setting must never fail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "proxy/proxy.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = qel::proxy::parse_url(text);
    if (const auto* url = std::get_if<qel::proxy::Url>(&parsed)) {
        const std::string written = url->serialize();
        auto again = qel::proxy::parse_url(written);
        const auto* url2 = std::get_if<qel::proxy::Url>(&again);
        check(url2 != nullptr && url2->serialize() == written && url2->host == url->host &&
              url2->port == url->port && url2->username == url->username && url2->password == url->password);
    }
    // A text that already is an HTTP(S) URL with a host resolves nothing, so the whole setting
    // path runs on it without name lookups.
    const auto* url = std::get_if<qel::proxy::Url>(&parsed);
    if (url != nullptr && url->host && (url->scheme == "http" || url->scheme == "https")) {
        auto endpoint = qel::proxy::parse_proxy(text, 1);
        check(endpoint.ok() && endpoint->scheme() != qel::proxy::ProxyScheme::Socks5);
        const std::string address = qel::proxy::proxy_target_with_default_port(*endpoint);
        check(address.starts_with(*url->host));
        (void)qel::proxy::proxy_host(*endpoint);
        (void)qel::proxy::http_connect_request(*endpoint, "h", 1);
    }
    return 0;
}
