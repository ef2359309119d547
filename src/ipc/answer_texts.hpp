// The values and text forms the request handler answers with: the pointer times, the custom
// client check, key fingerprints, path texts and the local options as a query reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::ipc {

// The process-wide times the ClickTime and MouseMoveTime queries answer; nothing sets them.
std::int64_t last_click_time();
std::int64_t last_mouse_move_time();

// The application name differs from the built-in "Tarnwick".
bool is_custom_client();
std::string bool_text(bool value);
// Two lower-case hexadecimal digits per byte, a space before every group of four digits but
// the first: 01 AB FF gives "01ab ff".
std::string key_fingerprint(std::span<const std::uint8_t> bytes);
// The bytes as text, or the empty text when they are not UTF-8.
std::string path_text_or_empty(std::string_view bytes);
// The local option; an empty "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server in use is the product's public one.
std::string local_option_for_query(std::string_view key);
// The product's public server domain, which local_option_for_query looks for.
std::string_view public_server_domain();

}  // namespace tarnwick::ipc
