// Permanent and temporary passwords: the hash storage and what setting it empties, the switch
// and the preset password, classification of stored forms, the salt rules, random strings, the
// temporary password's options and the hide-cm check.
#include "config/permanent_password/permanent_password.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/secrets_home.hpp"

namespace qel::config {
namespace {

namespace ps = password_security;

// The helpers put chosen stored forms into the configuration directly, and read back what the
// functions under test left there.
class PermanentPassword : public test::SecretsHome {
protected:
    void SetUp() override {
        SecretsHome::SetUp();
        (void)get_config();  // the first access may write the file (new id); done before tests look
    }

    // Replaces password and salt together and leaves the other fields as they were. It goes round
    // set_permanent_password(), so a test can store forms that function would not produce, such as
    // a hash without its salt.
    static void put_storage(std::string password, std::string salt) {
        Config doc = get_config();
        doc.password = std::move(password);
        doc.salt = std::move(salt);
        set_config(std::move(doc));
    }
    static std::string stored_password() { return get_permanent_password_storage_and_salt().first; }
    static std::string stored_salt() { return get_permanent_password_storage_and_salt().second; }

    // A trusted device in the list, so tests can see whether it was emptied.
    static void trust_one() { store_trusted_devices({device("hw", now_millis())}); }
    // Checks the list as callers read it and also the stored text once opened. Either alone could
    // pass while the cache and the document disagree.
    static bool devices_emptied() { return read_trusted_devices().empty() && opened_stored_list() == "[]"; }

    // Builds the hash text: "00" followed by Base64 of the salted hash. A preset may hold it as it
    // is; a stored password has it sealed once more inside a "01" storage.
    static std::string preset_hash(std::string_view password, std::string_view salt) {
        auto digest = ps::password_hash(password, salt);
        return "00" + ps::base64_encode(digest.data(), digest.size());
    }
    // A "01" storage whose sealed content is `content` (not necessarily a hash text).
    static std::string sealed_01(std::string_view content) {
        // The content is sealed with this machine's key, so it will open here; whether it then
        // decodes as a hash depends on what the caller passed.
        ps::Bytes plain(content.begin(), content.end());
        return "01" + ps::base64_encode(*ps::machine_key_crypt(plain, true));
    }
    // A "01" storage sealed on another machine.
    static std::string foreign_01() {
        // 46 bytes is the length of a real hash text, "00" plus the 44 characters of padded Base64
        // for 32 bytes. The size is therefore plausible, and only the key differs.
        ps::Bytes plain(46, 'x');
        return "01" + ps::base64_encode(ps::seal_with_material(plain.data(), plain.size(), ps::Bytes(32, 9)));
    }
};

// True for an empty text as well, so callers check the length separately.
bool all_from(std::string_view text, std::string_view table) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return table.find(c) != std::string_view::npos; });
}

TEST_F(PermanentPassword, SettingStoresASaltedHashAndEmptiesTheTrustedDevices) {
    trust_one();
    // With the file removed first, its presence afterwards proves that the next call wrote it.
    forget_file("");
    EXPECT_TRUE(set_permanent_password("correct horse"));

    const auto [storage, salt] = get_permanent_password_storage_and_salt();
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_TRUE(all_from(salt, kSaltTable));
    // The two-character prefix and 116 characters of Base64.
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_TRUE(storage.starts_with("01"));
    // The storage text differs from call to call, so it cannot be compared directly. It is opened
    // to the hash inside, and that is compared with one computed from the password and the stored
    // salt.
    EXPECT_EQ(ps::password_hash_from_storage(storage), ps::password_hash("correct horse", salt));
    EXPECT_TRUE(devices_emptied());
    EXPECT_TRUE(has_permanent_password());

    // The file holds the same storage and salt, and a later process reads them back.
    const std::string file_text = read_file("");
    EXPECT_NE(file_text.find(storage), std::string::npos);
    EXPECT_NE(file_text.find(salt), std::string::npos);
    EXPECT_EQ(file_text.find("correct horse"), std::string::npos);
    // Drops the state held in memory, so the next read has to come from the file as in a fresh
    // process.
    detail::reset_config_state();
    EXPECT_EQ(get_permanent_password_storage_and_salt(), std::make_pair(storage, salt));

    // The same password again: a new nonce, written again, devices emptied again; the salt stays.
    trust_one();
    forget_file("");
    EXPECT_TRUE(set_permanent_password("correct horse"));
    EXPECT_TRUE(file_exists(""));
    EXPECT_NE(stored_password(), storage);
    EXPECT_EQ(stored_salt(), salt);
    EXPECT_TRUE(devices_emptied());
}

