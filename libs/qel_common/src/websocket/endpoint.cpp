// WebSocket endpoint rules: hand matchers of the two address patterns, the host/port split and
// the endpoint-to-URL mapping.
#include "websocket/endpoint.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "config/connection_options.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "lib/split.hpp"

namespace qel::websocket {

namespace {

// Plain range comparisons keep the result independent of the locale and of whether char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// One octet of the IPv4 pattern: one or two digits, three digits starting with 0 or 1, or
// 200 to 255. The following "." or ":" makes the digit run the octet, so no split is ambiguous.
bool is_octet(std::string_view s) {
    if (s.empty() || s.size() > 3 || !all_digits(s)) return false;
    // Leading zeros pass, as in "007"; with three digits, only those starting with 2 still need a
    // range check.
    if (s.size() < 3 || s[0] == '0' || s[0] == '1') return true;
    if (s[0] != '2') return false;
    if (s[1] >= '0' && s[1] <= '4') return true;
    return s[1] == '5' && s[2] >= '0' && s[2] <= '5';
}

// Hex runs of 1 to 4 digits separated by runs of 1 or 2 colons, starting and ending with a hex
// run, at least two hex runs: the language of ([hex]{1,4}:{1,2})+[hex]{1,4}.
bool is_v6_groups(std::string_view s) {
    // Each pass consumes one hex run and then the colons after it, so i only moves forward. "1::2"
    // passes with two runs; "::1" fails on its empty first run, and "1:" fails on the empty run
    // after the colon.
    std::size_t i = 0;
    int hex_runs = 0;
    while (true) {
        std::size_t start = i;
        while (i < s.size() && is_hex(s[i])) ++i;
        const std::size_t run = i - start;
        if (run < 1 || run > 4) return false;
        ++hex_runs;
        // The text may end only right after a hex run, and a lone run such as "abcd" is not an
        // address.
        if (i == s.size()) return hex_runs >= 2;
        start = i;
        while (i < s.size() && s[i] == ':') ++i;
        const std::size_t colons = i - start;
        if (colons < 1 || colons > 2) return false;
    }
}

// The separator is lost in the split, so host_suffix puts back the part of it that belongs to the
// host.
std::optional<std::pair<std::string, std::int32_t>> two_pieces(std::string_view text, std::string_view sep,
                                                               std::string_view host_suffix) {
    const auto pieces = split_all(text, sep);
    // A second separator, as in "host:1:2", gives three pieces and no result.
    if (pieces.size() != 2) return std::nullopt;
    const auto port = parse_port(pieces[1]);
    if (!port) return std::nullopt;
    std::string host(pieces[0]);
    host += host_suffix;
    return std::pair{std::move(host), *port};
}

}  // namespace

bool matches_ipv4_pattern(std::string_view text) {
    std::size_t i = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (!is_octet(text.substr(start, i - start))) return false;
        if (octet < 3) {
            if (i == text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i == text.size()) return true;
    return text[i] == ':' && all_digits(text.substr(i + 1));
}

bool matches_ipv6_pattern(std::string_view text) {
    if (is_v6_groups(text)) return true;
    if (text.empty() || text[0] != '[') return false;
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_v6_groups(text.substr(1, close - 1))) return false;
    const std::string_view rest = text.substr(close + 1);
    return rest.size() >= 2 && rest[0] == ':' && all_digits(rest.substr(1));
}

std::optional<std::int32_t> parse_port(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // Checking after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits, however long the text. The one extra value let through,
        // 2147483648, is refused by the range check below.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    // Every negative number ends here, as does zero: "-5" and "0" give nothing, while "+80" gives
    // 80.
    if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
    if (matches_ipv6_pattern(text)) {
        if (text.empty() || text[0] != '[') return std::nullopt;
        // "[2001:db8::1]:21116" splits into "[2001:db8::1" and "21116"; the suffix then closes the
        // bracket again.
        return two_pieces(text, "]:", "]");
    }
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    return two_pieces(text, ":", "");
}

std::string websocket_url_for(std::string_view endpoint) {
    if (config::get_option(config::kAllowWebsocketOption) != "Y") return std::string(endpoint);
    if (endpoint.empty()) return {};
    if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) return std::string(endpoint);
    const auto split = split_host_port(endpoint);
    if (!split) return std::string(endpoint);
    const auto& [host, port] = *split;

    // The rendezvous port decides which service an endpoint's port stands for, so it is needed
    // before either mapping below.
    const auto server = split_host_port(config::get_rendezvous_server());
    // 64-bit so that the ports next to it and the shifted ports cannot overflow.
    const std::int64_t r = server ? server->second : kDefaultRendezvousPort;
    const std::int64_t p = port;

    if (matches_ipv4_pattern(endpoint) || matches_ipv6_pattern(endpoint)) {
        // IP endpoints keep an explicit port, shifted up. With r = 21116, both 21115 and 21116
        // become 21118, and 21117 becomes 21119.
        const std::int64_t ws_port = p == r - 1 ? p + 3 : p + 2;
        return "ws://" + host + ":" + std::to_string(ws_port);
    }
    const std::string_view path = (p == r || p == r - 1) ? kIdPath : kRelayPath;
    const std::string api = config::get_option(kApiServerOption);
    const std::string_view scheme = api.starts_with("https") ? "wss" : "ws";
    std::string url(scheme);
    url += "://";
    url += host;
    url += path;
    return url;
}

}  // namespace qel::websocket
