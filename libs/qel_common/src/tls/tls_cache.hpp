// The TLS choice and the two per-domain decision caches that outlive one connection: which TLS
// implementation last worked for a server domain, and whether certificate checks had to be off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::tls {

enum class TlsType : std::uint8_t { Plain = 0, SystemTls = 1, LibraryTls = 2 };

// The variant's name, for log records.
std::string_view tls_type_name(TlsType type);

// The option that lets a connection retry without certificate checks.
inline constexpr std::string_view kAllowInsecureTlsFallbackOption = "allow-insecure-tls-fallback";

// The domain key of a URL (a slice of `url`): after the first "://", after the last "@", up to
// the first "/" or "?". The port stays part of the key.
std::string_view url_domain(std::string_view url);

// Plain for ws:// and http:// URLs, else the domain's cached choice; none when nothing is cached.
std::optional<TlsType> cached_tls_type(std::string_view url);

// False unless "allow-insecure-tls-fallback" is exactly "Y" and the URL is not ws:// or http://;
// then the domain's cached decision, none when undecided.
std::optional<bool> cached_accept_invalid_cert(std::string_view url);

// Records a successful connection's choice for the URL's domain (nothing for ws:// and http://).
void remember_tls_choice(std::string_view url, TlsType type, bool accepted_invalid_cert);

// Empties both caches, the type cache first; the maps stay usable.
void clear_tls_caches();

}  // namespace qel::tls
