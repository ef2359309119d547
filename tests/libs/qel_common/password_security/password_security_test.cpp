// Sealed secrets: the envelope's form and size, opening with the current and legacy forms and
// the fallback key, keeping unchanged secrets, the permanent-password hash storage and Base64.
#include "password_security/password_security.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "lib/log.hpp"
#include "lib/machine_uid.hpp"
#include "support/machine_fixture.hpp"
#include "support/result_matchers.hpp"

namespace {

namespace ps = qel::password_security;
using ps::Bytes;
using ::qel::test::IsError;
using ::qel::test::IsErrorWith;

constexpr const char* kId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Derives the key without the library's help, so the tests can check its key rule from outside:
// the first 32 bytes of the material, or all of it followed by zeros. The padding comes from the
// empty braces; without them the tail would be indeterminate.
std::array<unsigned char, 32> key_from(std::string_view material) {
    std::array<unsigned char, 32> key{};
    std::copy_n(material.begin(), std::min<std::size_t>(material.size(), 32), key.begin());
    return key;
}

// A legacy envelope: the whole raw text is a box under the all-zero nonce.
std::string legacy_sealed(std::string_view plain, std::string_view material) {
    const auto key = key_from(material);
    const std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    // crypto_secretbox_easy writes a 16-byte tag followed by the ciphertext, so the buffer has to
    // be that much longer than the plain text.
    Bytes box(plain.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce.data(),
                          key.data());
    return "00" + ps::base64_encode(box);
}

// gtest builds a new object for each test, so every test starts with its own fixture made with
// kId, and a test that makes the identifier unavailable does so on its own copy.
class Sealing : public ::testing::Test {
protected:
    qel::test::MachineFixture machine{kId};
};

TEST_F(Sealing, EnvelopeFormAndSize) {
    EXPECT_EQ(ps::encrypt_secret_string("", 128), "");
    EXPECT_EQ(ps::decrypt_secret_string(""), (ps::Opened{"", false, false}));

    const std::string a = ps::encrypt_secret_string("secret", 128);
    const std::string b = ps::encrypt_secret_string("secret", 128);
    // The raw form is 1 marker byte, 24 nonce bytes, 16 tag bytes and the 6 bytes of "secret", 47
    // in all. Base64 turns 47 bytes into 64 characters, and the "00" prefix makes 66.
    EXPECT_EQ(a.size(), 66u);
    EXPECT_TRUE(a.starts_with("00"));
    EXPECT_NE(a, b);  // fresh nonce each time
    auto raw = ps::base64_decode(std::string_view(a).substr(2));
    ASSERT_OK(raw);
    EXPECT_EQ(raw->size(), 47u);
    EXPECT_EQ((*raw)[0], 0x01);
    EXPECT_EQ(ps::decrypt_secret_string(a), (ps::Opened{"secret", true, false}));
    EXPECT_EQ(ps::decrypt_secret_string(b), (ps::Opened{"secret", true, false}));
}

TEST_F(Sealing, CharacterLimitCountsCharactersNotBytes) {
    std::string two_byte_chars;
    for (int i = 0; i < 128; ++i) two_byte_chars += "\xC3\xA9";
    // 128 two-byte characters are 256 bytes, so a limit applied to bytes would refuse this text.
    // One more character makes 129, which gives an empty result and a single error record.
    const std::string sealed = ps::encrypt_secret_string(two_byte_chars, 128);
    EXPECT_EQ(ps::decrypt_secret_string(sealed).text, two_byte_chars);

    qel::log::ScopedCapture capture;
    EXPECT_EQ(ps::encrypt_secret_string(two_byte_chars + "x", 128), "");
    ASSERT_EQ(capture.sink().records().size(), 1u);
    EXPECT_EQ(capture.sink().records()[0].level, qel::log::Level::Error);
    EXPECT_FALSE(capture.sink().contains("\xC3\xA9"));  // the secret itself is never logged
}

TEST_F(Sealing, AlreadySealedTextIsNotSealedAgain) {
    const std::string sealed = ps::encrypt_secret_string("pin", 128);
    qel::log::ScopedCapture capture;
    // Sealing again would produce a different text because of the new nonce, so equality shows
    // that the envelope came back as it was.
    EXPECT_EQ(ps::encrypt_secret_string(sealed, 128), sealed);
    EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"Duplicate encryption!"});
    EXPECT_EQ(capture.sink().records()[0].target, "qel_common::password_security");
}