TEST_F(PermanentPassword, EmptyPasswordRemovesAStoredOneAndKeepsTheSalt) {
    // With nothing stored, an empty password is accepted but changes nothing: the call succeeds,
    // no file appears and the trusted devices stay.
    trust_one();
    forget_file("");
    EXPECT_TRUE(set_permanent_password(""));
    EXPECT_FALSE(file_exists(""));
    EXPECT_FALSE(devices_emptied());

    ASSERT_TRUE(set_permanent_password("pw"));
    const std::string salt = stored_salt();
    // Needed again because storing "pw" emptied the list; otherwise the removal below could not be
    // shown to do so.
    trust_one();
    forget_file("");
    EXPECT_TRUE(set_permanent_password(""));
    EXPECT_EQ(stored_password(), "");
    // The salt outlives the password, so a password set later is hashed with the same one.
    EXPECT_EQ(stored_salt(), salt);
    EXPECT_TRUE(file_exists(""));
    EXPECT_TRUE(devices_emptied());
    EXPECT_FALSE(has_permanent_password());
}

TEST_F(PermanentPassword, SwitchRefusesEveryChangeOnlyAtExactlyY) {
    ASSERT_TRUE(set_permanent_password("before"));
    const std::string storage = stored_password();
    trust_one();
    set_builtin({{"disable-change-permanent-password", "Y"}});
    // Both a replacement and a removal are tried. Each has to return false and leave the stored
    // text and the devices untouched.
    for (const char* password : {"after", ""}) {
        SCOPED_TRACE(password);
        EXPECT_FALSE(set_permanent_password(password));
        EXPECT_EQ(stored_password(), storage);
        EXPECT_FALSE(devices_emptied());
    }
    // The comparison is case-sensitive, so "y" leaves changes allowed.
    set_builtin({{"disable-change-permanent-password", "y"}});
    EXPECT_TRUE(set_permanent_password("after"));
    EXPECT_NE(stored_password(), storage);
}

TEST_F(PermanentPassword, PresetValidity) {
    const std::string hash_text = preset_hash("pw", "pepper");
    // One byte short of the 32 a hash has, so it is good Base64 with the right prefix and still
    // not a hash.
    const std::string short_hash = "00" + ps::base64_encode(ps::Bytes(31, 1));
    struct Case {
        std::string password, salt;
        bool valid;
    };
    // The salt decides how the preset is read. Without one, a non-empty text is a plain password
    // and valid; with one, the text must be "00" and the Base64 of a 32-byte hash. That is why
    // "plain" is valid alone and invalid beside "pepper".
    const Case cases[] = {
        {"", "", false},          {"", "pepper", false},          {"plain", "", true},
        {hash_text, "pepper", true}, {short_hash, "pepper", false}, {"00not-base64", "pepper", false},
        {"plain", "pepper", false},  {"0", "pepper", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + " / " + c.salt);
        set_custom_strings({{"password", c.password}, {"salt", c.salt}});
        EXPECT_EQ(preset_password_is_valid(), c.valid);
        EXPECT_EQ(is_permanent_password_preset(), c.valid);
        // Nothing is stored in this test, so whether a permanent password exists follows from the
        // preset alone.
        EXPECT_EQ(has_permanent_password(), c.valid);
    }
    // The getter does not check validity: it hands out the salt even when the password is missing,
    // with an empty string in its place.
    set_custom_strings({{"salt", "pepper"}});
    EXPECT_EQ(get_preset_password_and_salt(), std::make_pair(std::string(), std::string("pepper")));
}

