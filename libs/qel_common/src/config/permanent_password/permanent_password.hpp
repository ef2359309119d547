// Permanent and temporary passwords: the salted-hash storage of the permanent password and its
// classification, the preset password of the custom client configuration, the salt, random
// strings from fixed tables, the in-memory temporary password and the hide-cm check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qel::config {

// Salts, and temporary passwords by default: no 0, 1, l or o.
inline constexpr std::string_view kSaltTable = "23456789abcdefghijkmnpqrstuvwxyz";
// Temporary passwords while "allow-numeric-one-time-password" is "Y".
inline constexpr std::string_view kDigitTable = "0123456789";
// Characters of a generated salt.
inline constexpr std::size_t kSaltLength = 32;

inline constexpr std::string_view option_temporary_password_length = "temporary-password-length";
inline constexpr std::string_view option_allow_numeric_one_time_password = "allow-numeric-one-time-password";
inline constexpr std::string_view option_approve_mode = "approve-mode";
inline constexpr std::string_view option_verification_method = "verification-method";
inline constexpr std::string_view option_allow_hide_cm = "allow-hide-cm";

// Whether a stored permanent password (hash storage, legacy plain text) can be used.
bool classify_password_storage(std::string_view storage, bool salt_present);

// Sets the permanent password as a salted hash (empty removes it) and empties the trusted
// devices; false when the change was refused. Setting the preset password while none is
// stored keeps the preset and changes nothing.
bool set_permanent_password(std::string_view password);

// The custom client configuration's "password" and "salt" (empty when absent).
std::pair<std::string, std::string> get_preset_password_and_salt();
bool preset_password_is_valid();

// Copies of the stored `password` and `salt`.
std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
bool has_permanent_password();
bool is_permanent_password_preset();

// The stored salt; a new one is generated and stored when there is none. Always gives the salt
// the document holds.
std::string get_salt();
// Stores a new salt unless a hashed password is stored with a salt already.
void set_salt(std::string_view salt);

// `count` characters, each drawn independently from `table` with a cryptographic generator.
std::string random_string_from_alphabet(std::size_t count, std::string_view table);

// A new temporary password: 10 or 8 characters when "temporary-password-length" is exactly
// "10" or "8", else 6; digits when "allow-numeric-one-time-password" is "Y", else the salt table.
std::string generate_temporary_password();
// Replaces the process-wide temporary password with a newly generated one.
void update_temporary_password();
std::string get_temporary_password();

namespace detail {
// Test hook: forgets the temporary password, so the next use makes one as a new process would.
void forget_temporary_password_for_testing();
}  // namespace detail

// Whether "allow-hide-cm" may take effect: approve mode "password", verification method
// "use-permanent-password" and "allow-hide-cm" at "Y".
bool is_hide_cm_allowed();

}  // namespace qel::config