TEST_F(Sealing, OpeningTextsThatDoNotOpen) {
    // A box cannot be shorter than its 16-byte tag. Ten decoded bytes are therefore treated as
    // plain text that still needs sealing, while twenty could be a box made under another key and
    // are not marked for sealing. In both cases the input text is returned unchanged.
    Bytes ten(10, 7), twenty(20);
    randombytes_buf(twenty.data(), twenty.size());
    struct Case {
        std::string text;
        bool needs_sealing;
    };
    const Case cases[] = {
        {"abc", true},
        {"0", true},
        {"00", true},
        {"00not base64!", true},
        {"00" + ps::base64_encode(ten), true},
        {"00" + ps::base64_encode(twenty), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ps::decrypt_secret_string(c.text), (ps::Opened{c.text, false, c.needs_sealing})) << c.text;
    }
}

TEST_F(Sealing, LegacyEnvelopesOpen) {
    EXPECT_EQ(ps::decrypt_secret_string(legacy_sealed("old secret", kId)).text, "old secret");
    // A legacy box whose raw form begins with 0x01 and is longer than 40 bytes: the current-form
    // attempt fails and the legacy one succeeds.
    for (int i = 0; i < 2000; ++i) {
        const std::string plain = "long legacy secret text " + std::to_string(i);
        const std::string sealed = legacy_sealed(plain, kId);
        auto raw = ps::base64_decode(std::string_view(sealed).substr(2));
        // The first raw byte belongs to the tag and takes the value 0x01 for about one text in
        // 256, hence the search over up to 2000 texts. Key and nonce are fixed, so each run stops
        // at the same text.
        if ((*raw)[0] != 0x01) continue;
        // The fixed part of the plain text has 24 characters and the number at least one, so with
        // the 16-byte tag the box has 41 bytes or more. That is the smallest size a current-form
        // envelope can have, so the length alone cannot tell the two forms apart.
        ASSERT_GT(raw->size(), 40u);
        EXPECT_EQ(ps::decrypt_secret_string(sealed), (ps::Opened{plain, true, false}));
        return;
    }
    FAIL() << "no legacy box beginning with 0x01 found";
}

TEST_F(Sealing, KeyIsTheMaterialPaddedOrCut) {
    // The identifier has 36 characters: only its first 32 form the key.
    EXPECT_EQ(ps::decrypt_secret_string(legacy_sealed("x", std::string(kId).substr(0, 32) + "ZZZZ")).text, "x");
    auto short_material = ps::seal_with_material(reinterpret_cast<const std::uint8_t*>("y"), 1, bytes_of("abc"));
    const auto key = key_from("abc");  // "abc" and 29 zero bytes
    Bytes plain(1);
    // The nonce starts at offset 1, after the marker, and the box at offset 25, after the 24 nonce
    // bytes. Opening it with libsodium directly proves the layout as well as the padded key.
    ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), short_material.data() + 25, short_material.size() - 25,
                                         short_material.data() + 1, key.data()),
              0);
    EXPECT_EQ(plain[0], 'y');
}

TEST_F(Sealing, EncryptOrKeepKeepsAnUnchangedSecretByteForByte) {
    const std::string stored = ps::encrypt_secret_string("pin1", 128);
    // A newly sealed "pin1" would differ from the stored text through its nonce, so byte equality
    // means the stored envelope was reused. An empty secret yields an empty text instead of
    // keeping the old envelope.
    EXPECT_EQ(ps::encrypt_or_keep("pin1", stored), stored);
    const std::string changed = ps::encrypt_or_keep("pin2", stored);
    EXPECT_NE(changed, stored);
    EXPECT_EQ(ps::decrypt_secret_string(changed).text, "pin2");
    EXPECT_EQ(ps::encrypt_or_keep("", stored), "");
}

