// Sealed secrets: the version-"00" envelope under the machine key, its legacy form and fallback
// key, the rule that keeps an unchanged secret's sealed text, the version-"01" permanent-password
// hash storage, the key material, and the two Base64 operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace qel::password_security {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Most characters of a secret sealed for a configuration document.
inline constexpr std::size_t kDocumentSecretMaxChars = 128;
// Most characters of the sealed trusted-device list.
inline constexpr std::size_t kTrustedDevicesMaxChars = 1048576;

// The outcome of opening: the text, whether it came out of an envelope, and whether the given
// text is a plain secret that should be written back sealed.
struct Opened {
    std::string text;
    bool opened = false;
    bool needs_sealing = false;
    bool operator==(const Opened&) const = default;
};

// "00" + Base64 of the envelope. Empty stays empty; an already sealed text is returned
// unchanged (with an error record); a text over `max_chars` characters seals to the empty
// text with an error record, never to the plain text.
std::string encrypt_secret_string(std::string_view text, std::size_t max_chars);
Opened decrypt_secret_string(std::string_view text);

// Seals to the raw envelope (marker, nonce, box) or opens one (current form, legacy form, then
// the key pair's public key as fallback key). The key is the material padded with zero bytes
// or cut to 32 bytes, so empty material gives the all-zero key. The error carries no text.
Result<Bytes> machine_key_crypt(const Bytes& data, bool seal);

// The stored form when it opens to `value`, else `value` sealed anew (at most 128 characters).
std::string encrypt_or_keep(std::string_view value, std::string_view stored);

// SHA-256 of the password's bytes followed by the salt's.
Digest password_hash(std::string_view password, std::string_view salt);
// The hash text out of a version-"01" storage, or the text unchanged.
Opened open_password_storage(std::string_view text);
std::optional<Digest> password_hash_from_storage(std::string_view text);
// Checks the main document's permanent-password storage (its password and salt); opens a sealed
// legacy password in place.
Result<void> validate_password_storage(std::string& password, std::string_view salt);

// The device key pair as key material: its public key stands in for the machine identifier
// when that is missing. The configuration module, which holds the pair, installs it when the
// program starts; without one there is no fallback key, and without the identifier the key
// material is empty.
struct KeyPairSource {
    // The pair's public key, making and storing a pair when there is none yet.
    std::function<Bytes()> public_key;
    // The public key of a pair already held or stored, without making one.
    std::function<std::optional<Bytes>()> stored_public_key;
};
// Gives the source it replaced.
KeyPairSource install_key_pair_source(KeyPairSource source);

// The key material: the machine identifier's bytes, else the device key pair's public key
// (empty without an installed source).
Bytes get_machine_uid();

// Standard padded Base64 (RFC 4648 alphabet); decoding requires the whole text to be valid.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
std::string base64_encode(const Bytes& data);
Result<Bytes> base64_decode(std::string_view text);

// Envelope operations under explicit key material, without the fallback key (the key pair's
// secret key in the file uses these, since its reader may run under the key-pair cache lock).
Bytes seal_with_material(const std::uint8_t* data, std::size_t size, const Bytes& material);
std::optional<Bytes> open_with_material(const Bytes& raw, const Bytes& material);

// Wipes the bytes in place (libsodium's wipe) and clears the container.
void wipe(Bytes& bytes);
void wipe(std::string& text);

namespace detail {
// Test hook: the process has written no "Failed to get machine uid" record yet.
void reset_uid_failure_records_for_testing();
}  // namespace detail

}  // namespace qel::password_security
