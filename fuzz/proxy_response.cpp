// Fuzzes the proxy's response-header parser and the tunnel-target reader: a status code is
// only found behind an HTTP/1.0 or HTTP/1.1 status line, an address target read from text
// reads back the same from its own host and port text, and names stay within their limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "proxy/handshake.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto parsed = qel::proxy::parse_response_header(text);
    if (parsed.ok() && parsed->code) {
        const std::size_t start = text.find_first_not_of("\r\n");
        check(start != std::string_view::npos);
        const std::string_view line = text.substr(start);
        check(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "));
        check(*parsed->code <= 999);
    }
    const auto target = qel::proxy::parse_target_text(text);
    if (target.ok()) {
        const auto [host, port] = qel::proxy::target_host_port(*target);
        if (std::holds_alternative<qel::proxy::IpSocketAddress>(target->value)) {
            const auto again = qel::proxy::parse_target_text(host + ":" + std::to_string(port));
            check(again.ok() && *again == *target);
        } else {
            check(host.size() <= qel::proxy::kMaxTargetHostLength);
        }
    }
    return 0;
}
