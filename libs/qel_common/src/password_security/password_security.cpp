// Sealing and opening of stored secrets, the permanent-password hash storage and Base64.
#include "password_security/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/machine_uid.hpp"
#include "lib/sodium_once.hpp"
#include "lib/utf8_text.hpp"

namespace qel::password_security {

namespace {

// Marker byte of the current envelope form.
constexpr std::uint8_t kFormMarker = 0x01;
// Inputs of this many bytes or fewer can only be legacy boxes (marker + nonce + tag is 41).
constexpr std::size_t kCurrentFormMin = 40;
// "Failed to get machine uid: " records per process.
constexpr unsigned kMaxUidFailureRecords = 30;
// A "00" text whose rest decodes to at least this many bytes looks sealed.
constexpr std::size_t kSealedLookMin = 16;

// Shared by all threads and stops at kMaxUidFailureRecords, so it cannot wrap and start logging
// again.
std::atomic<unsigned> uid_failures{0};

// Installed once when the program starts, read afterwards.
KeyPairSource& key_pair_source() {
    static KeyPairSource source;
    return source;
}

// The 32-byte envelope key from key material, wiped when it goes out of scope.
class EnvelopeKey {
public:
    // Only the first 32 bytes of the material count, and shorter material is padded with zeros: 36
    // bytes lose their last 4, 20 bytes gain 12 zeros. Changing this would leave existing
    // envelopes unopenable.
    explicit EnvelopeKey(const Bytes& material) {
        key_.fill(0);
        std::copy_n(material.begin(), std::min(material.size(), key_.size()), key_.begin());
    }
    ~EnvelopeKey() { sodium_memzero(key_.data(), key_.size()); }
    EnvelopeKey(const EnvelopeKey&) = delete;
    EnvelopeKey& operator=(const EnvelopeKey&) = delete;
    const unsigned char* data() const { return key_.data(); }

private:
    std::array<unsigned char, crypto_secretbox_KEYBYTES> key_;
};

// None means the box is too short or its tag does not match the key and nonce. A box holding just
// the tag opens to an empty plaintext, which is still a success.
std::optional<Bytes> open_box(const std::uint8_t* box, std::size_t size, const unsigned char* nonce,
                              const EnvelopeKey& key) {
    // Without this check the unsigned subtraction below would wrap to a huge size.
    if (size < crypto_secretbox_MACBYTES) return std::nullopt;
    Bytes plain(size - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), box, size, nonce, key.data()) != 0) return std::nullopt;
    return plain;
}

// Current form, then legacy form, under one key.
std::optional<Bytes> open_with_key(const Bytes& raw, const EnvelopeKey& key) {
    // A legacy box can begin with the marker byte by chance, so a failed open here falls through
    // to the legacy form. The size check also keeps the subtraction in range: 41 bytes leave 41 -
    // 1 - 24 = 16, exactly the tag.
    if (raw.size() > kCurrentFormMin && raw[0] == kFormMarker) {
        if (auto plain = open_box(raw.data() + 1 + crypto_secretbox_NONCEBYTES,
                                  raw.size() - 1 - crypto_secretbox_NONCEBYTES, raw.data() + 1, key)) {
            return plain;
        }
    }
    const std::array<unsigned char, crypto_secretbox_NONCEBYTES> zero_nonce{};
    return open_box(raw.data(), raw.size(), zero_nonce.data(), key);
}

// Judges by form alone, without a key. For example, "00" followed by 22 Base64 characters and "=="
// decodes to 16 bytes and counts as sealed, while "00abc" is not valid padded Base64 and does not.
bool looks_sealed(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("00")) return false;
    auto raw = base64_decode(text.substr(2));
    return raw && raw->size() >= kSealedLookMin;
}

// Consumes its argument: the plaintext bytes are wiped once copied. Bytes that are not valid UTF-8
// come back as U+FFFD.
std::string bytes_to_text(Bytes& bytes) {
    std::string text = utf8::to_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    wipe(bytes);
    return text;
}

}  // namespace

void wipe(Bytes& bytes) {
    // Zeroing must come before clear, which sets the size to 0. sodium_memzero is used because a
    // compiler may drop a plain memset on memory that is not read again.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    ensure_sodium();
    // The length includes the terminating NUL: 3 bytes give 4 characters and a length of 5.
    const std::size_t len = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // drop the terminating NUL
    return out;
}

std::string base64_encode(const Bytes& data) { return base64_encode(data.data(), data.size()); }

