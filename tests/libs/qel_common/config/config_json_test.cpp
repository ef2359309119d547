// Configuration documents as JSON: the written form, one table of payloads through both reading
// roads (text and captured value), the strict standalone decoders, and a service's own pair
// pushed into a fresh home, stored and reloaded, with no secret in any log record.
#include "config/config_json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "config/permanent_password/permanent_password.hpp"
#include "config/toml_fields.hpp"
#include "config/trusted_devices.hpp"
#include "lib/log.hpp"
#include "support/secrets_home.hpp"
#include "support/temp_home.hpp"

namespace qel::config {
namespace {

namespace j = qel::json;

// What one road gives for a payload: the documents, or an error text without its position.
struct Outcome {
    // True with empty docs is a valid reading of a null payload; only false means that error holds
    // a text.
    bool ok = false;
    std::optional<ConfigPair> docs;
    std::string error;
};

// Success covers the missing pair too: docs(std::nullopt) is the expected outcome for null.
Outcome docs(std::optional<ConfigPair> pair) { return {true, std::move(pair), {}}; }
Outcome fails(std::string error) { return {false, std::nullopt, std::move(error)}; }

// The default pair with `change` applied.
Outcome pair_with(const std::function<void(Config&, Config2&)>& change) {
    // Starts from default records, so a row names only the members that its payload really sets.
    ConfigPair p;
    change(p.first, p.second);
    return docs(p);
}
// Expected wherever each member of the payload is absent, unknown or unfit and so keeps its
// default.
const Outcome kDefaults = pair_with([](Config&, Config2&) {});

std::string strip_position(std::string text) {
    auto at = text.rfind(" at line ");
    if (at != std::string::npos) text.resize(at);
    return text;
}

// Decodes while it parses, so a decoding error can stop it before the rest of the payload has been
// looked at. The final finish makes anything left behind the pair an error too.
Outcome text_road(std::string_view payload) {
    j::Reader r(payload);
    auto pair = read_config_pair_json(r);
    if (!pair) return fails(pair.error().text);
    if (auto end = r.finish(); !end) return fails(end.error().text);
    return docs(std::move(*pair));
}

// Parses the whole payload into a value first and decodes that value afterwards. Syntax faults
// therefore come from the capture, with a position that has to be cut for the comparison, while
// complaints about shape come from the second step and are compared as they are.
Outcome content_road(std::string_view payload) {
    auto captured = j::capture_json(payload);
    if (!captured) return fails(strip_position(captured.error().text));
    auto pair = read_config_pair_from_content(std::move(*captured));
    if (!pair) return fails(pair.error().text);
    return docs(std::move(*pair));
}

void expect_outcome(const Outcome& got, const Outcome& want) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the remaining rows
    // of a table still run. The message shows the error text when a reading was expected to
    // succeed.
    ASSERT_EQ(got.ok, want.ok) << (got.ok ? "read" : got.error);
    if (want.ok) EXPECT_EQ(got.docs, want.docs);
    else EXPECT_EQ(got.error, want.error);
}

std::string written(const std::optional<ConfigPair>& pair) {
    j::Writer w;
    // The pair writer produces one member and no braces, so the enclosing object is built here by
    // hand. The shared flag first carries the comma rule: writing "t" clears it, and the "c"
    // member then gets its comma.
    w.raw('{');
    bool first = true;
    w.plain_key(first, "t");
    w.string("SyncConfig");
    write_config_pair_json(w, first, pair);
    w.raw('}');
    return w.take();
}

// Gives every member of both records a value other than its default, so a member that is dropped
// or swapped on the way shows up as a difference. Several values also need care in JSON: quotes, a
// backslash, a control character and text outside ASCII.
ConfigPair full_pair() {
    ConfigPair p;
    p.first.id = "123456789";
    p.first.enc_id = "00sealed-id";
    p.first.password = "01sealed-hash";
    p.first.salt = "salt\"\\";
    // The secret key comes first and the public key second, and the JSON form keeps that order.
    // The bytes include 0 and 255, the two ends of the range.
    p.first.key_pair = {{1, 2, 255}, {0, 7}};
    p.first.key_confirmed = true;
    p.first.keys_confirmed = {{"k1", true}, {"k2", false}};
    p.second.rendezvous_server = "rs.example:21116";
    // The smallest signed 32-bit number here and the largest in serial below: both ends must
    // survive writing and reading.
    p.second.nat_type = -2147483648;
    p.second.serial = 2147483647;
    p.second.unlock_pin = "4321";
    p.second.trusted_devices = "00sealed-list";
    p.second.socks = Socks5Server{"socks5://127.0.0.1:1080", "user", "pass\n\x01"};
    p.second.options = {{"allow-websocket", "Y"}, {"\xC3\xA9", "\xE2\x82\xAC"}};
    return p;
}

// The check that keeps a record's TOML and JSON field lists equal tells every kind of drift.
struct TwoTexts {
    // The first two members share a type, so mistaking one for the other is visible only by
    // comparing the member pointers themselves.
    std::string a;
    std::string b;
    // Of another type than the other two, for the case in which the member pointers cannot even be
    // compared with each other.
    bool c = false;
};
constexpr auto kTomlFields =
    std::make_tuple(toml_field<TextCodec>("a", &TwoTexts::a), toml_field<TextCodec>("b", &TwoTexts::b));
// Checked while compiling, so drift between two lists stops the build before a test can run. The
// lists agree only when key, member, order and length all match.
static_assert(same_fields(kTomlFields, std::make_tuple(j::field("a", &TwoTexts::a), j::field("b", &TwoTexts::b))));
static_assert(!same_fields(kTomlFields, std::make_tuple(j::field("a", &TwoTexts::a), j::field("B", &TwoTexts::b))),
              "a renamed key");
static_assert(!same_fields(kTomlFields, std::make_tuple(j::field("a", &TwoTexts::a), j::field("b", &TwoTexts::a))),
              "another member of the same type");
// Pointers to a string member and to a bool member have no common type, so the comparison has to
// answer false here instead of failing to compile.
static_assert(!same_fields(kTomlFields, std::make_tuple(j::field("a", &TwoTexts::a), j::field("b", &TwoTexts::c))),
              "a member of another type");
static_assert(!same_fields(kTomlFields, std::make_tuple(j::field("b", &TwoTexts::b), j::field("a", &TwoTexts::a))),
              "another order");
static_assert(!same_fields(kTomlFields, std::make_tuple(j::field("a", &TwoTexts::a))), "a field missing");

TEST(ConfigJson, WrittenFormLeavesOutAnEmptyIdAndCarriesSecretsAsHeld) {
    // A missing pair still writes its key, with null as the value.
    EXPECT_EQ(written(std::nullopt), R"({"t":"SyncConfig","c":null})");

    ConfigPair p = full_pair();
    p.first.id.clear();
    // With a single entry the expected text does not depend on the order in which the map hands
    // out its entries.
    p.second.options = {{"a", "b"}};
    // The password and the pin appear exactly as the records hold them: the writer itself neither
    // seals nor hides anything.
    EXPECT_EQ(written(p),
              R"({"t":"SyncConfig","c":[{"enc_id":"00sealed-id","password":"01sealed-hash","salt":"salt\"\\",)"
              R"("key_pair":[[1,2,255],[0,7]],"key_confirmed":true,"keys_confirmed":{"k1":true,"k2":false}},)"
              R"({"rendezvous_server":"rs.example:21116","nat_type":-2147483648,"serial":2147483647,)"
              R"("unlock_pin":"4321","trusted_devices":"00sealed-list",)"
              R"("socks":{"proxy":"socks5://127.0.0.1:1080","username":"user","password":"pass\n\u0001"},)"
              R"("options":{"a":"b"}}]})");

