// The custom client configuration: every check's error leaves all state untouched; a valid
// signed file renames the application and routes each setting to its layer.
#include "common/custom_client.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "config/builtin_settings.hpp"
#include "config/custom_client_strings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "lib/log.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tarnwick::common;
using Map = std::map<std::string, std::string, std::less<>>;

namespace {

// Each instance holds a fresh signing pair, so no key material is stored in the test. sodium_init
// returns 1 when the library is already set up and a negative number only on failure, so building
// several pairs in one process passes the check.
struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(pk, sk);
    }
    // sodium_memzero is used because an ordinary memset of an object about to die may be dropped
    // by the optimiser.
    ~KeyPair() { sodium_memzero(sk, sizeof sk); }
};

std::string base64(std::string_view bytes) {
    // The length from sodium counts the terminating NUL, which sodium_bin2base64 writes, so the
    // buffer needs that extra byte. A 32-byte public key gives 45 here, and the resize below
    // leaves the 44 characters of text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string public_key_text(const KeyPair& kp) {
    return base64(std::string_view(reinterpret_cast<const char*>(kp.pk), sizeof kp.pk));
}

// The combined form: 64-byte signature, then the message.
std::string sign(const KeyPair& kp, std::string_view message) {
    // crypto_sign writes the signature and the message into one buffer and does not allocate, so
    // the full size is reserved first. The resize then takes the length the library reports.
    std::string sm(message.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(sm.data()), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), kp.sk);
    sm.resize(len);
    return sm;
}

namespace config = qel::config;

// These accessors return references to the live process-wide maps, not copies: clearing one in
// reset() changes the state the loader writes to.
Map& default_display() { return config::default_display_settings().map; }
Map& default_local() { return config::default_local_settings().map; }
Map& default_main() { return config::default_settings().map; }
Map& override_display() { return config::override_display_settings().map; }
Map& override_local() { return config::override_local_settings().map; }
Map& override_main() { return config::override_settings().map; }
Map& builtin() { return config::builtin_settings().map; }

// reset() and snapshot() both walk this list, so a layer left out of it would be neither cleared
// between tests nor compared after a failed load. snapshot() stores the layers by position, so the
// order must not vary between calls.
std::vector<Map*> all_layers() {
    return {&default_display(), &default_local(), &default_main(), &override_display(),
            &override_local(),  &override_main(), &builtin()};
}

// Every layer, the strings and the application name, as one comparable value.
struct Snapshot {
    std::vector<Map> layers;
    Map strings;
    std::string app_name;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
    Snapshot s;
    // The maps are copied by value, so a snapshot taken before a load is not affected by what the
    // load writes.
    for (Map* l : all_layers()) s.layers.push_back(*l);
    s.strings = qel::config::custom_client_strings().map;
    s.app_name = config::app_name();
    return s;
}

// Each test starts from empty layers and the default name, and leaves them so.
class CustomClient : public ::testing::Test {
public:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Static and free of fixture state, so the tests that loop over a table can also call it
    // between cases, not only at set-up and tear-down.
    static void reset() {
        for (Map* l : all_layers()) l->clear();
        qel::config::custom_client_strings().map.clear();
        config::set_app_name("Tarnwick");
    }

    // Lays out <tmp>/bin/service and <tmp>/Resources/custom.txt holding `content`.
    std::string exe_with_custom(const std::string& content) {
        // Only the path of the executable is returned; no file named service is created. The
        // loader has to find Resources as a sibling of the directory that holds the executable.
        fs::create_directories(dir_.path() / "bin");
        fs::create_directories(dir_.path() / "Resources");
        // Binary mode keeps bytes such as "\r\n" and 0xFF exactly as given. The stream is a
        // temporary, so it is flushed and closed at the end of this statement, before the path is
        // handed out.
        std::ofstream(dir_.path() / "Resources" / "custom.txt", std::ios::binary) << content;
        return (dir_.path() / "bin" / "service").string();
    }

    KeyPair keys_;
    qel::test::TempDir dir_;
};

}  // namespace