TEST_F(PermanentPassword, PresetPasswordStaysInEffectWhileNothingIsStored) {
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> strings;
        const char* preset_itself;  // what a user types to get the preset
    };
    const Case cases[] = {
        {"plain preset", {{"password", "preset-pw"}}, "preset-pw"},
        {"hashed preset", {{"password", preset_hash("preset-pw", "pepper")}, {"salt", "pepper"}}, "preset-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row ends with a stored password, and the preset takes effect only while there is
        // none, so the storage is cleared before the next row.
        put_storage("", "");
        set_custom_strings(c.strings);
        trust_one();
        forget_file("");
        // Typing the preset succeeds without storing anything, since it is already the password in
        // effect. No file is written and the devices keep their trust.
        EXPECT_TRUE(set_permanent_password(c.preset_itself));
        EXPECT_EQ(stored_password(), "");
        EXPECT_FALSE(file_exists(""));
        EXPECT_FALSE(devices_emptied());
        EXPECT_TRUE(is_permanent_password_preset());

        // A near miss is another password, stored as a hash.
        EXPECT_TRUE(set_permanent_password("preset-pX"));
        // Something is stored now, and that alone takes the preset out of effect.
        EXPECT_TRUE(ps::password_hash_from_storage(stored_password()).has_value());
        EXPECT_FALSE(is_permanent_password_preset());

        // Once a password is stored, the preset is set like any other password.
        EXPECT_TRUE(set_permanent_password(c.preset_itself));
        // The stored password no longer matches the preset, so the same text that was a no-op
        // above now goes through hashing.
        EXPECT_EQ(ps::password_hash_from_storage(stored_password()), ps::password_hash(c.preset_itself, stored_salt()));
    }
}

TEST_F(PermanentPassword, InvalidHashedPresetIsNotHonoured) {
    // The salt makes the preset count as hashed, and "preset-pw" is no hash text. Typing it is
    // therefore not recognised as the preset and stores an ordinary hash.
    set_custom_strings({{"password", "preset-pw"}, {"salt", "pepper"}});
    EXPECT_FALSE(preset_password_is_valid());
    EXPECT_TRUE(set_permanent_password("preset-pw"));
    EXPECT_EQ(ps::password_hash_from_storage(stored_password()), ps::password_hash("preset-pw", stored_salt()));
}

TEST_F(PermanentPassword, ClassificationOfStoredForms) {
    const std::string hash = sealed_01(preset_hash("pw", "salt"));
    // 20 decoded bytes are enough for the text to be taken as sealed; the 10 bytes used in a row
    // below are not, and that text counts as a plain password.
    const std::string looks_sealed = "00" + ps::base64_encode(ps::Bytes(20, 3));
    struct Case {
        const char* name;
        std::string storage;
        bool salt_present;
        bool usable;
        const char* record;  // the one record written, or nullptr
    };
    // A hash is usable only together with a salt. A "01" storage from another machine cannot be
    // opened here, yet it counts as usable and logs nothing; one that opens to something other
    // than a hash is an error. Texts that merely begin like a known form fall back to plain legacy
    // passwords.
    const Case cases[] = {
        {"empty", "", true, false, nullptr},
        {"hash with salt", hash, true, true, nullptr},
        {"hash without salt", hash, false, false, nullptr},
        {"01 storage that is not a hash", sealed_01("not a hash text"), true, false,
         "Permanent password storage looks current but cannot be decoded as a hash"},
        {"01 storage from another machine", foreign_01(), true, true, nullptr},
        {"plain legacy password", "legacy", false, true, nullptr},
        {"one byte", "0", false, true, nullptr},
        {"00 but not Base64", "00not base64", false, true, nullptr},
        {"00 with a short Base64 rest", "00" + ps::base64_encode(ps::Bytes(10, 1)), false, true, nullptr},
        {"sealed legacy password", ps::encrypt_secret_string("legacy", 128), false, true, nullptr},
        {"looks sealed but does not open", looks_sealed, true, false,
         "Permanent password storage looks encrypted but cannot be decrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Debug and above: a text that does not open makes the key fallback load the main
        // document, whose trace record is not this test's business.
        log::ScopedCapture capture(log::Level::Debug);
        EXPECT_EQ(classify_password_storage(c.storage, c.salt_present), c.usable);
        const auto records = capture.sink().records();
        if (c.record == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, log::Level::Error);
            EXPECT_EQ(records[0].target, "qel_common::config::permanent_password");
            EXPECT_EQ(records[0].message, c.record);
        }
    }
}

