// The URL parser of the proxy setting (see the header for its scope and why it is our own).
#include "proxy/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/hex_digit.hpp"
#include "lib/utf8_text.hpp"

namespace qel::proxy {

namespace {

// The range tests are plain ASCII comparisons, so the result doesn't depend on the C locale and
// bytes above 0x7F are never letters or digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches lower case only, so the scheme has to go through lower() first, as parse_url does.
// "file" counts as special here although default_port has no port for it.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the input pass through unchanged: "%41" stays
// "%41" and isn't turned into "%2541". Control characters, DEL and all non-ASCII bytes are in
// every set and are settled before the switch.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        // Query has "#" but not the backtick, which Fragment does have. The sets below build on
        // Query, not on Fragment, and Path adds the backtick itself.
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed; without the cast a byte such as 0xC3 would reach in_set and the
        // formatter as a negative number. Multi-byte UTF-8 is escaped byte by byte, so "é" becomes
        // "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) out += fmt::format("%{:02X}", static_cast<unsigned>(c));
        else out += ch;
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as an ordinary character, so "100%"
        // decodes to itself. Decoded output isn't scanned again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Applied after percent-decoding, so a "%" still present here is a literal one, or the rest of a
// double escape, and is refused. Opaque hosts use only forbidden_host_char and may keep their
// escapes.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal after a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is an error, which is how "1..2" fails. A bare "0x" isn't empty at this point:
    // the prefix is removed, no digits remain and the value is 0. A lone "0" stays decimal, and
    // "08" fails because 8 is no octal digit.
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        unsigned d = 0;
        if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(hex_value(c));
        else if (radix == 10 && is_digit(c)) d = static_cast<unsigned>(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7') d = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * radix + d;
        // The cap of 2^32 is still at or above every limit in parse_ipv4, so a capped number is
        // refused there, in whatever position it stands.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // out of range anyway; no overflow
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped, so "example.1" is sent to parse_ipv4 and refused there instead of being accepted
// as a name. "09" also counts as a number here, though it then fails as octal.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    }
    return false;
}

// Takes one to four parts, where the last one fills all the bytes the others leave. "127.1" has
// two numbers: 127 goes into the top byte and 1 into the lower 24 bits, giving 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number may span 5 - n bytes: with four parts the limit is 256, with one part it is
    // 2^32. The shift needs a 64-bit operand because it reaches 32.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// Parses the host text of an authority into `url`.
std::optional<UrlParseError> parse_host(std::string_view text, bool special, Url& url) {
    // Brackets are tested before anything else, so IPv6 literals are accepted for special and
    // other schemes alike.
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return UrlParseError::InvalidIpv6Address;
        std::string inner(text.substr(1, text.size() - 2));
        in6_addr addr{};
        // A zone such as "fe80::1%eth0" is refused explicitly. inet_pton writes the address in
        // network byte order, which is the order ipv6_text expects, so the bytes are copied
        // without swapping.
        if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &addr) != 1)
            return UrlParseError::InvalidIpv6Address;
        std::memcpy(url.ip.data(), &addr, 16);
        url.host_kind = UrlHostKind::Ipv6;
        url.host = fmt::format("[{}]", ipv6_text(url.ip));
        return std::nullopt;
    }
    if (!special) {
        for (const char c : text)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return UrlParseError::InvalidDomainCharacter;
        url.host_kind = text.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
        url.host = encode(text, EncodeSet::C0Control);
        return std::nullopt;
    }
    std::string domain = percent_decode(text);
    if (!utf8::is_valid(domain)) return UrlParseError::IdnaError;
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return UrlParseError::IdnaError;  // no IDNA mapping here
        c = lower(c);
    }
    if (domain.empty()) return UrlParseError::EmptyHost;
    for (const char c : domain)
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return UrlParseError::InvalidDomainCharacter;
    if (ends_in_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return UrlParseError::InvalidIpv4Address;
        url.ip = {};
        url.ip[0] = static_cast<std::uint8_t>(*v4 >> 24);
        url.ip[1] = static_cast<std::uint8_t>(*v4 >> 16);
        url.ip[2] = static_cast<std::uint8_t>(*v4 >> 8);
        url.ip[3] = static_cast<std::uint8_t>(*v4);
        url.host_kind = UrlHostKind::Ipv4;
        url.host = fmt::format("{}.{}.{}.{}", url.ip[0], url.ip[1], url.ip[2], url.ip[3]);
        return std::nullopt;
    }
    url.host_kind = UrlHostKind::Domain;
    url.host = std::move(domain);
    return std::nullopt;
}

