// The main configuration document: its file form with the sealed id and secret key, first-use
// initialisation, id generation, the key pair and its cache, and the whole-document replace.
#include "config/config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/builtin_settings.hpp"
#include "config/paths.hpp"
#include "standin/getifaddrs_link.hpp"
#include "lib/log.hpp"
#include "lib/machine_uid.hpp"
#include "password_security/password_security.hpp"
#include "support/machine_fixture.hpp"
#include "support/files.hpp"
#include "failing_stores.hpp"

namespace {

namespace fs = std::filesystem;
using qel::test::read_file;
using qel::test::write_file;
namespace ps = qel::password_security;
using qel::config::Config;
using qel::config::KeyPair;

// Renders bytes the way a TOML integer array reads, so {1, 2, 3} gives "[1, 2, 3]" and an empty
// vector gives "[]". The tests use it both to write plain key arrays into a file and to search
// stored text or log text for leaked key bytes.
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
    return out + "]";
}

// Builds a fixed pair of the usual lengths without real key generation: the secret key is 1 to 64
// and the public key 200 to 231. The two ranges do not overlap, so a swap of the halves shows up
// in any comparison.
KeyPair sample_pair() {
    KeyPair p;
    for (int i = 0; i < 64; ++i) p.secret_key.push_back(static_cast<std::uint8_t>(i + 1));
    for (int i = 0; i < 32; ++i) p.public_key.push_back(static_cast<std::uint8_t>(200 + i % 50));
    return p;
}

// Googletest builds a new fixture object for each test, so the machine state set up by the member
// starts afresh each time. file() asks for the path at every call instead of keeping it, because
// the answer depends on the home directory in force at that moment.
class ConfigTest : public ::testing::Test {
protected:
    qel::test::MachineFixture machine;
    fs::path file() const { return qel::config::config_file_path(""); }
};