TEST_F(PermanentPassword, HashWithoutSaltTakesANewSaltWithAWarning) {
    // The hash was made with the salt "lost" but is stored without it, which is the one state in
    // which a hashed password may still be given a salt.
    const std::string hash = sealed_01(preset_hash("pw", "lost"));
    put_storage(hash, "");
    {
        log::ScopedCapture capture;
        // The password does not count while its salt is missing, and asking about it stays silent,
        // so repeated checks do not fill the log.
        EXPECT_FALSE(has_permanent_password());
        EXPECT_TRUE(capture.sink().records().empty());
    }
    Config doc = get_config();
    EXPECT_EQ(ps::validate_password_storage(doc.password, doc.salt).error().text, "Permanent password hash storage requires a non-empty salt");

    log::ScopedCapture capture;
    // Accepted because there is no old salt to lose. As this is the salt the hash was made with,
    // the password becomes usable again; the call warns, since another salt would not match the
    // hash.
    set_salt("lost");
    EXPECT_EQ(stored_salt(), "lost");
    EXPECT_EQ(capture.sink().messages(),
              std::vector<std::string>{"Salt is empty but permanent password is hashed and salt is empty"});
    EXPECT_EQ(capture.sink().records()[0].level, log::Level::Warn);
    EXPECT_TRUE(has_permanent_password());
}