TEST_F(CustomClient, EachFailedCheckIssuesItsRecordAndChangesNothing) {
    KeyPair other;
    // This text passes every check, so each case below fails only for the one thing it breaks. Its
    // payload would change both the name and the strings, which makes a partial application
    // visible in the snapshot.
    const std::string good = base64(sign(keys_, R"({"app-name":"Renamed","password":"p"})"));
    const std::string key = public_key_text(keys_);
    struct Case {
        std::string name;
        // A callback rather than a path, because the file must be written inside the loop, after
        // the previous case's files have been removed.
        std::function<std::string(CustomClient&)> exe;  // lays out the file, returns the exe path
        std::string key;
        std::string record;
    };
    // The inner lambda copies the content, since the parameter is gone by the time the loop calls
    // it.
    const auto file = [](std::string content) {
        return [content](CustomClient& t) { return t.exe_with_custom(content); };
    };
    // The cases follow the order of the checks: read, decode, key, signature, JSON. In "QR==", R
    // is 17, binary 010001; only its top two bits belong to the single decoded byte, and the low
    // four, 0001, must be zero. Text that is blank after trimming decodes to zero bytes, so it
    // passes the decoder and fails as too short for a 64-byte signature.
    const Case cases[] = {
        {"custom.txt is a directory",
         [](CustomClient& t) {
             // The path exists but cannot be read as a file, which must be reported, unlike a path
             // that does not exist at all.
             fs::create_directories(t.dir_.path() / "bin");
             fs::create_directories(t.dir_.path() / "Resources" / "custom.txt");
             return (t.dir_.path() / "bin" / "service").string();
         },
         key, "Failed to read custom client config"},
        {"not UTF-8", file("\xff" + good), key, "Failed to read custom client config"},
        {"broken over lines", file(good.substr(0, 20) + "\n" + good.substr(20)), key,
         "Failed to decode custom client config"},
        {"missing padding", file("QQ"), key, "Failed to decode custom client config"},
        {"leftover bits set", file("QR=="), key, "Failed to decode custom client config"},
        {"bad character", file("*" + good), key, "Failed to decode custom client config"},
        {"key not Base64", file(good), "not a key!", "Failed to parse public key of custom client"},
        {"key of 31 bytes", file(good), base64(std::string(31, 'k')), "Failed to parse public key of custom client"},
        {"signed by another key", file(good), public_key_text(other), "Failed to dec custom client config"},
        {"shorter than a signature", file(base64("short")), key, "Failed to dec custom client config"},
        {"empty after trimming", file("  \n"), key, "Failed to dec custom client config"},
        {"top level is an array", file(base64(sign(keys_, R"([{"app-name":"X"}])"))), key,
         "Failed to parse custom client config"},
        {"trailing text", file(base64(sign(keys_, R"({"app-name":"X"} x)"))), key,
         "Failed to parse custom client config"},
        {"not JSON", file(base64(sign(keys_, R"({"app-name":)"))), key, "Failed to parse custom client config"},
    };
    for (const auto& c : cases) {
        reset();
        // The first case leaves a directory named custom.txt, and a later case could not open a
        // file of that name until it is removed.
        fs::remove_all(dir_.path() / "Resources");
        const Snapshot before = snapshot();
        // Built anew for each case, so the count below covers this load alone.
        qel::log::ScopedCapture capture;
        load_custom_client_config(c.exe(*this), c.key);
        const auto records = capture.sink().records();
        // ASSERT, because the next lines index records[0].
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].message, c.record) << c.name;
        EXPECT_EQ(records[0].level, qel::log::Level::Error) << c.name;
        EXPECT_EQ(records[0].target, "libtarnwick::common") << c.name;
        EXPECT_TRUE(snapshot() == before) << c.name;
    }
}