// Parses "userinfo@host:port" into `url`.
std::optional<UrlParseError> parse_authority(std::string_view authority, bool special, Url& url) {
    // Needs url.scheme to be set already, since the default port is looked up from it.
    std::string_view host_port = authority;
    // The last "@" ends the userinfo and the first ":" within it ends the username. "a@b:c:d@host"
    // gives the username "a%40b" and the password "c%3Ad".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        if (host_port.empty()) return UrlParseError::EmptyHost;
    }
    // The port starts at the first ":" outside square brackets.
    std::size_t split = std::string_view::npos;
    // Without the bracket tracking, "[::1]:1080" would be split at the first colon inside the
    // address.
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') in_brackets = true;
        else if (host_port[i] == ']') in_brackets = false;
        else if (host_port[i] == ':' && !in_brackets) {
            split = i;
            break;
        }
    }
    std::string_view host = host_port.substr(0, split);
    if (split != std::string_view::npos) {
        if (host.empty()) return UrlParseError::EmptyHost;
        std::string_view port = host_port.substr(split + 1);
        // An empty port, as in "host:", is accepted and leaves url.port unset.
        if (!port.empty()) {
            std::uint32_t value = 0;
            for (const char c : port) {
                if (!is_digit(c)) return UrlParseError::InvalidPort;
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after every digit, so value is at most 65535 before the next
                // multiplication and can't overflow, however long the text. Leading zeros do no
                // harm: "00080" is 80.
                if (value > 0xFFFF) return UrlParseError::InvalidPort;
            }
            // For a scheme without a default, the empty optional differs from any number, so the
            // port is kept.
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (host.empty() && (!url.username.empty() || !url.password.empty() || url.port)) {
        return UrlParseError::EmptyHost;
    }
    return parse_host(host, special, url);
}

// Splits what follows the authority (or the scheme) into path, query and fragment.
void parse_rest(std::string_view rest, bool special, bool opaque, Url& url) {
    // The fragment is cut off before the query is searched for, because a "?" after the "#"
    // belongs to the fragment: "/a#b?c" has no query.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        // The query is set even when nothing follows the "?", and serialize() then writes the bare
        // "?" back. The same goes for an empty fragment.
        url.query = encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }
    if (opaque) {
        url.path = encode(rest, EncodeSet::C0Control);
        return;
    }
    std::string path(rest);
    if (special) {
        for (char& c : path)
            if (c == '\\') c = '/';
        if (path.empty()) path.push_back('/');
    }
    url.path = encode(path, EncodeSet::Path);
}

}  // namespace

std::string_view url_parse_error_text(UrlParseError error) {
    switch (error) {
        case UrlParseError::EmptyHost: return "empty host";
        case UrlParseError::IdnaError: return "invalid international domain name";
        case UrlParseError::InvalidPort: return "invalid port number";
        case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
        case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    }
    // Reached only for a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new error isn't handled.
    return "invalid URL";
}

std::string_view url_parse_error_name(UrlParseError error) {
    switch (error) {
        case UrlParseError::EmptyHost: return "EmptyHost";
        case UrlParseError::IdnaError: return "IdnaError";
        case UrlParseError::InvalidPort: return "InvalidPort";
        case UrlParseError::InvalidIpv4Address: return "InvalidIpv4Address";
        case UrlParseError::InvalidIpv6Address: return "InvalidIpv6Address";
        case UrlParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case UrlParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    }
    return "Invalid";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    // Joins each byte pair high byte first: 0x20 and 0x01 become 0x2001.
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs: 2001:db8:0:0:1:0:0:1
        // becomes "2001:db8::1:0:0:1". If no run qualifies, best_start stays 8, an index the
        // output loop never reaches.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // After an earlier piece its ":" is already written, so one more completes the "::";
            // at the very start both are needed. The loop's own ++i supplies the last step of the
            // skip.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out;
}

std::variant<Url, UrlParseError> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line ends go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (const char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    std::size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) return UrlParseError::RelativeUrlWithoutBase;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return UrlParseError::RelativeUrlWithoutBase;
    for (std::size_t k = 0; k < i; ++k) url.scheme += lower(text[k]);
    // A view into the local text, which must not change from here on. The parts stored in url are
    // separate strings.
    std::string_view rest = std::string_view(text).substr(i + 1);
    const bool special = is_special(url.scheme);

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (url.scheme == "file") {
        // File URLs always have a host, empty unless named after two slashes.
        url.host = "";
        url.host_kind = UrlHostKind::Empty;
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            auto end = rest.find_first_of("/\\?#");
            std::string_view host = rest.substr(0, end);
            if (!host.empty()) {
                if (auto e = parse_host(host, true, url)) return *e;
                // Compared after parsing, so "LOCALHOST" and "localhos%74" are that name too.
                if (url.host == "localhost") {
                    url.host = "";
                    url.host_kind = UrlHostKind::Empty;
                }
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        parse_rest(rest, true, false, url);
        // parse_rest was called as special, so the path has at least one character for front() to
        // read. "file:etc" becomes "/etc".
        if (url.path.front() != '/') url.path.insert(0, 1, '/');  // a file path is always absolute
        return url;
    }
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        // url.host stays unset here, which differs from an empty host. A path starting with "/"
        // gets the Path encoding; anything else is opaque and has only control and non-ASCII bytes
        // escaped.
        parse_rest(rest, false, rest.empty() || rest.front() != '/', url);
        return url;
    }
    // The delimiter stays at the front of what parse_rest receives, since that function finds the
    // query and fragment by it. A backslash ends the authority only for special schemes.
    auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
    if (auto e = parse_authority(rest.substr(0, end), special, url)) return *e;
    parse_rest(end == std::string_view::npos ? std::string_view() : rest.substr(end), special, false, url);
    return url;
}

// Joins the parts without encoding them, as the parser stored them already encoded.
std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

}  // namespace qel::proxy
