// The URL parser of the proxy setting: the WHATWG URL rules that a proxy URL can meet.
//
// Our own because the URL library at hand (Boost.URL) follows RFC 3986: it keeps the scheme's
// and host's case, knows no special schemes (ignored slashes, required hosts, default ports
// dropped, IPv4 numbers in hex or octal, percent-decoded hosts) and treats "proxyhost:1080"
// and "10.0.0.1:1080" differently. Covered: scheme, credentials, hosts (domain, IPv4, IPv6,
// opaque), port, path, query and fragment with their percent-encoding. Not covered: IDNA
// mapping (a non-ASCII domain is refused) and dot-segment removal in paths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::proxy {

// Why a text is no URL.
enum class UrlParseError : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
};

// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view url_parse_error_text(UrlParseError error);
// The error's name for debug forms: "EmptyHost", ...
std::string_view url_parse_error_name(UrlParseError error);

enum class UrlHostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded, may be empty
    std::string password;  // percent-encoded, empty when the URL carries none
    std::optional<std::string> host;  // serialised: lower-case domain, dotted IPv4, [IPv6], opaque
    UrlHostKind host_kind = UrlHostKind::Empty;
    std::array<std::uint8_t, 16> ip{};  // the address of an Ipv4 (first 4 bytes) or Ipv6 host
    std::optional<std::uint16_t> port;  // absent when missing or equal to the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The whole URL as the parser writes it back.
    std::string serialize() const;
};

// Parses an absolute URL (there is no base URL).
std::variant<Url, UrlParseError> parse_url(std::string_view text);

// "http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// IPv6 address text in its shortest form (lower-case hex, longest run of two or more zero
// pieces compressed), without brackets.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace qel::proxy