TEST_F(CustomClient, NoFileOrNoExecutableDirectoryDoesNothingSilently) {
    // Only bin is created, so the first call finds no Resources/custom.txt. The second path has no
    // directory part, and the third has no path at all.
    fs::create_directories(dir_.path() / "bin");
    const Snapshot before = snapshot();
    qel::log::ScopedCapture capture;
    load_custom_client_config((dir_.path() / "bin" / "service").string(), public_key_text(keys_));
    load_custom_client_config(std::string("service"), public_key_text(keys_));
    load_custom_client_config(std::nullopt, public_key_text(keys_));
    EXPECT_TRUE(capture.sink().records().empty());
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(CustomClient, ValidFileRenamesAndFillsEveryLayer) {
    // The values that are not text (enable-hwcodec, number and nested) appear in none of the maps
    // expected below: they are dropped without a record. hide-tray is given in both sections with
    // different values, to show which pass wins.
    const std::string message = R"({
        "app-name": "Acme Remote",
        "default-settings": {
            "view-only": "Y", "theme": "dark", "enable-hwcodec": 1, "access-mode": "full",
            "hide-tray": "N", "disable-unlock-pin": "Y"
        },
        "override-settings": {
            "touch-mode": "Y", "lang": "de", "api-server": "https://api.example", "hide-tray": "Y"
        },
        "password": "preset", "salt": "pepper", "number": 5, "nested": {"a": "b"}
    })";
    // White space (including Unicode white space) around the Base64 text is ignored.
    const std::string exe =
        exe_with_custom("\xe3\x80\x80 \n" + base64(sign(keys_, message)) + "\r\n\t\xc2\xa0");
    qel::log::ScopedCapture capture;
    load_custom_client_config(exe, public_key_text(keys_));
    EXPECT_TRUE(capture.sink().records().empty());

    EXPECT_EQ(config::app_name(), "Acme Remote");
    // The file spells the key view-only, but the layer holds view_only: the stored spelling can
    // differ from the written one.
    EXPECT_EQ(default_display(), (Map{{"view_only", "Y"}}));
    EXPECT_EQ(default_local(), (Map{{"theme", "dark"}}));
    EXPECT_EQ(default_main(), (Map{{"access-mode", "full"}}));
    EXPECT_EQ(override_display(), (Map{{"touch-mode", "Y"}}));  // display list first
    EXPECT_EQ(override_local(), (Map{{"lang", "de"}}));
    EXPECT_EQ(override_main(), (Map{{"api-server", "https://api.example"}}));
    // The override pass comes second: its value of a builtin key wins.
    EXPECT_EQ(builtin(), (Map{{"disable-unlock-pin", "Y"}, {"hide-tray", "Y"}}));
    EXPECT_EQ(qel::config::custom_client_strings().map, (Map{{"password", "preset"}, {"salt", "pepper"}}));
    EXPECT_EQ(qel::config::custom_client_string("password"), "preset");
}

TEST_F(CustomClient, KeyInNoListGoesToAllFourLayersUnderBothSpellings) {
    const std::string message = R"({"default-settings": {
        "view_only": "Y",
        "my-key": "dash", "my_key": "underscore",
        "plain": "p", "dup": "first", "dup": "second"
    }})";
    // Goes in below the file handling: the signed Base64 text is passed directly, so no executable
    // path or directory is needed.
    apply_custom_client_config(base64(sign(keys_, message)), public_key_text(keys_));
    // "view_only" as written is in no table (the tables hold '-' forms); "my_key" sorts after
    // "my-key", so its value ends under both spellings; a key given twice takes the later value.
    const Map expected{{"view_only", "Y"}, {"view-only", "Y"}, {"my_key", "underscore"}, {"my-key", "underscore"},
                       {"plain", "p"},     {"dup", "second"}};
    // Each unlisted key is written under its '-' and its '_' form. '-' is 0x2D and '_' is 0x5F, so
    // my-key first stores "dash" under both, then my_key overwrites both with "underscore".
    // "plain" has neither character, so its two forms are one entry.
    for (Map* l : {&default_display(), &default_local(), &default_main(), &builtin()}) EXPECT_EQ(*l, expected);
    // The message has no override-settings, so the fallback for unlisted keys must stay within the
    // default pass.
    for (Map* l : {&override_display(), &override_local(), &override_main()}) EXPECT_TRUE(l->empty());
}