// Follows one document through store_config, the raw file text, load_config and get_config.
// load_config hands back the id and password still sealed but the key pair opened, while
// get_config hands back all three in the clear.
TEST_F(ConfigTest, StoredDocumentReadsBackWithSecretsSealedInTheFile) {
    Config doc;
    doc.id = "123456789";
    doc.password = "legacy pw";
    doc.salt = "salt";
    doc.key_pair = sample_pair();
    doc.key_confirmed = true;
    // A key with a space is not a valid bare TOML key, so this entry survives only if the writer
    // quotes it.
    doc.keys_confirmed = {{"a b", true}, {"c", false}};
    qel::config::store_config(doc);

    const std::string text = read_file(file());
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(text.find("123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("legacy pw"), std::string::npos) << text;
    // Looks for a plain id key at the start of the text or of a line. Searching for "id =" alone
    // would also match inside "enc_id =".
    EXPECT_FALSE(text.starts_with("id") || text.find("\nid =") != std::string::npos) << text;
    auto parsed = toml::parse(text);
    EXPECT_TRUE(parsed["key_pair"][0].value<std::string>()->starts_with("00"));
    // Dropping the bracket and taking 20 characters gives "1, 2, 3, 4, 5, 6, 7,", which is enough
    // to notice a secret key written as a plain array.
    EXPECT_EQ(text.find(byte_list(doc.key_pair.secret_key).substr(1, 20)), std::string::npos);

    Config loaded = qel::config::load_config();
    EXPECT_EQ(loaded.id, "");
    EXPECT_EQ(ps::decrypt_secret_string(loaded.enc_id).text, "123456789");
    EXPECT_EQ(ps::decrypt_secret_string(loaded.password).text, "legacy pw");
    EXPECT_EQ(loaded.key_pair, doc.key_pair);
    EXPECT_EQ(loaded.salt, "salt");
    EXPECT_TRUE(loaded.key_confirmed);
    EXPECT_EQ(loaded.keys_confirmed, doc.keys_confirmed);

    // The process-wide document comes back equal to what was stored (id opened from enc_id).
    Config first = qel::config::get_config();
    EXPECT_EQ(first.id, "123456789");
    EXPECT_EQ(first.password, "legacy pw");
    EXPECT_EQ(first.key_pair, doc.key_pair);

    // Unchanged secrets keep their sealed text at the next store.
    qel::config::store_config(first);
    // The sealed strings themselves are compared, not what they open to, so a store that sealed an
    // unchanged secret into different text would fail here.
    Config again = qel::config::load_config();
    EXPECT_EQ(again.enc_id, loaded.enc_id);
    EXPECT_EQ(again.password, loaded.password);
}

// Starts from a file with a plain id and both keys as number arrays. Reading must accept that
// form, and the first get_id must rewrite the file with the id under enc_id and the secret key as
// a sealed string, leaving the pair itself unchanged.
TEST_F(ConfigTest, PlainKeyPairArraysAreReadAndWrittenBackSealed) {
    const KeyPair pair = sample_pair();
    write_file(file(), "enc_id = ''\nid = '42'\nkey_pair = [" + byte_list(pair.secret_key) + ", " +
                           byte_list(pair.public_key) + "]\n");
    EXPECT_EQ(qel::config::load_config().key_pair, pair);
    // First access: the plain id is sealed into the file at once.
    EXPECT_EQ(qel::config::get_id(), "42");
    auto parsed = toml::parse(read_file(file()));
    EXPECT_FALSE(parsed.contains("id"));
    EXPECT_EQ(ps::decrypt_secret_string(*parsed["enc_id"].value<std::string>()).text, "42");
    EXPECT_TRUE(parsed["key_pair"][0].is_string());
    EXPECT_EQ(qel::config::load_config().key_pair, pair);
    EXPECT_EQ(qel::config::get_key_pair(), pair);
}

// A key pair that cannot be read must cost only itself: the salt before it and the flag after it
// are still expected. The refused forms are a third element, numbers outside 0 to 255, text in
// place of the array, and a sealed string that does not open.
TEST_F(ConfigTest, KeyPairReadingCases) {
    struct Case {
        std::string key_pair;
        bool pair_read;
    };
    const Case cases[] = {
        {"[[1, 2], [3]]", true},
        {"[[], []]", true},
        {"[[1], [2], [3]]", false},
        {"[[256], [1]]", false},
        {"[[-1], [1]]", false},
        {"'text'", false},
        {"['00AAAA', [1]]", false},
    };
    for (const auto& c : cases) {
        write_file(file(), "salt = 'kept'\nkey_pair = " + c.key_pair + "\nkey_confirmed = true\n");
        Config doc = qel::config::load_config();
        EXPECT_EQ(doc.salt, "kept") << c.key_pair;
        EXPECT_TRUE(doc.key_confirmed) << c.key_pair;
        // An accepted "[[], []]" yields the same empty pair as a refused one, so the result cannot
        // tell them apart. That case is therefore recognised by its text and counted as read.
        EXPECT_EQ(!doc.key_pair.public_key.empty() || c.key_pair == "[[], []]", c.pair_read) << c.key_pair;
        if (!c.pair_read) {
            EXPECT_EQ(doc.key_pair, KeyPair{}) << c.key_pair;
        }
    }
    // A duplicate key makes the text invalid TOML, so here the whole document falls back to
    // defaults and even the well-formed salt is lost, unlike the per-field cases above.
    write_file(file(), "salt = 'x'\nkey_confirmed = true\nkey_confirmed = false\n");
    EXPECT_EQ(qel::config::load_config(), Config{});
}

// The store runs while the machine identifier is unavailable and the load runs once it is back.
// The secret key must still open, although the identifier present at load time played no part in
// sealing it.
TEST_F(ConfigTest, SecretKeySealedWithoutIdentifierOpensWithTheRecordsPublicKey) {
    machine.set_available(false);
    qel::machine_uid::reset();
    Config doc;
    doc.key_pair = sample_pair();
    qel::config::store_config(doc);
    machine.set_available(true);
    qel::machine_uid::reset();
    EXPECT_EQ(qel::config::load_config().key_pair, doc.key_pair);
}

// No file exists at the start, so get_id has to generate an id, log it and store it. The id comes
// from a hardware address, and on a machine without a usable one it is empty, which skips the test
// instead of failing it.
TEST_F(ConfigTest, FirstStartGeneratesAnIdAndStoresOnlyItsSealedForm) {
    qel::log::ScopedCapture capture;
    const std::string id = qel::config::get_id();
    if (id.empty()) GTEST_SKIP() << "this machine has no usable hardware address";
    EXPECT_TRUE(capture.sink().contains("ID is invalid, generating new one"));
    EXPECT_TRUE(capture.sink().contains("Generated id " + id));
    auto parsed = toml::parse(read_file(file()));
    EXPECT_FALSE(parsed.contains("id"));
    EXPECT_EQ(ps::decrypt_secret_string(*parsed["enc_id"].value<std::string>()).text, id);
}

// Seals a document under a foreign identifier, copies the file into a second home, and checks that
// neither secret opens there. get_id and get_key_pair must then replace both instead of returning
// the foreign values.
TEST_F(ConfigTest, FileFromAnotherMachineGetsANewIdAndKeyPair) {
    machine.set_available(true);
    // Seal under a different identifier, as another machine would have.
    qel::machine_uid::set_source([]() -> qel::Result<std::string> { return std::string("OTHER-MACHINE"); });
    Config doc;
    doc.id = "777";
    doc.key_pair = sample_pair();
    qel::config::store_config(doc);
    // The path must be taken before the second fixture exists, because afterwards the same call
    // points into the new home and the sealed file could no longer be found through it.
    const fs::path sealed_elsewhere = qel::config::config_file_path("");
    qel::test::MachineFixture here;  // this machine, same HOME layout but a fresh home
    fs::create_directories(qel::config::config_file_path("").parent_path());
    fs::copy_file(sealed_elsewhere, qel::config::config_file_path(""));
    Config loaded = qel::config::load_config();
    EXPECT_TRUE(loaded.key_pair.empty());
    EXPECT_FALSE(ps::decrypt_secret_string(loaded.enc_id).opened);
    const std::string id = qel::config::get_id();
    EXPECT_NE(id, "777");
    const KeyPair pair = qel::config::get_key_pair();
    EXPECT_EQ(pair.secret_key.size(), 64u);
    EXPECT_NE(pair, doc.key_pair);
    // The new pair is returned before its store is sure to have finished. Without this wait the
    // load below could still read the copied file.
    qel::config::detail::wait_for_key_pair_stores();
    EXPECT_EQ(qel::config::load_config().key_pair, pair);
}

// The expected numbers are the last four address bytes, read big-endian and cut to 29 bits. For
// a4:83:e7:12:34:56 that is 0xe7123456, masked to 0x07123456, which is 118633558. An all-zero
// address is passed over and the next entry is used.
TEST(NumericId, HardwareAddressSelectionAndNumber) {
    using standin::link::make_link_address;
    struct Case {
        std::vector<standin::link::LinkAddress> entries;
        std::optional<std::string> id;
    };
    auto short_record = make_link_address("en0", {1, 2, 3, 4, 5, 6});
    // The address and name are otherwise acceptable, so the record length alone causes the refusal
    // expected below.
    short_record.record_length = 19;
    const Case cases[] = {
        {{make_link_address("en0", {0xa4, 0x83, 0xe7, 0x12, 0x34, 0x56})}, "118633558"},
        {{make_link_address("en0", {0x00, 0x00, 0xff, 0xff, 0xff, 0xff})}, "536870911"},
        {{make_link_address("en1", {0x11, 0x11, 0x20, 0x00, 0x00, 0x01})}, "1"},
        {{make_link_address("lo0", {0, 0, 0, 0, 0, 0}), make_link_address("en0", {1, 2, 3, 4, 5, 6})}, "50595078"},
        {{make_link_address("bridge0", {1, 2, 3, 4, 5, 6})}, std::nullopt},  // name longer than 6
        {{make_link_address("en0", {})}, std::nullopt},                      // no address
        {{make_link_address("utun10", {1, 2, 3, 4, 5, 6})}, std::nullopt},   // 6 + 6 is not below 12
        {{short_record}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::config::numeric_id_from_mac(c.entries), c.id);
}

// With the switch on, the host name wins and its space becomes a hyphen. With the switch off, or
// when the host name lookup fails, the numeric id is used, and the failure also leaves one log
// message.
TEST(GenerateId, HostNameWhenTheSwitchIsOnExactly) {
    auto host = []() -> qel::Result<std::string> { return std::string("My Mac"); };
    auto numeric = []() -> std::optional<std::string> { return std::string("12345"); };
    EXPECT_EQ(qel::config::generate_id_from(true, host, numeric), "My-Mac");
    EXPECT_EQ(qel::config::generate_id_from(false, host, numeric), "12345");
    qel::log::ScopedCapture capture;
    auto failing = []() -> qel::Result<std::string> { return qel::Error("no name"); };
    EXPECT_EQ(qel::config::generate_id_from(true, failing, numeric), "12345");
    EXPECT_EQ(capture.sink().messages(),
              std::vector<std::string>{"Failed to get hostname, \"no name\", fallback to auto id"});
    {
        auto& settings = qel::config::builtin_settings();
        // The inner block releases the mutex before builtin_switch looks the setting up, so the
        // lookup does not run with the lock held. The value "y" must not count as on.
        std::unique_lock lock(settings.mutex);
        settings.map["allow-hostname-as-id"] = "y";
    }
    EXPECT_FALSE(qel::config::builtin_switch(qel::config::switch_allow_hostname_as_id));
}

// set_config returns false and leaves the file untouched when the document equals the current one.
// A real change returns true, reaches the file and drops the cached key pair, which is why the
// cache has to be filled beforehand.
TEST_F(ConfigTest, SetConfigComparesStoresAndInvalidatesTheCache) {
    Config doc;
    doc.id = "100";
    doc.key_pair = sample_pair();
    qel::config::store_config(doc);
    Config current = qel::config::get_config();
    EXPECT_EQ(qel::config::get_key_pair(), doc.key_pair);  // fills the cache

    const auto before = read_file(file());
    EXPECT_FALSE(qel::config::set_config(current));
    EXPECT_EQ(read_file(file()), before);

    qel::log::ScopedCapture capture;
    Config changed = current;
    // Flipping the lowest bit turns the first public byte from 200 into 201, the smallest change
    // that still makes the pairs differ.
    changed.key_pair.public_key[0] ^= 1;
    EXPECT_TRUE(qel::config::set_config(changed));
    EXPECT_TRUE(capture.sink().contains("key pair cache invalidated"));
    EXPECT_EQ(qel::config::get_key_pair(), changed.key_pair);  // read from the file again
    EXPECT_EQ(qel::config::load_config().key_pair, changed.key_pair);
}

// The first push changes the document in memory, so it returns true although its store fails. The
// second push equals that document and returns false, yet it must still write the file, since the
// earlier content never got there.
TEST_F(ConfigTest, PushAfterAFailedStoreReachesTheFileWithoutCountingAsAChange) {
    Config doc;
    doc.id = "100";
    doc.key_pair = sample_pair();
    qel::config::store_config(doc);
    Config pushed = qel::config::get_config();
    EXPECT_EQ(qel::config::get_key_pair(), doc.key_pair);  // fills the cache
    pushed.salt = "pushed-salt";
    {
        // The scope bounds the failure: the destructor puts the previous file layer back, so the
        // second push can store normally.
        qel::test::FailingStores failing;
        EXPECT_TRUE(qel::config::set_config(pushed));
    }
    EXPECT_NE(qel::config::load_config().salt, "pushed-salt");

    qel::log::ScopedCapture capture;
    EXPECT_FALSE(qel::config::set_config(pushed));
    EXPECT_EQ(qel::config::load_config().salt, "pushed-salt");
    EXPECT_FALSE(capture.sink().contains("key pair cache invalidated"));
}

// Setting the flag to the value it already has must change neither the file nor keys_confirmed.
// Going to true and back to false must leave the per-key map empty, both in memory and in the
// file.
TEST_F(ConfigTest, SetKeyConfirmedWritesOnlyOnChange) {
    Config doc;
    doc.id = "100";
    doc.keys_confirmed = {{"k", true}};
    qel::config::store_config(doc);
    EXPECT_FALSE(qel::config::get_key_confirmed());
    const auto before = read_file(file());
    qel::config::set_key_confirmed(false);
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(qel::config::get_config().keys_confirmed.size(), 1u);
    qel::config::set_key_confirmed(true);
    EXPECT_TRUE(qel::config::load_config().key_confirmed);
    qel::config::set_key_confirmed(false);
    EXPECT_TRUE(qel::config::get_config().keys_confirmed.empty());
    EXPECT_TRUE(qel::config::load_config().keys_confirmed.empty());
}

TEST_F(ConfigTest, TraceRecordMasksPasswordAndSecretKey) {
    Config doc;
    doc.id = "5";
    doc.password = "visible?";
    doc.key_pair = sample_pair();
    qel::config::store_config(doc);
    qel::log::ScopedCapture capture;
    (void)qel::config::load_config();
    // This is a copy of the records, so the text reference taken from it stays valid and unchanged
    // when the second load below logs again.
    const auto records = capture.sink().records();
    ASSERT_FALSE(records.empty());
    const std::string& text = records.back().message;
    EXPECT_TRUE(text.starts_with("Config { id: "));
    EXPECT_EQ(records.back().level, qel::log::Level::Trace);
    EXPECT_EQ(text.find("visible?"), std::string::npos);
    const Config loaded = qel::config::load_config();
    // The sealed form of the password must be masked as well, not just the clear text. An empty
    // loaded password would be found at position 0 and fail the check, so this also needs the
    // password to have been stored.
    EXPECT_EQ(text.find(loaded.password), std::string::npos);
    EXPECT_EQ(text.find(byte_list(doc.key_pair.secret_key)), std::string::npos);
}

// The password has the "00" prefix and valid base64 of a sealed value, but its twenty bytes do not
// open. The store must then write both password and salt as empty and log why, since the salt is
// cleared along with the password.
TEST_F(ConfigTest, InvalidPasswordStorageIsClearedInTheFileOnly) {
    ps::Bytes twenty(20, 3);
    Config doc;
    doc.id = "9";
    doc.password = "00" + ps::base64_encode(twenty);  // looks sealed, never opens here
    doc.salt = "s";
    qel::log::ScopedCapture capture;
    qel::config::store_config(doc);
    EXPECT_TRUE(capture.sink().contains("Clearing invalid permanent password storage before storing config: "
                                        "Invalid permanent password encrypted hash storage"));
    Config loaded = qel::config::load_config();
    EXPECT_EQ(loaded.password, "");
    EXPECT_EQ(loaded.salt, "");
}

}  // namespace
