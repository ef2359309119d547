// The handler's answer values and text forms.
#include "ipc/answer_texts.hpp"

#include <atomic>

#include "config/local_settings.hpp"
#include "config/paths.hpp"
#include "config/rendezvous.hpp"
#include "lib/utf8_text.hpp"

#ifndef TW_PUBLIC_SERVER_DOMAIN
#error "TW_PUBLIC_SERVER_DOMAIN must be defined by the build"
#endif

namespace tarnwick::ipc {

namespace {

// Hexadecimal digits per group of a key fingerprint.
constexpr std::size_t kFingerprintGroup = 4;

// Hands out a reference to one shared atomic, so queries on different threads can load it without
// a lock; it starts at 0.
std::atomic<std::int64_t>& click_time() {
    static std::atomic<std::int64_t> t{0};
    return t;
}

std::atomic<std::int64_t>& mouse_move_time() {
    static std::atomic<std::int64_t> t{0};
    return t;
}

}  // namespace

std::int64_t last_click_time() { return click_time().load(); }
std::int64_t last_mouse_move_time() { return mouse_move_time().load(); }

bool is_custom_client() { return qel::config::app_name() != qel::config::default_app_name; }

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string key_fingerprint(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits per byte plus one space per two bytes: 3 bytes reserve 7, exactly "01ab ff"; an
    // even count reserves one character too many.
    out.reserve(bytes.size() * 2 + bytes.size() / 2);
    std::size_t digits = 0;
    for (std::uint8_t b : bytes) {
        for (const unsigned nibble : {unsigned{b} >> 4, unsigned{b} & 0xFu}) {
            // Testing before a digit is added, and counting digits but not spaces, leaves no space
            // at the end.
            if (digits > 0 && digits % kFingerprintGroup == 0) out += ' ';
            out += "0123456789abcdef"[nibble];
            ++digits;
        }
    }
    return out;
}

std::string path_text_or_empty(std::string_view bytes) {
    return qel::utf8::is_valid(bytes) ? std::string(bytes) : std::string();
}

std::string_view public_server_domain() { return TW_PUBLIC_SERVER_DOMAIN; }

std::string local_option_for_query(std::string_view key) {
    std::string value = qel::config::get_local_option(key);
    // Other keys return as stored, and a non-empty value of these two wins over the server check
    // below.
    if ((key != "enable-udp-punch" && key != "enable-ipv6-punch") || !value.empty()) return value;
    std::string server = qel::config::get_rendezvous_server();
    for (char& c : server) {
        // Lowers ASCII letters only, and only in the server text; the domain is compared exactly
        // as the build defines it.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view domain = public_server_domain();
    const bool public_server = !server.empty() && (server.find(std::string(domain) + "/") != std::string::npos ||
                                                   std::string_view(server).ends_with(domain));
    return public_server ? std::string() : std::string("N");
}

}  // namespace tarnwick::ipc