TEST_F(CustomClient, AppNameOfAnotherTypeOrUnsafeShapeKeepsTheNameButAppliesTheRest) {
    // json_name is pasted in as raw JSON, quotes included, so 42 arrives as a number. A name of
    // the wrong type is skipped silently, while a text that is refused leaves one record.
    struct Case { std::string json_name; std::string name_after; bool record; };
    const Case cases[] = {
        {"42", "Tarnwick", false},
        {R"("../escape")", "Tarnwick", true},
        {R"("a/b")", "Tarnwick", true},
        {R"(".")", "Tarnwick", true},
        {R"("..")", "Tarnwick", true},
        {R"("nul\u0000byte")", "Tarnwick", true},
        {R"("")", "", false},  // the empty name is a valid name
        {R"("..dots.")", "..dots.", false},
    };
    for (const auto& c : cases) {
        // Brings the name back to Tarnwick, so that a refused name can be told from one left by
        // the case before.
        reset();
        const std::string message =
            R"({"app-name":)" + c.json_name + R"(,"override-settings":{"theme":"t"},"note":"n"})";
        qel::log::ScopedCapture capture;
        apply_custom_client_config(base64(sign(keys_, message)), public_key_text(keys_));
        EXPECT_EQ(config::app_name(), c.name_after) << c.json_name;
        EXPECT_EQ(capture.sink().records().size(), c.record ? 1u : 0u) << c.json_name;
        EXPECT_EQ(override_local(), (Map{{"theme", "t"}})) << c.json_name;
        EXPECT_EQ(qel::config::custom_client_strings().map, (Map{{"note", "n"}})) << c.json_name;
    }
}

TEST_F(CustomClient, LaterTopLevelOccurrenceWinsEvenWhenItIsNotText) {
    // For x the last value is the number 7, so the earlier "kept" must not survive; for y the last
    // value is text and replaces the number.
    apply_custom_client_config(
        base64(sign(keys_, R"({"app-name":"First","app-name":"Second","x":"kept","x":7,"y":1,"y":"text"})")),
        public_key_text(keys_));
    EXPECT_EQ(config::app_name(), "Second");
    EXPECT_EQ(qel::config::custom_client_strings().map, (Map{{"y", "text"}}));
}

TEST(CustomClientKeys, ListsAndTables) {
    // These counts pin the lists: adding or removing a key has to be matched here.
    EXPECT_EQ(display_keys.size(), 29u);
    EXPECT_EQ(local_keys.size(), 39u);
    EXPECT_EQ(setting_keys.size(), 57u);
    EXPECT_EQ(builtin_keys.size(), 34u);
    EXPECT_EQ(local_keys[37], http_via_service_key);
    const KeyTables t = build_key_tables();
    // The table is looked up by the '-' form and yields the spelling to store. A key without '-',
    // such as hideAbTagsPanel, maps to itself.
    EXPECT_EQ(t.display.at("use-all-my-displays-for-the-remote-session"), "use_all_my_displays_for_the_remote_session");
    EXPECT_EQ(t.display.count("view_only"), 0u);
    EXPECT_EQ(t.local.at("hideAbTagsPanel"), "hideAbTagsPanel");
    // 44 is the Base64 length of a 32-byte key: 32 bytes need 11 groups of three, and each group
    // gives 4 characters.
    EXPECT_EQ(builtin_custom_client_public_key().size(), 44u);
}

TEST(CustomClientJson, ReaderAcceptsObjectsOnly) {
    struct Case { std::string_view text; bool ok; };
    // The refusals cover valid JSON that is not an object, a number with a leading zero, half of a
    // surrogate pair, a trailing comma, a raw control character inside a string and a second value
    // after the first.
    const Case cases[] = {
        {R"( {"a":"\u00e9\ud83d\ude00","b":[1,-0.5e+3,true,false,null,{}]} )", true},
        {"{}", true},
        {"[]", false},
        {R"("text")", false},
        {R"({"a":01})", false},
        {R"({"a":"\ud800"})", false},
        {R"({"a":1,})", false},
        {"{\"a\":\"raw\ncontrol\"}", false},
        {R"({"a":1}{})", false},
        {"", false},
        {"{\"a\":\"\xff\"}", false},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json_object(c.text).has_value(), c.ok) << c.text;
    const auto v = parse_json_object(R"({"a":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members().at(0).value.as_text(), "\xc3\xa9\xf0\x9f\x98\x80");
    // The brackets balance and the syntax is valid, so depth is the only ground for refusal. The
    // exact limit is not pinned, only that 200 levels exceed it.
    std::string deep(200, '[');
    EXPECT_FALSE(parse_json_object("{\"a\":" + deep + std::string(200, ']') + "}").has_value());
}