    // A filled id comes back as the first key. The absent socks differs from the empty id in that
    // its key stays and carries null.
    p.first.id = "abc";
    p.second.socks.reset();
    const std::string text = written(p);
    EXPECT_NE(text.find(R"([{"id":"abc","enc_id")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("socks":null,)"), std::string::npos) << text;
}

TEST(ConfigJson, WriteThenReadGivesEqualDocumentsOnBothRoads) {
    // The run without an id matters because the written form then lacks the key, and the reader
    // has to arrive at an empty id by itself.
    for (bool with_id : {true, false}) {
        ConfigPair p = full_pair();
        if (!with_id) p.first.id.clear();
        j::Writer w;
        bool first = true;
        write_config_pair_json(w, first, p);
        const std::string member = w.take();
        ASSERT_TRUE(member.starts_with(R"("c":)"));
        // Cuts the four characters of "c": from the front. No comma stands before them because
        // first was still true.
        const std::string payload = member.substr(4);
        expect_outcome(text_road(payload), docs(p));
        expect_outcome(content_road(payload), docs(p));
    }
}

TEST(ConfigJson, ReaderStandsAfterThePayloadAndTopLevelErrorsCarryThePosition) {
    // The text goes on behind the pair as it would inside a larger object. The reader has to stop
    // there, so that whoever reads the enclosing object can continue at the comma.
    j::Reader r(R"( [ {}, [] ] ,"t":"SyncConfig")");
    auto pair = read_config_pair_json(r);
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(r.peek(), ',');

    // The position counts from 1 and points at the offending value: on the second line a blank, a
    // brace, the seven characters of "socks" in quotes and the colon fill columns 1 to 10, so the
    // 5 stands in column 11.
    auto failed = j::from_json<std::optional<ConfigPair>>("[{},\n {\"socks\":5}]");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "invalid type: integer `5`, expected struct Socks5Server at line 2 column 11");
}