Result<Bytes> base64_decode(std::string_view text) {
    ensure_sodium();
    if (text.empty()) return Bytes{};
    // An upper bound on the output: 8 characters need at most 6 bytes, and 5 characters get 3 + 3
    // = 6. The real size is set after decoding.
    const std::size_t capacity = 3 * (text.size() / 4) + (text.size() % 4 == 0 ? 0 : 3);
    Bytes out(capacity);
    std::size_t decoded = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the comparison with the text's end is what refuses trailing garbage.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Error("invalid Base64");
    }
    out.resize(decoded);
    return out;
}

// Lays out marker, 24-byte nonce, 16-byte tag and ciphertext, the order open_with_key reads. A
// 5-byte secret gives 1 + 24 + 16 + 5 = 46 bytes. The fresh random nonce makes each result differ,
// even for equal input.
Bytes seal_with_material(const std::uint8_t* data, std::size_t size, const Bytes& material) {
    ensure_sodium();
    const EnvelopeKey key(material);
    Bytes raw(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + size);
    raw[0] = kFormMarker;
    randombytes_buf(raw.data() + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(raw.data() + 1 + crypto_secretbox_NONCEBYTES, data, size, raw.data() + 1, key.data());
    return raw;
}

std::optional<Bytes> open_with_material(const Bytes& raw, const Bytes& material) {
    ensure_sodium();
    const EnvelopeKey key(material);
    return open_with_key(raw, key);
}

// Gives the key material for this machine: the identifier, or the installed key pair's public key
// when the lookup fails. The caller is not told which one it got.
Bytes get_machine_uid() {
    auto id = machine_uid::identifier();
    if (id) return Bytes(id->begin(), id->end());
    unsigned seen = uid_failures.load();
    while (seen < kMaxUidFailureRecords) {
        // A failed exchange reloads `seen`, so the loop checks the limit again before another try.
        // Threads racing at 29 therefore produce one more record, not several.
        if (uid_failures.compare_exchange_weak(seen, seen + 1)) {
            TW_ERROR(log::target::qel_common, "Failed to get machine uid: {}", id.error().text);
            break;
        }
    }
    const KeyPairSource& source = key_pair_source();
    return source.public_key ? source.public_key() : Bytes();
}

// Replaces the source without a lock, so it must not run while another thread seals or opens.
KeyPairSource install_key_pair_source(KeyPairSource source) { return std::exchange(key_pair_source(), std::move(source)); }

namespace detail {
void reset_uid_failure_records_for_testing() { uid_failures.store(0); }
}  // namespace detail

// Sealing uses the current material only; opening also tries the stored public key. If neither key
// opens the data, the error has an empty text.
Result<Bytes> machine_key_crypt(const Bytes& data, bool seal) {
    ensure_sodium();
    // Empty material (no identifier and a key pair without public key) gives the all-zero key:
    // files sealed that way rely on it, and refusing it would store the secret empty.
    Bytes material = get_machine_uid();
    if (seal) {
        Bytes raw = seal_with_material(data.data(), data.size(), material);
        wipe(material);
        return raw;
    }
    auto plain = open_with_material(data, material);
    if (plain) {
        wipe(material);
        return std::move(*plain);
    }
    // Fallback: secrets sealed while the identifier was unavailable used the public key.
    const KeyPairSource& source = key_pair_source();
    const std::optional<Bytes> fallback = source.stored_public_key ? source.stored_public_key() : std::nullopt;
    Result<Bytes> result = Error();
    // Equal material would only repeat the open that has just failed.
    if (fallback && *fallback != material) {
        if (auto opened = open_with_material(data, *fallback)) result = std::move(*opened);
    }
    wipe(material);
    return result;
}

// Gives "00" plus the Base64 of the envelope; the prefix is what decrypt_secret_string looks for.
// A 5-byte secret becomes 46 bytes, then 64 Base64 characters, so 66 in all.
std::string encrypt_secret_string(std::string_view text, std::size_t max_chars) {
    if (text.empty()) return {};
    // Text already in sealed form is returned unchanged, since sealing it again would need two
    // opens to get the secret back.
    if (looks_sealed(text)) {
        TW_ERROR(log::target::password_security, "Duplicate encryption!");
        return std::string(text);
    }
    // The limit counts characters, not bytes: a two-byte "é" counts once.
    const std::size_t chars = utf8::char_count(text);
    if (chars > max_chars) {
        // Never the plain text in a file: an over-long secret is stored empty.
        TW_ERROR(log::target::password_security, "Secret of {} characters exceeds the sealing limit of {}; stored empty",
                 chars, max_chars);
        return {};
    }
    Bytes plain(text.begin(), text.end());
    auto raw = machine_key_crypt(plain, true);
    wipe(plain);
    if (!raw) {
        TW_ERROR(log::target::password_security, "Failed to seal a secret; stored empty");
        return {};
    }
    return "00" + base64_encode(*raw);
}

// Has three outcomes for non-empty text: opened; plain text, returned as it is and marked as
// needing sealing; or sealed-looking text that no key opens, returned unchanged with neither flag
// set so that it is not sealed a second time.
Opened decrypt_secret_string(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > 2 && text.starts_with("00")) {
        if (auto raw = base64_decode(text.substr(2))) {
            if (auto plain = machine_key_crypt(*raw, false)) return Opened{bytes_to_text(*plain), true, false};
        }
    }
    return Opened{std::string(text), false, !looks_sealed(text)};
}