TEST_F(PermanentPassword, SetSaltRefusesToBreakAHashedPassword) {
    const std::string refusal = "Refusing to set salt because permanent password is hashed";
    struct Case {
        const char* name;
        std::string password;
        std::string new_salt;
        bool accepted;
        std::vector<std::string> records;
    };
    const std::string hash = sealed_01(preset_hash("pw", "old-salt"));
    // Refusal covers whatever is, or may be, a hash: replacing the salt would make it impossible
    // to match. Storage that cannot be opened is refused too, while plain and missing passwords do
    // not depend on the salt. Giving the same salt again is a silent no-op, so it counts as not
    // accepted but leaves no record.
    const Case cases[] = {
        {"hash storage, new salt", hash, "new-salt", false, {refusal}},
        {"hash storage, same salt", hash, "old-salt", false, {}},
        {"01 storage from another machine", foreign_01(), "new-salt", false, {refusal}},
        {"looks sealed but does not open", "00" + ps::base64_encode(ps::Bytes(20, 3)), "new-salt", false, {refusal}},
        {"plain password beginning with 00", "00not base64", "new-salt", true, {}},
        {"plain password with a short Base64 rest", "00" + ps::base64_encode(ps::Bytes(10, 1)), "new-salt", true, {}},
        {"no password", "", "new-salt", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_storage(c.password, "old-salt");
        // Removed after put_storage(), which writes the document itself, so a file found later
        // comes from set_salt().
        forget_file("");
        log::ScopedCapture capture(log::Level::Debug);
        set_salt(c.new_salt);
        EXPECT_EQ(stored_salt(), c.accepted ? c.new_salt : "old-salt");
        EXPECT_EQ(file_exists(""), c.accepted);
        std::vector<std::string> messages;
        for (const auto& r : capture.sink().records()) {
            // Capture starts at Debug, so lesser records are dropped here and only warnings and
            // worse are compared.
            if (r.level <= log::Level::Warn) messages.push_back(r.message);
        }
        EXPECT_EQ(messages, c.records);
    }
}

TEST_F(PermanentPassword, GetSaltGeneratesOnceAndEveryCallerGetsTheStoredSalt) {
    ASSERT_EQ(stored_salt(), "");
    constexpr int kCallers = 8;
    // Sized before the threads start, so each one writes to its own element and the vector never
    // reallocates under them.
    std::vector<std::string> seen(kCallers);
    std::vector<std::thread> callers;
    // `i` is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&seen, i] { seen[i] = get_salt(); });
    for (auto& t : callers) t.join();

    const std::string salt = stored_salt();
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_TRUE(all_from(salt, kSaltTable));
    // Generating and storing have to be one step for concurrent callers. If two threads each made
    // a salt, one would return a text that is not the stored one, and a hash made with it could
    // never be checked.
    for (const auto& s : seen) EXPECT_EQ(s, salt);
    EXPECT_EQ(get_salt(), salt);
    detail::reset_config_state();
    EXPECT_EQ(get_salt(), salt) << "the salt reached the file";
}

TEST(RandomStrings, DrawFromTheWholeTable) {
    for (std::string_view table : {kSaltTable, kDigitTable}) {
        std::set<char> seen;
        // 100 strings of 32 give 3200 characters per table, enough that each entry is practically
        // certain to turn up. An index range that missed the first or last entry would show as a
        // smaller set.
        for (int i = 0; i < 100; ++i) {
            const std::string s = random_string_from_alphabet(32, table);
            ASSERT_EQ(s.size(), 32u);
            ASSERT_TRUE(all_from(s, table)) << s;
            seen.insert(s.begin(), s.end());
        }
        EXPECT_EQ(seen.size(), table.size()) << table;
    }
    EXPECT_EQ(kSaltTable.find_first_of("01lo"), std::string_view::npos);
    // A table of one character leaves a single index to draw, the smallest range that works.
    EXPECT_EQ(random_string_from_alphabet(1, "a"), "a");
}

TEST_F(PermanentPassword, TemporaryPasswordLengthAndTable) {
    struct Case {
        const char* length_option;  // nullptr: no such option
        const char* numeric_option;
        std::size_t length;
        std::string_view table;
    };
    // The length is taken only from the exact texts for 6, 8 and 10; "7", "12", an empty text or
    // one with a blank, such as " 8", falls back to 6. Digits alone are used only at exactly "Y".
    const Case cases[] = {
        {"10", nullptr, 10, kSaltTable}, {"8", "Y", 8, kDigitTable}, {"6", nullptr, 6, kSaltTable},
        {"7", nullptr, 6, kSaltTable},   {"", "y", 6, kSaltTable},   {nullptr, "Y", 6, kDigitTable},
        {"12", nullptr, 6, kSaltTable},  {" 8", "N", 6, kSaltTable}, {"10 ", nullptr, 6, kSaltTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.length_option ? c.length_option : "(none)") + " / " +
                     (c.numeric_option ? c.numeric_option : "(none)"));
        // A null entry leaves the option out, while "" stores it with an empty value; both have to
        // give the default.
        OptionMap layer;
        if (c.length_option) layer.emplace(option_temporary_password_length, c.length_option);
        if (c.numeric_option) layer.emplace(option_allow_numeric_one_time_password, c.numeric_option);
        // Has to replace the previous row's options and not add to them: the third row expects the
        // salt table although the second set the numeric option to "Y".
        test::fill_layer(override_settings(), layer);
        for (int i = 0; i < 20; ++i) {
            const std::string password = generate_temporary_password();
            ASSERT_EQ(password.size(), c.length);
            ASSERT_TRUE(all_from(password, c.table)) << password;
        }
    }
}

TEST_F(PermanentPassword, TemporaryPasswordChangesOnlyWhenUpdated) {
    // Set before the first read, which already expects 10 characters. From then on reads repeat
    // the same text until an update draws a new one.
    test::fill_layer(override_settings(), {{std::string(option_temporary_password_length), "10"}});
    const std::string first = get_temporary_password();
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(get_temporary_password(), first);
    update_temporary_password();
    const std::string second = get_temporary_password();
    EXPECT_EQ(second.size(), 10u);
    EXPECT_NE(second, first);
    EXPECT_EQ(get_temporary_password(), second);
    // The temporary password lives in memory only and must not turn up in the configuration file.
    EXPECT_EQ(read_file("").find(second), std::string::npos);
}