// Every row runs through both roads; `content` is empty where the captured road gives the same.
TEST(ConfigJson, PayloadsOnBothRoads) {
    struct Case {
        const char* name;
        std::string payload;
        Outcome text;
        std::optional<Outcome> content;
    };
    // Where an array is too long the roads differ in wording. The text road has its two elements
    // and stumbles over what follows, giving "trailing characters", while the captured road has
    // the whole array at hand and can name its length of 3.
    const Socks5Server socks_p{"p", "", ""};
    // A member's kind and range decide between value and default: 2147483648 is one too large for
    // nat_type and gives 0, while -2147483648 in the same row still fits serial. A repeated key is
    // an error even if its first value was unfit, so "id":5 followed by "id":"x" does not fall
    // back to the second. Broken syntax is an error wherever it stands.
    const Case cases[] = {
        // shape of the pair
        {"null gives no pair", "null", docs(std::nullopt), {}},
        {"empty array", "[]", fails("invalid length 0, expected a tuple of size 2"), {}},
        {"one record", "[{}]", fails("invalid length 1, expected a tuple of size 2"), {}},
        {"three elements", "[{},{},{}]", fails("trailing characters"),
         fails("invalid length 3, expected 2 elements in sequence")},
        {"pair as an object", R"({"a":1})", fails("invalid type: map, expected a tuple of size 2"), {}},
        {"pair as a number", "5", fails("invalid type: integer `5`, expected a tuple of size 2"), {}},
        {"records as empty array and object", "[[],{}]", kDefaults, {}},
        {"Config not a record", "[5,{}]", fails("invalid type: integer `5`, expected struct Config"), {}},
        {"Config2 not a record", R"([{},"x"])", fails(R"(invalid type: string "x", expected struct Config2)"), {}},
        {"Config2 null is not a record", "[{},null]", fails("invalid type: unit value, expected struct Config2"), {}},

        // array form of a record
        {"Config array form of three", R"([["i","e","p"],{}])",
         pair_with([](Config& c, Config2&) { c.id = "i"; c.enc_id = "e"; c.password = "p"; }), {}},
        {"Config2 array form of three", R"([{},["r",3,-4]])",
         pair_with([](Config&, Config2& c) { c.rendezvous_server = "r"; c.nat_type = 3; c.serial = -4; }), {}},
        {"Config array form of eight", R"([["","","","",[[],[]],false,{},1],{}])", fails("trailing characters"),
         fails("invalid length 8, expected 7 elements in sequence")},
        {"Config2 array form of eight", R"([{},["r",0,0,"","",null,{},1]])", fails("trailing characters"),
         fails("invalid length 8, expected 7 elements in sequence")},
        {"array form element of the wrong container kind", R"([[{}],{}])", fails("expected `,` or `]`"), kDefaults},

        // lenient scalars
        {"nat_type as text, serial with a fraction", R"([{},{"nat_type":"5","serial":1.5}])", kDefaults, {}},
        {"integers at and beyond 32 bits", R"([{},{"nat_type":2147483648,"serial":-2147483648}])",
         pair_with([](Config&, Config2& c) { c.serial = -2147483648; }), {}},
        {"float 1.0, unsigned 4294967295, -1", R"([{},{"nat_type":1.0,"serial":4294967295,"x":0}])", kDefaults, {}},
        {"negative integer", R"([{},{"nat_type":-1}])", pair_with([](Config&, Config2& c) { c.nat_type = -1; }), {}},
        {"id null, key_confirmed 1", R"([{"id":null,"key_confirmed":1,"enc_id":"e"},{}])",
         pair_with([](Config& c, Config2&) { c.enc_id = "e"; }), {}},

        // containers of the wrong kind: left unread on the text road, defaults on the captured one
        {"id as an object", R"([{"id":{},"enc_id":"e"},{}])", fails("expected `,` or `}`"),
         pair_with([](Config& c, Config2&) { c.enc_id = "e"; })},
        {"options as an array", R"([{},{"options":[],"serial":2}])", fails("expected `,` or `}`"),
         pair_with([](Config&, Config2& c) { c.serial = 2; })},
        {"key_pair as an object", R"([{"key_pair":{"a":1}},{}])", fails("expected `,` or `}`"), kDefaults},
        {"keys_confirmed as an array", R"([{"keys_confirmed":[true]},{}])", fails("expected `,` or `}`"), kDefaults},
        {"nat_type as an array", R"([{},{"nat_type":[1]}])", fails("expected `,` or `}`"), kDefaults},

        // containers of the right kind that fail inside: passed over on both roads
        {"key_pair with a third array", R"([{"key_pair":[[1],[2],[3]],"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"key_pair with a byte above 255", R"([{"key_pair":[[1,256],[2]],"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"key_pair with one array", R"([{"key_pair":[[1]],"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"key_pair holding an object", R"([{"key_pair":[{"a":[1]},[2]],"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"key_pair of other lengths read unchanged", R"([{"key_pair":[[1,2,3],[]]},{}])",
         pair_with([](Config& c, Config2&) { c.key_pair = {{1, 2, 3}, {}}; }), {}},
        {"keys_confirmed with a number", R"([{"keys_confirmed":{"a":true,"b":1},"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"keys_confirmed with an array value", R"([{"keys_confirmed":{"a":[true]},"salt":"s"},{}])",
         pair_with([](Config& c, Config2&) { c.salt = "s"; }), {}},
        {"options with a number", R"([{},{"options":{"a":"1","b":2},"serial":3}])",
         pair_with([](Config&, Config2& c) { c.serial = 3; }), {}},
        {"a syntax fault inside is never passed over", R"([{"keys_confirmed":{"a":tru}},{}])",
         fails("expected ident"), {}},
        {"a trailing comma inside key_pair", R"([{"key_pair":[[1],[2],]},{}])", fails("trailing comma"), {}},

        // maps
        {"repeated map keys keep the later value", R"([{"keys_confirmed":{"k":true,"k":false}},{"options":{"a":"1","a":"2"}}])",
         pair_with([](Config& c, Config2& c2) { c.keys_confirmed = {{"k", false}}; c2.options = {{"a", "2"}}; }), {}},

        // duplicates and other members
        {"options twice", R"([{},{"options":{},"options":{}}])", fails("duplicate field `options`"), {}},
        {"id twice, the first unfit", R"([{"id":5,"id":"x"},{}])", fails("duplicate field `id`"), {}},
        {"members with other names skipped", R"([{"zz":[1,{"a":[]}],"enc_id":"e","Id":{}},{"x":{"y":[null]}}])",
         pair_with([](Config& c, Config2&) { c.enc_id = "e"; }), {}},

        // socks: strict shape, lenient members
        {"socks as a number", R"([{},{"socks":5}])", fails("invalid type: integer `5`, expected struct Socks5Server"), {}},
        {"socks as text", R"([{},{"socks":"p"}])", fails(R"(invalid type: string "p", expected struct Socks5Server)"), {}},
        {"socks null", R"([{},{"socks":null,"serial":1}])", pair_with([](Config&, Config2& c) { c.serial = 1; }), {}},
        {"socks with username only", R"([{},{"socks":{"username":"u"}}])",
         pair_with([](Config&, Config2& c) { c.socks = Socks5Server{"", "u", ""}; }), {}},
        {"socks proxy a number, other member skipped", R"([{},{"socks":{"proxy":5,"password":"p","x":[1]}}])",
         pair_with([](Config&, Config2& c) { c.socks = Socks5Server{"", "", "p"}; }), {}},
        {"socks proxy twice", R"([{},{"socks":{"proxy":"a","proxy":"b"}}])", fails("duplicate field `proxy`"), {}},
        {"socks array of one", R"([{},{"socks":["p"]}])",
         pair_with([=](Config&, Config2& c) { c.socks = socks_p; }), {}},
        {"socks array of four", R"([{},{"socks":["p","u","w","x"]}])", fails("trailing characters"),
         fails("invalid length 4, expected 3 elements in sequence")},
        {"socks proxy as an array", R"([{},{"socks":{"proxy":["p"]}}])", fails("expected `,` or `}`"),
         pair_with([](Config&, Config2& c) { c.socks = Socks5Server{}; })},
        {"socks array with trailing comma", R"([{},{"socks":["p",]}])", fails("trailing comma"), {}},
        {"socks not quite null", R"([{},{"socks":nul}])", fails("expected ident"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Lives only in this block, so a failure on the second road is not labelled with the
            // name of the first.
            SCOPED_TRACE("text road");
            expect_outcome(text_road(c.payload), c.text);
        }
        {
            SCOPED_TRACE("captured road");
            // A row without an outcome of its own for this road demands the same result as on the
            // text road, error wording included.
            expect_outcome(content_road(c.payload), c.content ? *c.content : c.text);
        }
    }
}

TEST(ConfigJson, StandaloneDecodersAreStrict) {
    struct Case {
        const char* name;
        std::string json;
        // The decoders return different types, so each is wrapped to answer with a string, which
        // lets one table hold them all.
        std::function<std::string(j::CapturedValue)> decode;  // "ok" or the error text
        std::string expected;
    };
    auto key_pair = [](j::CapturedValue v) {
        auto r = read_key_pair_from_content(std::move(v));
        // Three answers are kept apart: read as expected, read but with other content, and
        // refused. Checking both halves separately also catches a swap of secret and public key.
        return r ? (r->secret_key == Bytes{1} && r->public_key == Bytes{2, 3} ? "ok" : "wrong") : r.error().text;
    };
    auto options = [](j::CapturedValue v) {
        auto r = read_options_from_content(std::move(v));
        // The later of two equal keys has to win, so only the value "2" counts as ok.
        return r ? (*r == OptionMap{{"a", "2"}} ? "ok" : "wrong") : r.error().text;
    };
    auto keys = [](j::CapturedValue v) {
        auto r = read_keys_confirmed_from_content(std::move(v));
        return r ? (*r == std::map<std::string, bool>{{"a", true}} ? "ok" : "wrong") : r.error().text;
    };
    auto socks = [](j::CapturedValue v) {
        auto r = read_socks5_server_from_content(std::move(v));
        // The username is expected empty although the rows give it as an array or as null: the
        // shape of socks is strict, its members are not.
        return r ? (*r == Socks5Server{"p", "", "w"} ? "ok" : "wrong") : r.error().text;
    };
    // The same faults that cost a member only its value inside a whole record are errors here. An
    // options map with the number 2 is read as empty within a Config2, but called alone the
    // decoder refuses it. A byte of the wrong kind is an "invalid type", whereas 256 has the right
    // kind and is an "invalid value".
    const Case cases[] = {
        {"key pair", "[[1],[2,3]]", key_pair, "ok"},
        {"key pair not an array", "{}", key_pair, "invalid type: map, expected a tuple of size 2"},
        {"key pair null", "null", key_pair, "invalid type: unit value, expected a tuple of size 2"},
        {"key pair empty", "[]", key_pair, "invalid length 0, expected a tuple of size 2"},
        {"key pair of one", "[[1]]", key_pair, "invalid length 1, expected a tuple of size 2"},
        {"key pair of three", "[[1],[2,3],[]]", key_pair, "invalid length 3, expected 2 elements in sequence"},
        {"key pair element not a list", "[5,[]]", key_pair, "invalid type: integer `5`, expected a sequence"},
        {"key pair byte of another kind", R"([["a"],[]])", key_pair, R"(invalid type: string "a", expected u8)"},
        {"key pair byte above 255", "[[256],[]]", key_pair, "invalid value: integer `256`, expected u8"},
        {"options, later key wins", R"({"a":"1","a":"2"})", options, "ok"},
        {"options with a number", R"({"a":"1","b":2})", options, "invalid type: integer `2`, expected a string"},
        {"options as an array", "[]", options, "invalid type: sequence, expected a map"},
        {"keys confirmed", R"({"a":true})", keys, "ok"},
        {"keys confirmed with text", R"({"a":"x"})", keys, R"(invalid type: string "x", expected a boolean)"},
        {"socks map, other values empty", R"({"proxy":"p","username":[1],"password":"w","x":{}})", socks, "ok"},
        {"socks sequence", R"(["p",null,"w"])", socks, "ok"},
        {"socks sequence of four", R"(["p","","w",""])", socks, "invalid length 4, expected 3 elements in sequence"},
        {"socks as a number", "1", socks, "invalid type: integer `1`, expected struct Socks5Server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto captured = j::capture_json(c.json);
        ASSERT_TRUE(captured);
        // The captured value is moved in because the decoders take it over; it is not used again
        // after this.
        EXPECT_EQ(c.decode(std::move(*captured)), c.expected);
    }
}

TEST(ConfigJson, MemberNamesMapToPositions) {
    // The place in the list is the expected result, so the order matters: "salt" must give 3 here,
    // as "unlock_pin" does in the second list. A change in the order of the matched positions has
    // to be made here too.
    const std::string_view config_names[] = {"id", "enc_id", "password", "salt", "key_pair", "key_confirmed",
                                             "keys_confirmed"};
    const std::string_view config2_names[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                              "trusted_devices", "socks", "options"};
    // Views the same characters as unsigned bytes without copying, so the result is valid only as
    // long as the text behind it.
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(match_config_field_str(config_names[i]), i);
        EXPECT_EQ(match_config_field_bytes(bytes(config_names[i])), i);
        EXPECT_EQ(match_config2_field_str(config2_names[i]), i);
        EXPECT_EQ(match_config2_field_bytes(bytes(config2_names[i])), i);
        // The two records share no member name, so each Config2 name must be unknown to the Config
        // matcher.
        EXPECT_EQ(match_config_field_str(config2_names[i]), kOtherConfigField);
    }
    // The match is exact: an empty name, other case and a trailing blank are all unknown, and so
    // is a name that belongs to the other record.
    for (std::string_view other : {"", "ID", "id ", "socks"}) {
        EXPECT_EQ(match_config_field_str(other), kOtherConfigField) << other;
        EXPECT_EQ(match_config_field_bytes(bytes(other)), kOtherConfigField) << other;
    }
}

// A pair as a service holds it, pushed into another home with a fresh process state.
class ConfigJsonPush : public test::SecretsHome {};

TEST_F(ConfigJsonPush, ServicePairReadAppliedStoredAndReloadedGivesTheSameDocuments) {
    // Opened before the first call, so the search at the end covers the records of both the
    // sending and the receiving side.
    log::ScopedCapture capture;

    const std::string id = get_id();
    ASSERT_FALSE(id.empty());
    const KeyPair keys = get_key_pair();
    // The key pair may still be on its way to the file. Without this wait the state could be reset
    // first, and the comparison with keys below would depend on timing.
    detail::wait_for_key_pair_stores();
    const std::string permanent = "Perm#Secret-91";
    ASSERT_TRUE(set_permanent_password(permanent));
    set_unlock_pin("pin-4321");
    store_trusted_devices({device("hw-1", now_millis())});
    set_socks(Socks5Server{"socks5://127.0.0.1:1080", "proxy-user", "proxy-pass-77"});
    {
        // Changes a copy of the held document and puts it back whole. Starting from an empty
        // Config2 instead would wipe the pin, the device list and the proxy set just before.
        Config2 doc = get_config2();
        doc.rendezvous_server = "rs.example:21116";
        doc.nat_type = 1;
        doc.serial = 7;
        doc.options = {{"allow-websocket", "Y"}};
        set_config2(std::move(doc));
    }
    // As a running service holds them: loaded from its files.
    detail::reset_config_state();
    reload();
    // Both documents are kept as the reference that the received and the reloaded ones are
    // compared with.
    const ConfigPair sent{get_config(), get_config2()};
    ASSERT_EQ(sent.first.key_pair, keys);
    ASSERT_FALSE(sent.first.enc_id.empty());
    ASSERT_FALSE(sent.second.trusted_devices.empty());

    j::Writer w;
    bool first = true;
    write_config_pair_json(w, first, sent);
    // Drops the leading "c": again, leaving the bare pair that the reader expects.
    const std::string payload = w.take().substr(4);
    // Plain in memory, so plain on the way.
    for (std::string_view plain : {std::string_view(id), std::string_view("pin-4321"), std::string_view("proxy-pass-77")})
        EXPECT_NE(payload.find(plain), std::string::npos) << plain;
    // Unlike the pin and the proxy password, the permanent password is not held in plain form, so
    // it must not show up here either.
    EXPECT_EQ(payload.find(permanent), std::string::npos);

    // The receiving side: another home, nothing loaded yet.
    test::TempDir other_home;
    // HOME has to change before the reset and the reload, so that the next access finds the new
    // place and not the files of the sender.
    setenv("HOME", other_home.path().c_str(), 1);
    detail::reset_config_state();
    reload();

    j::Reader r(payload);
    auto received = read_config_pair_json(r);
    ASSERT_TRUE(received) << received.error().text;
    // Two layers are checked: the reading succeeded, and it gave a pair. A null payload would pass
    // the first check and fail this one.
    ASSERT_TRUE(received->has_value());
    ASSERT_EQ(**received, sent);
    // True means that the held document changed, which it must, since this home knew nothing of
    // the sender's values.
    EXPECT_TRUE(set_config((*received)->first));
    EXPECT_TRUE(set_config2((*received)->second));

    // The pin and the proxy password arrived in plain form, so this checks that the receiver seals
    // them before they reach its file.
    const std::string stored2 = read_file(kConfig2Suffix);
    EXPECT_EQ(stored2.find("pin-4321"), std::string::npos);
    EXPECT_EQ(stored2.find("proxy-pass-77"), std::string::npos);

    // Forgets the documents in memory, so the comparisons that follow prove what the files hold
    // and that their secrets open again.
    detail::reset_config_state();
    reload();
    EXPECT_EQ(get_config(), sent.first) << debug_text(get_config()) << "\n" << debug_text(sent.first);
    EXPECT_EQ(get_config2(), sent.second);
    EXPECT_EQ(get_unlock_pin(), "pin-4321");
    // The device list travelled as the sealed text it is held as; one entry shows that it still
    // opens in the receiving home.
    EXPECT_EQ(read_trusted_devices().size(), 1u);

    // The secret key consists of bytes, so a leak would appear as a JSON array of numbers. It is
    // written in that form to have a text to search for.
    j::Writer secret_key_json;
    j::write_value(secret_key_json, keys.secret_key);
    for (const auto& record : capture.sink().records()) {
        // The whole payload is searched for as well, since a log record that quoted it would give
        // away every secret inside at once.
        for (std::string_view secret : {std::string_view(payload), std::string_view("pin-4321"),
                                        std::string_view("proxy-pass-77"), std::string_view(permanent),
                                        secret_key_json.str()}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
    }
}

}  // namespace
}  // namespace qel::config