TEST_F(Sealing, SecretSealedWithoutIdentifierOpensOnceItIsAvailable) {
    machine.set_available(false);
    // Drops any identifier already stored; with one still in place, the sealing below would not
    // fall back to the public key.
    qel::machine_uid::reset();
    const std::string sealed = ps::encrypt_secret_string("while offline", 128);
    // The new key pair is stored on another thread. It has to be in the file before the cache is
    // emptied further down, or the later opening could not get the same public key back.
    qel::config::detail::wait_for_key_pair_stores();
    const auto pair = qel::config::get_key_pair();
    ASSERT_EQ(pair.public_key.size(), 32u);
    // Sealed under the key pair's public key.
    auto raw = ps::base64_decode(std::string_view(sealed).substr(2));
    EXPECT_TRUE(ps::open_with_material(*raw, pair.public_key).has_value());

    machine.set_available(true);
    qel::config::detail::reset_config_state();  // a later process: empty cache, pair in the file
    // The identifier is available again but is the wrong key for this envelope, so opening has to
    // go on to the public key after the identifier fails.
    EXPECT_EQ(ps::decrypt_secret_string(sealed), (ps::Opened{"while offline", true, false}));
}

// The current form built from libsodium alone: marker, random nonce, box under the material's key.
std::string current_sealed(std::string_view plain, std::string_view material) {
    const auto key = key_from(material);
    // Same layout as the library's: 1 + 24 + 16 bytes ahead of the ciphertext, 41 in total.
    Bytes raw(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    raw[0] = 0x01;
    randombytes_buf(raw.data() + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(raw.data() + 1 + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), raw.data() + 1, key.data());
    return "00" + ps::base64_encode(raw);
}

TEST_F(Sealing, WithoutIdentifierAndWithoutAKeyPairTheKeyIsAllZero) {
    // A sealed secret from before, and then neither an identifier nor a key pair to go by.
    const std::string sealed_under_id = ps::encrypt_secret_string("kept", 128);
    machine.set_available(false);
    qel::machine_uid::reset();
    // Removes the key pair source for this scope and keeps the previous one. The destructor puts
    // it back even when a failing ASSERT leaves the test early, so later tests still find it.
    struct NoKeyPairSource {
        ps::KeyPairSource installed = ps::install_key_pair_source({});
        ~NoKeyPairSource() { ps::install_key_pair_source(std::move(installed)); }
    } no_source;
    EXPECT_TRUE(ps::get_machine_uid().empty());

    auto raw = ps::machine_key_crypt(bytes_of("plain"), true);
    ASSERT_OK(raw);
    const auto zero_key = key_from("");
    // Taking off the 41 bytes of marker, nonce and tag leaves the length of the plain text, 5 for
    // "plain".
    Bytes plain(raw->size() - 41);
    ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), raw->data() + 25, raw->size() - 25, raw->data() + 1,
                                         zero_key.data()),
              0);
    EXPECT_EQ(plain, bytes_of("plain"));

    const std::string sealed = ps::encrypt_secret_string("secret", 128);
    EXPECT_EQ(sealed.size(), 66u);
    EXPECT_EQ(ps::decrypt_secret_string(sealed), (ps::Opened{"secret", true, false}));
    // Both forms made under the all-zero key open; one made under the identifier does not.
    EXPECT_EQ(ps::decrypt_secret_string(current_sealed("current", "")), (ps::Opened{"current", true, false}));
    EXPECT_EQ(ps::decrypt_secret_string(legacy_sealed("legacy", "")), (ps::Opened{"legacy", true, false}));
    EXPECT_FALSE(ps::decrypt_secret_string(sealed_under_id).opened);
}

// Builds the inner part of the permanent-password storage: the digest becomes "00" plus Base64,
// and that text is sealed with the machine key. The caller adds the outer Base64 and the "01"
// prefix.
Bytes hash_storage_raw(std::string_view password, std::string_view salt) {
    const auto digest = ps::password_hash(password, salt);
    const std::string hash_text = "00" + ps::base64_encode(digest.data(), digest.size());
    auto raw = ps::machine_key_crypt(bytes_of(hash_text), true);
    return *raw;
}