// Sealing the same value again would give a different text because of the random nonce, so an
// unchanged secret keeps its stored text, legacy form included.
std::string encrypt_or_keep(std::string_view value, std::string_view stored) {
    Opened current = decrypt_secret_string(stored);
    const bool same = current.opened && current.text == value;
    wipe(current.text);
    if (same) return std::string(stored);
    return encrypt_secret_string(value, kDocumentSecretMaxChars);
}

// SHA-256 over the password bytes followed directly by the salt. Both the order and the salt must
// stay the same for a digest to match a stored one.
Digest password_hash(std::string_view password, std::string_view salt) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    // The hash state still buffers input bytes, which may include the password.
    sodium_memzero(&state, sizeof state);
    return digest;
}

// Opens the outer "01" layer; the text inside is a hash text for digest_of_hash_text. Unlike
// decrypt_secret_string, every failure here is marked as needing sealing, even when the text looks
// sealed.
Opened open_password_storage(std::string_view text) {
    if (text.size() > 2 && text.starts_with("01")) {
        if (auto raw = base64_decode(text.substr(2))) {
            if (auto plain = machine_key_crypt(*raw, false)) return Opened{bytes_to_text(*plain), true, false};
        }
    }
    return Opened{std::string(text), false, true};
}

namespace {

// Here "00" marks a bare Base64 digest, not an envelope, so this text must not go to
// decrypt_secret_string. A 32-byte digest takes 44 Base64 characters, 46 with the prefix.
std::optional<Digest> digest_of_hash_text(std::string_view hash_text) {
    if (hash_text.size() < 2 || !hash_text.starts_with("00")) return std::nullopt;
    auto raw = base64_decode(hash_text.substr(2));
    if (!raw || raw->size() != std::tuple_size_v<Digest>) return std::nullopt;
    Digest digest{};
    std::copy(raw->begin(), raw->end(), digest.begin());
    return digest;
}

}  // namespace

// None covers a missing "01" prefix, an envelope that does not open and a malformed digest alike.
std::optional<Digest> password_hash_from_storage(std::string_view text) {
    if (text.size() < 2 || !text.starts_with("01")) return std::nullopt;
    Opened hash = open_password_storage(text);
    if (!hash.opened) return std::nullopt;
    return digest_of_hash_text(hash.text);
}

// Changes `password` in one case only: a legacy "00" envelope that opens is replaced by its plain
// text. In every other case the caller's text stays as it was.
Result<void> validate_password_storage(std::string& password, std::string_view salt) {
    const Error invalid("Invalid permanent password encrypted hash storage");
    // One character cannot hold a two-character prefix, so there is nothing to check.
    if (password.size() <= 1) return ok();
    if (password.starts_with("00")) {
        Opened legacy = decrypt_secret_string(password);
        if (legacy.opened) {
            password = std::move(legacy.text);
            return ok();
        }
        // A plain password may happen to begin with "00", such as "00abc"; it is accepted. Text
        // that looks sealed but does not open is refused below.
        if (legacy.needs_sealing) return ok();
        return invalid;
    }
    Opened hash = open_password_storage(password);
    if (!hash.opened) return ok();
    // The digest was taken over password and salt, so without the salt no entered password could
    // be compared with it.
    if (salt.empty()) return Error("Permanent password hash storage requires a non-empty salt");
    if (!digest_of_hash_text(hash.text)) return invalid;
    return ok();
}

}  // namespace qel::password_security
