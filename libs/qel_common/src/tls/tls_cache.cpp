// The two process-wide TLS decision caches, each behind its own reader-writer lock.
#include "tls/tls_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/options.hpp"

namespace qel::tls {

namespace {

// Hash map with lookups by string_view, so a probe needs no copy of the key.
struct TextHash {
    using is_transparent = void;
    // Stored strings also hash through string_view, so a key and a probe with equal characters
    // agree, as lookup without a key copy needs.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class Value>
struct DomainCache {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> map;

    std::optional<Value> find(std::string_view domain) {
        std::shared_lock lock(mutex);
        auto it = map.find(domain);
        if (it == map.end()) return std::nullopt;
        // Copied out while the shared lock is held, so a later put or clear cannot affect the
        // caller's result.
        return it->second;
    }
    void put(std::string_view domain, Value value) {
        std::unique_lock lock(mutex);
        // The key is copied because the map outlives the URL that `domain` points into; a repeated
        // domain takes the newer value.
        map.insert_or_assign(std::string(domain), value);
    }
    void clear() {
        std::unique_lock lock(mutex);
        map.clear();
    }
};

// Function-local statics: created on first use under the language's once-guard.
DomainCache<TlsType>& tls_type_cache() {
    static DomainCache<TlsType> cache;
    return cache;
}
DomainCache<bool>& accept_invalid_cert_cache() {
    static DomainCache<bool> cache;
    return cache;
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

}  // namespace

std::string_view tls_type_name(TlsType type) {
    switch (type) {
        case TlsType::Plain: return "Plain";
        case TlsType::SystemTls: return "SystemTls";
        case TlsType::LibraryTls: return "LibraryTls";
    }
    // Reached only by a value outside the enumerators, such as 3 cast to TlsType.
    return "Unknown";
}

std::string_view url_domain(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (auto end = rest.find_first_of("/?"); end != std::string_view::npos) rest = rest.substr(0, end);
    return rest;
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
    if (is_plain_url(url)) return TlsType::Plain;
    return tls_type_cache().find(url_domain(url));
}

std::optional<bool> cached_accept_invalid_cert(std::string_view url) {
    // Tested before the cache, so a remembered true has no effect while the option is off. False
    // here is a settled answer, unlike none.
    if (config::get_option(kAllowInsecureTlsFallbackOption) != "Y") return false;
    if (is_plain_url(url)) return false;
    return accept_invalid_cert_cache().find(url_domain(url));
}

void remember_tls_choice(std::string_view url, TlsType type, bool accepted_invalid_cert) {
    if (is_plain_url(url)) return;
    const std::string_view domain = url_domain(url);
    // Each put takes its own cache's lock and releases it before the next, so a reader in between
    // can see the new type beside the earlier certificate decision.
    tls_type_cache().put(domain, type);
    accept_invalid_cert_cache().put(domain, accepted_invalid_cert);
}

void clear_tls_caches() {
    tls_type_cache().clear();
    accept_invalid_cert_cache().clear();
}

}  // namespace qel::tls