TEST_F(PermanentPassword, HideCmNeedsAllThreeExactValues) {
    struct Case {
        const char* approve;
        const char* verification;
        const char* hide;
        bool allowed;
    };
    // The first row is the allowed combination. Each other row changes one value, so a failure
    // points at the condition that was not checked; "y" and "Password" show that case matters.
    const Case cases[] = {
        {"password", "use-permanent-password", "Y", true},
        {"password", "use-permanent-password", "y", false},
        {"click", "use-permanent-password", "Y", false},
        {"password", "use-temporary-password", "Y", false},
        {"password", "use-permanent-password", "", false},
        {"Password", "use-permanent-password", "Y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.approve) + "/" + c.verification + "/" + c.hide);
        test::fill_layer(default_settings(), {{std::string(option_approve_mode), c.approve},
                                              {std::string(option_verification_method), c.verification},
                                              {std::string(option_allow_hide_cm), c.hide}});
        EXPECT_EQ(is_hide_cm_allowed(), c.allowed);
    }
}

TEST_F(PermanentPassword, NoPasswordOrSaltInAnyRecord) {
    log::ScopedCapture capture;
    // The preset is hashed, so typing "preset-8086" takes the path that recognises it without
    // storing it; the next password takes the storing path.
    set_custom_strings({{"password", preset_hash("preset-8086", "pepper-6502")}, {"salt", "pepper-6502"}});
    EXPECT_TRUE(set_permanent_password("preset-8086"));
    EXPECT_TRUE(has_permanent_password());
    EXPECT_TRUE(set_permanent_password("secret-4004"));
    const auto [storage, salt] = get_permanent_password_storage_and_salt();
    set_salt("other-salt-1802");  // refused: the password is hashed
    EXPECT_EQ(get_salt(), salt);
    (void)classify_password_storage(sealed_01("not a hash"), true);
    update_temporary_password();
    const std::string temporary = get_temporary_password();
    // Turned on last, so that "secret-9900" goes through the refusal path and its record is
    // examined too.
    set_builtin({{"disable-change-permanent-password", "Y"}});
    EXPECT_FALSE(set_permanent_password("secret-9900"));

    // Without this the loop below would pass on an empty capture and prove nothing.
    ASSERT_FALSE(capture.sink().records().empty());
    for (const auto& record : capture.sink().records()) {
        // Besides the fixed texts, the generated salt, the sealed storage and the temporary
        // password are searched for, since those are secrets as well.
        for (const std::string& secret :
             {std::string("preset-8086"), std::string("pepper-6502"), std::string("secret-4004"),
              std::string("other-salt-1802"), std::string("secret-9900"), salt, storage, temporary}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
    }
}

// Setting the password holds the main document's lock while it empties the list, which takes
// the second document's and the cache's locks; pushes and reads run meanwhile.
TEST_F(PermanentPassword, ConcurrentSettersAndPushesFinish) {
    // Each thread enters the locks from a different side: the main document, the device list and
    // plain reads. A conflicting lock order would show as a hang in join(), not as a failed
    // expectation.
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) (void)set_permanent_password("pw" + std::to_string(i));
    });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) push_list({device("hw" + std::to_string(i), now_millis())});
    });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) remove_trusted_devices({{'h', 'w'}});
    });
    threads.emplace_back([] {
        // get_salt() may have to write, so this thread can compete with the setter for the main
        // document and does not only read.
        for (int i = 0; i < 40; ++i) {
            (void)has_permanent_password();
            (void)get_salt();
            (void)read_trusted_devices();
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(has_permanent_password());
    // Only the first thread sets passwords, and it does so in order, so "pw19" is the last one
    // however the threads interleave.
    EXPECT_EQ(ps::password_hash_from_storage(stored_password()), ps::password_hash("pw19", stored_salt()));
}

}  // namespace
}  // namespace qel::config