TEST_F(Sealing, PasswordHashStorage) {
    const Bytes raw = hash_storage_raw("hunter2", "salty");
    const std::string storage = "01" + ps::base64_encode(raw);
    // The 32-byte digest gives 44 Base64 characters, 46 with "00". Sealing adds 41 bytes for 87,
    // which encode to 116 characters, and "01" brings the total to 118.
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_EQ(ps::password_hash_from_storage(storage), ps::password_hash("hunter2", "salty"));
    EXPECT_EQ(ps::password_hash("ab", "c"), ps::password_hash("a", "bc"));  // no separator
    EXPECT_FALSE(ps::password_hash_from_storage("01abc").has_value());

    qel::config::Config doc;
    doc.password = storage;
    doc.salt = "salty";
    EXPECT_OK(ps::validate_password_storage(doc.password, doc.salt));
    // The storage itself is still intact here; the missing salt alone makes it invalid, with an
    // error text of its own.
    doc.salt.clear();
    auto invalid = ps::validate_password_storage(doc.password, doc.salt);
    ASSERT_THAT(invalid, IsErrorWith("Permanent password hash storage requires a non-empty salt"));
}

TEST_F(Sealing, ValidatingOtherPasswordForms) {
    struct Case {
        std::string password;
        std::string salt;
        bool valid;
        std::string after;
    };
    Bytes twenty(20, 1);
    const std::string legacy = ps::encrypt_secret_string("legacy pw", 128);
    const std::string sealed_elsewhere = "00" + ps::base64_encode(twenty);
    // A "01" storage from another machine: a box under some other key.
    const std::string other_machine = "01" + ps::base64_encode(ps::seal_with_material(
                                                 reinterpret_cast<const std::uint8_t*>("x"), 1, bytes_of("other")));
    // Opens here, but the hash text is not 32 bytes of digest.
    const std::string bad_hash = "01" + ps::base64_encode(*ps::machine_key_crypt(bytes_of("00AAAA"), true));
    // The last column is the password after the call, which can rewrite its argument: a "00"
    // envelope that opens is replaced by its plain text. One that is long enough to be a box but
    // does not open is an error, whereas a "01" text that does not open here passes unchanged. The
    // bad hash has a salt, so its error comes from the hash text, whose "AAAA" decodes to only 3
    // bytes.
    const Case cases[] = {
        {"", "", true, ""},
        {"x", "", true, "x"},
        {legacy, "", true, "legacy pw"},
        {"00not base64", "", true, "00not base64"},
        {sealed_elsewhere, "", false, sealed_elsewhere},
        {"plain legacy", "", true, "plain legacy"},
        {other_machine, "", true, other_machine},
        {bad_hash, "s", false, bad_hash},
    };
    for (const auto& c : cases) {
        qel::config::Config doc;
        doc.password = c.password;
        doc.salt = c.salt;
        auto r = ps::validate_password_storage(doc.password, doc.salt);
        EXPECT_EQ(r.ok(), c.valid) << c.password;
        if (!r.ok()) {
            EXPECT_EQ(r.error().text, "Invalid permanent password encrypted hash storage");
        }
        EXPECT_EQ(doc.password, c.after);
    }
    // Passing validation does not mean a hash can be read: the box is under another key, so no
    // digest comes out.
    EXPECT_FALSE(ps::password_hash_from_storage(other_machine).has_value());
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(ps::base64_encode(bytes_of("ab")), "YWI=");
    EXPECT_EQ(*ps::base64_decode("YWI="), bytes_of("ab"));
    EXPECT_EQ(*ps::base64_decode(""), Bytes{});
    // In order: missing padding, text after the padding, a space inside, unused low bits that are
    // not zero ("J" ends in 01 where "I" ends in 00), a single character that cannot fill a byte,
    // and a character outside the alphabet.
    for (const char* bad : {"YWI", "YWI=x", "YW I=", "YWJ=", "Y===", "YW*="}) {
        EXPECT_THAT(ps::base64_decode(bad), IsError()) << bad;
    }
}

}  // namespace
