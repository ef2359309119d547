// The IPC message Data: every variant round trip in all three forms, the writer's exact texts,
// and the reading cases of both roads with their differences.
#include "ipc/message/data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace tarnwick::ipc {
namespace {

namespace j = qel::json;
using ::qel::test::IsError;
using ::qel::test::IsOkAnd;

// The message read back and written again, or the error text without its position.
std::string read_back(std::string_view text) {
    // A text that can be read comes back in the writer's form, so the tables show both that the
    // input was accepted and what it was taken to mean. For example, ["Close",null] returns
    // {"t":"Close"}.
    auto m = read_data_json(text);
    if (m) return write_data_json(*m);
    std::string e = m.error().text;
    // Searching from the end finds the position suffix itself, even if the message quotes input
    // that contains the same words. Without the cut, each row would depend on its exact column;
    // ErrorPositions tests those apart.
    auto at = e.rfind(" at line ");
    return at == std::string::npos ? e : e.substr(0, at);
}

// Keeps the position in the error text. A message that is read against expectation returns "ok: "
// and its written form, so it can't be mistaken for an error and the failure shows what was
// accepted.
std::string read_error(std::string_view text) {
    auto m = read_data_json(text);
    return m ? std::string("ok: ") + write_data_json(*m) : m.error().text;
}

FS fs_read_dir() { return FS{fs::ReadDir{"/tmp/a b", true}}; }

// Sets eight of the fourteen flags and leaves the other six false, so that flags swapped by the
// reader or writer can show up in a round trip. All true or all false would hide that.
Login full_login() {
    Login l;
    l.id = -7;
    l.is_file_transfer = true;
    l.is_terminal = true;
    l.peer_id = "123 456";
    // Contains a quote and a backslash, which must be escaped in the text; the avatar below adds a
    // character outside ASCII.
    l.name = "n\"a\\me";
    l.avatar = "data:é";
    l.authorized = true;
    l.port_forward = "host:22";
    l.clipboard = true;
    l.file_transfer_enabled = true;
    l.recording = true;
    l.privacy_mode = true;
    l.from_switch = true;
    return l;
}

// A pair with both documents partly filled: password and trusted_devices are left at their
// defaults, so set and unset fields travel together.
ConfigPair sample_pair() {
    ConfigPair p;
    p.first.id = "123456789";
    p.first.enc_id = "00sealed";
    p.first.salt = "salt";
    // The two keys differ in length and in fill byte, 64 times 0x5A against 32 times 0xA5, so a
    // mix-up of secret and public key can't compare equal.
    p.first.key_pair.secret_key = Bytes(64, 0x5A);
    p.first.key_pair.public_key = Bytes(32, 0xA5);
    p.first.key_confirmed = true;
    // One true and one false entry, so the map has to carry its values and not just its names.
    p.first.keys_confirmed = {{"a", true}, {"b", false}};
    p.second.rendezvous_server = "rs.example:21116";
    p.second.nat_type = 1;
    p.second.serial = 3;
    p.second.unlock_pin = "1234";
    p.second.socks = Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
    p.second.options = {{"allow-websocket", "Y"}};
    return p;
}

// One value of every variant, in index order; payloads chosen to hit the form's corners.
std::vector<Data> samples() {
    using std::nullopt;
    // This result holds bytes and the next one an error text, so both outcomes of FileResult are
    // covered by two different variants.
    ReadJobInitResult rj{1, 2, true, 3, FileResult{FileResultOk{Bytes{0, 255}}}};
    AllFilesResult af{-1, 9, "/p", FileResult{FileResultErr{"denied"}}};
    Cursor cursor{1.5f, -0.1f, 0xFFFFFFFFu, -1, "c"};
    // The position in this list must equal the variant's index, which VariantOrderAndNames checks.
    // A new variant needs an entry at its own place. FileBlockFromCM is given empty data on
    // purpose of the round trip: the writer leaves that field out, so a filled block would lose
    // its bytes. Numbers sit at the ends of their ranges where that is possible, and optional
    // values are partly empty.
    return {
        data::Login{full_login()},
        data::ChatMessage{"line\nbreak \x01 /"},
        data::SwitchPermission{"clipboard", true},
        data::SystemInfo{nullopt},
        data::ClickTime{std::numeric_limits<std::int64_t>::min()},
        data::MouseMoveTime{std::numeric_limits<std::int64_t>::max()},
        data::Authorize{},
        data::Close{},
        data::UserSid{std::numeric_limits<std::uint32_t>::max()},
        data::OnlineStatus{std::pair<std::int64_t, bool>{-1, false}},
        data::Config{{"a", nullopt}},
        data::Options{TextMap{{"k", "v"}, {"e", ""}}},
        data::NatType{2147483647},
        data::ConfirmedKey{std::pair<Bytes, Bytes>{{1, 2}, {}}},
        data::RawMessage{Bytes{0, 1, 255}},
        data::Socks{Socks5Server{"http://h:1", "", "pw"}},
        data::FS{fs_read_dir()},
        data::Test{},
        data::SyncConfig{sample_pair()},
        data::ClipboardFileEnabled{true},
        data::PrivacyModeState{PrivacyModeStatePayload{3, PrivacyModeState{privacy_state::OffByPeer{}}, "t"}},
        data::TestRendezvousServer{},
        data::Deployed{},
        data::Keyboard{DataKeyboard{keyboard::KeyDown{InputKey{key::Layout{U'é'}}}}},
        data::KeyboardResponse{DataKeyboardResponse{j::ValueVariant<"GetKeyState", bool>{true}}},
        data::Mouse{DataMouse{mouse::MoveTo{{-5, 6}}}},
        data::Control{DataControl{Resolution{0, 1920, 0, 1080}}},
        data::Theme{"dark"},
        data::Language{""},
        data::Empty{},
        data::Disconnected{},
        data::DataPortableService{ipc::DataPortableService{portable::ConnCount{nullopt}}},
        data::SwitchSidesRequest{"uuid"},
        data::SwitchSidesUuid{{"a", "b", nullopt}},
        data::SwitchSidesBack{},
        data::UrlLink{"https://x/?a=1&b=\u00e9"},
        data::VoiceCallIncoming{},
        data::StartVoiceCall{},
        data::VoiceCallResponse{false},
        data::CloseVoiceCall{"bye"},
        data::FileTransferLog{{"k", "v"}},
        data::CmErr{"e"},
        data::ReadJobInitResult{rj},
        data::FileBlockFromCM{FileBlockFromCM{1, 2, {}, true, 3}},
        data::FileReadDone{FileReadDone{1, 2, 3}},
        data::FileReadError{FileReadError{1, 2, "err", 3}},
        data::FileDigestFromCM{FileDigestFromCM{1, 2, 0, std::numeric_limits<std::uint64_t>::max(), true, 3}},
        data::AllFilesResult{af},
        data::CheckHwcodec{},
        data::VideoConnCount{std::uint64_t{0}},
        data::WaylandScreencastRestoreToken{{"a", "b"}},
        data::HwCodecConfig{std::string("{\"x\":1}")},
        data::RemoveTrustedDevices{TrustedDeviceIds{{1, 2}, {}}},
        data::ClearTrustedDevices{},
        data::InstallOption{std::pair<std::string, std::string>{"k", "v"}},
        data::ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()},
        data::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{nullopt, "Y"}},
        data::Whiteboard{WhiteboardPayload{"w", CustomEvent{custom_event::CursorEvent{cursor}}}},
        data::ControlPermissionsRemoteModify{false},
    };
}

// Pins the numbering: the names, the indices and the samples must agree. Moving a variant shifts
// the index of those after it, and the fixed numbers here make that visible.
TEST(DataModel, VariantOrderAndNames) {
    // 59 variants give the indices 0 to 58, and the last line of this group checks 58 for the
    // final one.
    EXPECT_EQ(kDataVariantCount, 59u);
    EXPECT_EQ(kDataVariantNames[0], "Login");
    EXPECT_EQ(data_index<data::Close>, 7u);
    EXPECT_EQ(data_index<data::SyncConfig>, 18u);
    EXPECT_EQ(data_index<data::ControlPermissionsRemoteModify>, 58u);
    auto all = samples();
    // Has to stop the test on a mismatch, since the loop below uses each sample's position to look
    // up a name in a table of kDataVariantCount entries.
    ASSERT_EQ(all.size(), kDataVariantCount);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].index(), i) << kDataVariantNames[i];
}

// The written message with its members swapped ({"c":..,"t":..}) and in the array form.
struct OtherForms {
    std::string content_first;
    std::string array_form;
};
// Takes the written message apart and builds the other two forms from its pieces. It relies on the
// writer putting `t` first and `c`, if present, second. {"t":"NatType","c":3} becomes
// {"c":3,"t":"NatType"} and ["NatType",3].
OtherForms other_forms(const std::string& written) {
    auto cap = j::capture_json(written);
    EXPECT_OK(cap) << written;
    const auto& members = cap->members();
    std::string tag = j::captured_to_json(members.at(0).value);
    // A variant without payload is written without `c`, but the array form must have two elements,
    // so null fills the place: {"t":"Close"} becomes ["Close",null].
    std::string content = members.size() > 1 ? j::captured_to_json(members.at(1).value) : "null";
    return {"{\"c\":" + content + ",\"t\":" + tag + "}", "[" + tag + "," + content + "]"};
}

// Reads each sample from three texts and compares the value itself, not the text written again. An
// error made the same way in reading and writing can still pass here; WriterTexts guards against
// that with fixed texts.
TEST(DataModel, EveryVariantRoundTripsInEveryForm) {
    for (const Data& d : samples()) {
        const std::string written = write_data_json(d);
        const auto forms = other_forms(written);
        for (const std::string& text : {written, forms.content_first, forms.array_form}) {
            auto back = read_data_json(text);
            // Ends the test on a failed read, because the next line looks into the result.
            ASSERT_OK(back) << text;
            EXPECT_TRUE(*back == d) << text;
        }
    }
}

// Fixes the exact output, spacing and member order included, which a round trip can't do.
TEST(DataModel, WriterTexts) {
    const std::pair<Data, const char*> cases[] = {
        {data::Close{}, R"({"t":"Close"})"},
        {data::Test{}, R"({"t":"Test"})"},
        {data::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
        {data::NatType{3}, R"({"t":"NatType","c":3})"},
        {data::UserSid{}, R"({"t":"UserSid","c":null})"},
        {data::OnlineStatus{std::pair<std::int64_t, bool>{42, true}}, R"({"t":"OnlineStatus","c":[42,true]})"},
        {data::Config{{"a", std::nullopt}}, R"({"t":"Config","c":["a",null]})"},
        {data::RawMessage{Bytes{0, 1, 255}}, R"({"t":"RawMessage","c":[0,1,255]})"},
        {data::RawMessage{}, R"({"t":"RawMessage","c":[]})"},
        {data::SwitchSidesUuid{{"a", "b", std::nullopt}}, R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
        {data::FileBlockFromCM{FileBlockFromCM{1, 2, Bytes(10, 7), false, 3}},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
        {data::ReadJobInitResult{ReadJobInitResult{1, 2, false, 3, FileResult{FileResultErr{"no"}}}},
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Err":"no"}}})"},
        {data::ChatMessage{"q\"b\\n\nu\x01 \u00e9/"}, "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"q\\\"b\\\\n\\nu\\u0001 \u00e9/\"}}"},
        {data::Options{TextMap{}}, R"({"t":"Options","c":{}})"},
        {data::Options{}, R"({"t":"Options","c":null})"},
        {data::RemoveTrustedDevices{}, R"({"t":"RemoveTrustedDevices","c":[]})"},
        {data::ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()},
         R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
        {data::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "N"}},
         R"({"t":"SocksWs","c":[null,"N"]})"},
        {data::Whiteboard{WhiteboardPayload{"w", CustomEvent{custom_event::CursorEvent{
             Cursor{std::numeric_limits<float>::infinity(), 0.1f, 1, 2, ""}}}}},
         R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":0.1,"argb":1,"btns":2,"text":""}}]})"},
        {data::Login{Login{}},
         R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
         R"("peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,)"
         R"("clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,)"
         R"("recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})"},
    };
    for (const auto& [d, expected] : cases) EXPECT_EQ(write_data_json(d), expected);
}

// The message level: forms, tags, member order, duplicates, trailing text.
TEST(DataRead, TopLevelCases) {
    // Built from kDataVariantNames, so the expected error follows the table: "`Login`,
    // `ChatMessage`, ..." in index order. Only the wording around the list is fixed here.
    std::string all_names;
    for (std::size_t i = 0; i < kDataVariantCount; ++i) {
        if (i) all_names += ", ";
        all_names += "`" + std::string(kDataVariantNames[i]) + "`";
    }
    // Differs from `Close` only in the case of its first letter, which is enough for it to be
    // unknown.
    const std::string unknown_close = "unknown variant `close`, expected one of " + all_names;
    // The tag is decoded from the text even when the content was captured before it, so
    // {"Close":{}} and a numeric tag fail in both member orders. As a member, the tag may be
    // {"Close":null}; as the first array element it must be a string. A missing `c` is fine for
    // variants without payload and for optional ones such as NatType, but not for Theme. A second
    // `t` or `c` is an error wherever it stands, while other members are passed over. Only white
    // space may follow the message.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"t":"Close"})", R"({"t":"Close"})"},
        {R"({"t":"Close","c":null})", R"({"t":"Close"})"},
        {R"(["Close",null])", R"({"t":"Close"})"},
        {R"({"c":null,"t":"Close"})", R"({"t":"Close"})"},
        {R"({"x":[1],"c":null,"t":"Authorize"})", R"({"t":"Authorize"})"},
        {R"({"x":[1],"c":{},"t":"Authorize"})", "invalid type: map, expected unit variant Data::Authorize"},
        {R"({"c":null,"t":{"Close":null},"y":{}})", R"({"t":"Close"})"},
        {R"({"c":null,"t":{"Close":{}}})", "invalid type: map, expected unit"},
        {R"({"c":null,"t":7})", "expected value"},
        {R"({"t":{"Close":null}})", R"({"t":"Close"})"},
        {R"({"t":"Cl\u006fse"})", R"({"t":"Close"})"},
        {" \t\r\n{ \"t\" : \"Close\" } \n", R"({"t":"Close"})"},
        {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
        {R"({"t":{"Close":{}}})", "invalid type: map, expected unit"},
        {R"({"t":{"Close":null,"x":1}})", "expected value"},
        {R"({"t":{}})", "expected value"},
        {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Data"},
        {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
        {R"(["Theme","a","b"])", "trailing characters"},
        {R"(["Theme","a",])", "trailing comma"},
        {R"(["Theme",])", "trailing comma"},
        {R"(["Theme" "a"])", "expected `,` or `]`"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
        {R"({"t":5})", "expected value"},
        {R"({"t":"close"})", unknown_close},
        {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
        {R"({"t":"NatType"})", R"({"t":"NatType","c":null})"},
        {R"({"t":"Theme"})", "missing field `c`"},
        {R"({"t":"Theme","c":null})", "invalid type: unit value, expected a string"},
        {R"({"x":1,"t":"Theme","y":[1,2],"c":"dark","z":{}})", R"({"t":"Theme","c":"dark"})"},
        {R"({"t":"Theme","t":"Theme","c":"a"})", "duplicate field `t`"},
        {R"({"t":"Theme","c":"a","c":"b"})", "duplicate field `c`"},
        {R"({"c":"a","t":"Theme","t":"Theme"})", "duplicate field `t`"},
        {R"({"c":"a","c":"b","t":"Theme"})", "duplicate field `c`"},
        {R"({"c":"a","t":"Theme","c":"b"})", "duplicate field `c`"},
        {R"({})", "missing field `t`"},
        {R"({"x":1})", "missing field `t`"},
        {R"({"c":1})", "missing field `t`"},
        {R"({"c":null})", "missing field `t`"},
        {R"({"t":"Close",})", "trailing comma"},
        {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
        {R"({"t" "Close"})", "expected `:`"},
        {R"({1:2})", "key must be a string"},
        {R"({"t":"Close"}x)", "trailing characters"},
        {R"({"t":"Close"}{})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {R"({"t":"Close")", "EOF while parsing an object"},
        {R"(["Close")", "EOF while parsing a list"},
        {R"(["Close",)", "EOF while parsing a value"},
        {R"({"t":)", "EOF while parsing a value"},
        {R"("Close")", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
        {"7", "invalid type: integer `7`, expected adjacently tagged enum Data"},
        {"null", "invalid type: unit value, expected adjacently tagged enum Data"},
        {"trUe", "expected ident"},
        {"}", "expected value"},
        {R"({"x":tru,"t":"Close"})", "expected ident"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_back(text), expected) << text;
}

// Content values of one variant on both roads: {"t":V,"c":C} and {"c":C,"t":V}. The third
// column, when set, is where the content-first road differs.
struct ContentCase {
    // The plain name; the loop puts the quotes around it.
    const char* variant;
    // Raw JSON, pasted in unchanged. Strings therefore bring their own quotes, and broken content
    // such as 01 can be tried as well.
    const char* content;
    // Also serves for the content-first order as long as the last field is null.
    const char* tag_first;
    const char* content_first = nullptr;
};

// The same content is read once straight into its type, because the tag is known, and once from a
// captured value, because the tag comes later. Most content must give the same result either way,
// and the rows with a fourth column pin the differences.
TEST(DataRead, ContentCasesOnBothRoads) {
    // All 19 members in the reverse of the written order, plus two unknown ones, "x" and "z", at
    // the end. Reading it proves that order does not matter and that unknown members are skipped,
    // nested ones too.
    const std::string big_login_rev =
        R"({"from_switch":true,"privacy_mode":false,"block_input":false,"recording":false,"restart":false,)"
        R"("file_transfer_enabled":false,"file":false,"audio":false,"clipboard":false,"keyboard":false,)"
        R"("port_forward":"","authorized":false,"avatar":"","name":"","peer_id":"p","is_terminal":false,)"
        R"("is_view_camera":false,"is_file_transfer":false,"id":1,"x":[{"y":null}],"z":"w"})";
    // What must come out of the reversed text: the writer's order, without "x" and "z".
    const std::string login_ok =
        R"({"t":"Login","c":{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
        R"("peer_id":"p","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,)"
        R"("clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,)"
        R"("recording":false,"block_input":false,"privacy_mode":false,"from_switch":true}})";
    std::string login_no_peer = big_login_rev;
    // The count is the length of the member with its comma: "peer_id":"p", has 14 characters. With
    // a wrong count the text would be broken JSON, and the row would fail with a syntax error
    // instead of the missing field.
    login_no_peer.replace(login_no_peer.find(R"("peer_id":"p",)"), 14, "");
    std::string login_no_switch = big_login_rev;
    // Again the exact length with the comma, 19 characters. This removes the last member in the
    // written order, the one above a member from the middle.
    login_no_switch.replace(login_no_switch.find(R"("from_switch":true,)"), 19, "");
    std::string login_twice = big_login_rev;
    // Position 1 is just behind the opening brace. The text already has a "keyboard" further on,
    // so it is that later one that raises the duplicate error, although the two values differ.
    login_twice.insert(1, R"("keyboard":true,)");

    // -0 reads as the float -0.0 and so does not fit an i32, and 2^64, one more than a u64 holds,
    // also turns into a float and fails by type, not by value. RemoveTrustedDevices accepts a
    // string as its UTF-8 bytes, "ab" as [97,98] and é as [195,169], whereas RawMessage and
    // ConfirmedKey refuse strings. Options keeps the last of two equal names, but records reject a
    // repeated one. The records here are refused as arrays.
    const ContentCase cases[] = {
        // records
        {"Login", big_login_rev.c_str(), login_ok.c_str()},
        {"Login", login_no_peer.c_str(), "missing field `peer_id`"},
        {"Login", login_no_switch.c_str(), "missing field `from_switch`"},
        {"Login", login_twice.c_str(), "duplicate field `keyboard`"},
        {"Login", "[1]", "invalid type: sequence, expected struct variant Data::Login"},
        {"ChatMessage", R"({"text":"a","text":"b"})", "duplicate field `text`"},
        {"ChatMessage", R"(["a"])", "invalid type: sequence, expected struct variant Data::ChatMessage"},
        {"ChatMessage", R"("a")", "invalid type: string \"a\", expected struct variant Data::ChatMessage"},
        {"SwitchPermission", R"({"enabled":true,"name":"n","x":0})",
         R"({"t":"SwitchPermission","c":{"name":"n","enabled":true}})"},
        {"SwitchPermission", R"({"name":"n"})", "missing field `enabled`"},
        {"FileReadDone", R"({"id":2147483648,"file_num":0,"conn_id":0})",
         "invalid value: integer `2147483648`, expected i32"},
        {"FileReadDone", R"({"id":1.0,"file_num":0,"conn_id":0})",
         "invalid type: floating point `1.0`, expected i32"},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":true,"conn_id":3})",
         "invalid value: integer `-1`, expected u64"},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":0,"file_size":0,"is_resume":1,"conn_id":3})",
         "invalid type: integer `1`, expected a boolean"},
        {"FileBlockFromCM", R"({"data":[1,2,3],"id":1,"file_num":2,"compressed":true,"conn_id":3})",
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[1,2]}})",
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[1,2]}}})"},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3})", "missing field `result`"},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":"ab"}})",
         "invalid type: string \"ab\", expected a sequence"},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":"Err"})",
         "invalid type: unit variant, expected newtype variant"},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Fail":1}})",
         "unknown variant `Fail`, expected `Ok` or `Err`"},
        // A second member of the result: the text road stops at it, the captured one counts it.
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"p","result":{"Ok":[1],"Err":"x"}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"p","result":{}})", "expected value",
         "invalid value: map, expected map with a single key"},
        // tuples: surplus elements are trailing text on one road and a length on the other
        {"SwitchSidesUuid", R"(["a","b"])", "invalid length 2, expected tuple variant Data::SwitchSidesUuid with 3 elements"},
        {"SwitchSidesUuid", R"(["a","b",true,1])", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
        {"SwitchSidesUuid", R"(["a","b",null])", R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
        {"SwitchSidesUuid", R"({"a":1})", "invalid type: map, expected tuple variant Data::SwitchSidesUuid"},
        {"OnlineStatus", "[1]", "invalid length 1, expected a tuple of size 2"},
        {"OnlineStatus", "[1,true,2]", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {"PrivacyModeState", R"([1,{"t":"OffByPeer"},"x"])", R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
        {"PrivacyModeState", R"([1,"OffByPeer","x"])",
         "invalid type: string \"OffByPeer\", expected adjacently tagged enum PrivacyModeState"},
        {"PrivacyModeState", R"([1,{"t":"OffByPeer"}])", "invalid length 2, expected a tuple of size 3"},
        {"PrivacyModeState", "{}", "invalid type: map, expected a tuple of size 3"},
        // nested tagged values: index tags and {} unit payloads only inside a captured content
        {"FS", R"([1,{"dir":"d","include_hidden":false}])", "invalid type: integer `1`, expected variant identifier",
         R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"d","include_hidden":false}}})"},
        {"FS", R"([18,null])", "invalid type: integer `18`, expected variant identifier",
         "invalid value: integer `18`, expected variant index 0 <= i < 18"},
        {"FS", R"(["ReadDir",{"dir":"d","include_hidden":false},1])", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {"FS", R"({"c":{"include_hidden":true,"dir":"d"},"t":"ReadDir"})",
         R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"d","include_hidden":true}}})"},
        {"Mouse", R"({"t":"Refresh"})", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {"Mouse", R"({"t":"MoveTo"})", "missing field `c`"},
        {"Mouse", R"({"t":{"Refresh":{}}})", "invalid type: map, expected unit", R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {"DataPortableService", R"({"t":"ConnCount"})", R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        // values
        {"NatType", "2147483647", R"({"t":"NatType","c":2147483647})"},
        {"NatType", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"NatType", "1.0", "invalid type: floating point `1.0`, expected i32"},
        {"NatType", "-0", "invalid type: floating point `-0.0`, expected i32"},
        {"NatType", "01", "invalid number"},
        {"NatType", "null", R"({"t":"NatType","c":null})"},
        {"UserSid", "-1", "invalid value: integer `-1`, expected u32"},
        {"ClickTime", "-9223372036854775808", R"({"t":"ClickTime","c":-9223372036854775808})"},
        {"ClickTime", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"ControllingSessionCount", "-1", "invalid value: integer `-1`, expected u64"},
        {"ControllingSessionCount", "18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"RawMessage", "[0,255]", R"({"t":"RawMessage","c":[0,255]})"},
        {"RawMessage", "[256]", "invalid value: integer `256`, expected u8"},
        {"RawMessage", "[-1]", "invalid value: integer `-1`, expected u8"},
        {"RawMessage", "[1.5]", "invalid type: floating point `1.5`, expected u8"},
        {"RawMessage", R"("ab")", "invalid type: string \"ab\", expected a sequence"},
        {"ConfirmedKey", R"(["a",[]])", "invalid type: string \"a\", expected a sequence"},
        {"RemoveTrustedDevices", R"(["ab",[1,2]])", R"({"t":"RemoveTrustedDevices","c":[[97,98],[1,2]]})"},
        {"RemoveTrustedDevices", R"(["\u00e9"])", R"({"t":"RemoveTrustedDevices","c":[[195,169]]})"},
        {"Options", R"({"a":"1","a":"2"})", R"({"t":"Options","c":{"a":"2"}})"},
        {"Options", R"({"a":1})", "invalid type: integer `1`, expected a string"},
        {"Theme", "true", "invalid type: boolean `true`, expected a string"},
        {"Theme", "\"a\\qb\"", "invalid escape"},
        {"Theme", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
        {"Theme", "\"\\ud800\"", "unexpected end of hex escape"},
        {"Theme", "\"\\ud83d\\ude00\"", "{\"t\":\"Theme\",\"c\":\"\xF0\x9F\x98\x80\"}"},
        {"Theme", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"ClipboardFileEnabled", "1", "invalid type: integer `1`, expected a boolean"},
        {"Authorize", "{}", "invalid type: map, expected unit variant Data::Authorize"},
        {"Authorize", "null", R"({"t":"Authorize"})"},
        {"Config", R"(["a"])", "invalid length 1, expected a tuple of size 2"},
        {"Config", R"(["a","b"])", R"({"t":"Config","c":["a","b"]})"},
    };
    for (const auto& c : cases) {
        // For NatType with content 1.0 this gives {"t":"NatType","c":1.0}, and the next line gives
        // {"c":1.0,"t":"NatType"}.
        const std::string tag_first = std::string("{\"t\":\"") + c.variant + "\",\"c\":" + c.content + "}";
        const std::string content_first = std::string("{\"c\":") + c.content + ",\"t\":\"" + c.variant + "\"}";
        EXPECT_EQ(read_back(tag_first), c.tag_first) << tag_first;
        // Falls back to the tag-first expectation, so a row with three columns also demands that
        // the two orders agree.
        EXPECT_EQ(read_back(content_first), c.content_first ? c.content_first : c.tag_first) << content_first;
    }
}

TEST(DataRead, ErrorPositions) {
    // The text road points at the offending character; the content-first road reports where
    // the reader stood once the tag had been read, since the content is decoded only then.
    EXPECT_EQ(read_error(R"({"t":"NatType","c":1.5})"), "invalid type: floating point `1.5`, expected i32 at line 1 column 22");
    // Column 22 is the closing quote of the tag here, but the last digit of 1.5 in the text
    // before. The numbers match only because both texts are equally long and end just ahead of the
    // final brace.
    EXPECT_EQ(read_error(R"({"c":1.5,"t":"NatType"})"), "invalid type: floating point `1.5`, expected i32 at line 1 column 22");
    EXPECT_EQ(read_error("{\"c\":1.5,\n\"t\":\"NatType\" }"),
              "invalid type: floating point `1.5`, expected i32 at line 2 column 13");
    // Columns start again after a newline. The stray x follows one blank, so it stands in column
    // 2.
    EXPECT_EQ(read_error("{\"t\":\"Close\"}\n x"), "trailing characters at line 2 column 2");
    // No character has been read yet, which is why the column is 0 and not 1.
    EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
}

// Depth: the budget holds 127 open arrays and objects, the message's own included; members
// that are passed over are scanned without any budget.
TEST(DataRead, NestingBudget) {
    // Builds n empty arrays inside one another; nested(3) is [[[]]].
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // A thousand levels on either side of the tag, far over the budget. They pass because "x" and
    // "y" are never decoded or captured.
    const std::string deep_skip = "{\"x\":" + nested(1000) + ",\"t\":\"Close\",\"y\":" + nested(1000) + "}";
    EXPECT_EQ(read_back(deep_skip), R"({"t":"Close"})");
    // Content captured 126 deep inside the message object: within budget, fails as content.
    EXPECT_EQ(read_back("{\"c\":" + nested(126) + ",\"t\":\"Close\"}"),
              "invalid type: sequence, expected unit variant Data::Close");
    // One level more than the case above: 127 arrays and the message's object make 128. The limit
    // is reported before the tag is looked at, as the content is captured first.
    EXPECT_EQ(read_back("{\"c\":" + nested(127) + ",\"t\":\"Close\"}"), "recursion limit exceeded");
    // Array form on the text road: the message's array and the nested object are two levels,
    // the nested content captured before its tag takes the rest.
    EXPECT_EQ(read_back("[\"Mouse\",{\"c\":" + nested(125) + ",\"t\":\"MoveTo\"}]"),
              "invalid type: sequence, expected i32");
    // Two outer levels and 126 arrays make 128, one too many. The case above stops at exactly 127,
    // so its content reaches MoveTo, which takes the outermost array as its pair and finds another
    // array where the first i32 belongs.
    EXPECT_EQ(read_back("[\"Mouse\",{\"c\":" + nested(126) + ",\"t\":\"MoveTo\"}]"), "recursion limit exceeded");
}

TEST(DataRead, ContentSyntaxFailsBeforeTheTag) {
    // Captured whole first: a syntax error inside the content wins over a tag naming nothing,
    // and over a duplicate content member.
    EXPECT_EQ(read_back(R"({"c":[1,,2],"t":"NoSuchVariant"})"), "expected value");
    // The first content lacks its colon. That error ends the reading, so the second `c` is never
    // reached.
    EXPECT_EQ(read_back(R"({"c":{"a" 1},"c":1})"), "expected `:`");
    // A skipped member is still checked for syntax, on either side of the tag.
    EXPECT_EQ(read_back(R"({"x":[1,],"t":"Close"})"), "trailing comma");
    // The message is already complete when the fault appears, but a member after the tag can still
    // make the whole text fail.
    EXPECT_EQ(read_back(R"({"t":"Close","x":{"a":}})"), "expected value");
    // Tag naming nothing, after a well-formed content.
    EXPECT_EQ(read_back(R"({"c":null,"t":"Nope"})").substr(0, 27), "unknown variant `Nope`, exp");
}

// A configuration push arrives as the two documents ready to apply, secrets as sent, on
// either member order; a malformed pair is no message.
TEST(DataRead, SyncConfigDocuments) {
    // The pair as a sender would write it, an array of two documents. The key pair is an array of
    // two byte lists, the secret key first. Its 3 and 2 bytes show that key lengths are taken as
    // they come; sample_pair has 64 and 32.
    const std::string docs =
        R"([{"id":"123456789","enc_id":"00sealed","password":"","salt":"salt",)"
        R"("key_pair":[[1,2,3],[4,5]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}},)"
        R"({"rendezvous_server":"rs.example:21116","nat_type":1,"serial":3,"unlock_pin":"1234",)"
        R"("trusted_devices":"00list","socks":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"},)"
        R"("options":{"allow-websocket":"Y"}}])";
    // Filled field by field from a default pair. The password is not set here because the
    // documents send it empty, and the comparison at the end covers it as well.
    ConfigPair expected;
    expected.first.id = "123456789";
    expected.first.enc_id = "00sealed";
    expected.first.salt = "salt";
    expected.first.key_pair.secret_key = {1, 2, 3};
    expected.first.key_pair.public_key = {4, 5};
    expected.first.key_confirmed = true;
    expected.first.keys_confirmed = {{"a", true}, {"b", false}};
    expected.second.rendezvous_server = "rs.example:21116";
    expected.second.nat_type = 1;
    expected.second.serial = 3;
    expected.second.unlock_pin = "1234";
    expected.second.trusted_devices = "00list";
    expected.second.socks = Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
    expected.second.options = {{"allow-websocket", "Y"}};
    // The same documents in all three forms: tag first, content first and as an array. They must
    // lead to equal pairs, whether decoded from the text or from a captured value.
    for (const std::string& text : {R"({"t":"SyncConfig","c":)" + docs + "}", R"({"c":)" + docs + R"(,"t":"SyncConfig"})",
                                    R"(["SyncConfig",)" + docs + "]"}) {
        auto m = read_data_json(text);
        ASSERT_OK(m) << text;
        // The checks build on one another: the message must have been read, must hold this
        // variant, and must have a pair in it. Each one stops the test, since the next step looks
        // through the pointer or the optional.
        const auto* sync = std::get_if<data::SyncConfig>(&*m);
        ASSERT_NE(sync, nullptr);
        ASSERT_TRUE(sync->value.has_value());
        EXPECT_EQ(*sync->value, expected) << text;
    }
    // The documents are read leniently; the pair itself is strict.
    EXPECT_EQ(read_back(R"({"t":"SyncConfig","c":[{}]})"), "invalid length 1, expected a tuple of size 2");
    // Two empty documents are a valid pair in which each field has its default. The expected text
    // is produced by the writer, so it need not be changed when a default does.
    EXPECT_EQ(read_back(R"({"c":[{},{}],"t":"SyncConfig"})"), write_data_json(Data{data::SyncConfig{ConfigPair{}}}));
    EXPECT_EQ(read_back(R"({"t":"SyncConfig","c":[{},{},{}]})"), "trailing characters");
    // The captured array has a known length, 3, so the error can name it. The text road above sees
    // only that something follows the second document.
    EXPECT_EQ(read_back(R"({"c":[{},{},{}],"t":"SyncConfig"})"), "invalid length 3, expected 2 elements in sequence");
    // A number as id and a string as nat_type do not fail the message. The two fields keep their
    // defaults, so the result equals that of two empty documents.
    EXPECT_EQ(read_back(R"({"t":"SyncConfig","c":[{"id":1},{"nat_type":"x"}]})"),
              write_data_json(Data{data::SyncConfig{ConfigPair{}}}));
}

// Calls the single steps directly, without a surrounding message: finding the variant from its
// tag, reading content from text for a given index, decoding captured content, and looking up a
// field name.
TEST(DataRead, PiecesOfTheReader) {
    // The leading blanks are there to show that the tag match skips white space before the string.
    // The result is the variant's index, 18 for SyncConfig.
    j::Reader r(R"(  "SyncConfig")");
    auto i = match_data_variant(r);
    ASSERT_THAT(i, IsOkAnd(18u));
    // A reader of its own that stands at the start of the content. The index passed in says which
    // type to read, and the result is a complete Data, not just the payload.
    j::Reader c(R"(["x",null])");
    auto m = read_data_content(data_index<data::Config>, c);
    ASSERT_OK(m);
    EXPECT_TRUE((*m == Data{data::Config{{"x", std::nullopt}}}));
    // The same kind of step for content that was captured earlier: here the value is a captured
    // string, decoded as the payload of Theme.
    auto d = decode_data_payload_content(data_index<data::Theme>, j::CapturedValue::text("dark"));
    ASSERT_OK(d);
    EXPECT_TRUE(*d == Data{data::Theme{"dark"}});
    // The count is one past the last valid index, 58. Such an index has to come back as an error,
    // whatever the value.
    EXPECT_THAT(decode_data_payload_content(kDataVariantCount, {}), IsError());
    EXPECT_EQ(match_login_field_str("id"), 0u);
    // Field lookup returns the position in the written order, so the 19 fields of Login have the
    // positions 0 to 18.
    EXPECT_EQ(match_login_field_str("from_switch"), 18u);
    // The capital F makes the name unknown. 19, the number of fields, stands for "no such field",
    // so it moves when a field is added.
    EXPECT_EQ(match_login_field_str("From_switch"), 19u);
    // Spelled as single bytes without a terminating zero, so the lookup has to go by length. It
    // must agree with the string version: peer_id is the fifth field, position 4.
    const std::uint8_t peer_id[] = {'p', 'e', 'e', 'r', '_', 'i', 'd'};
    EXPECT_EQ(match_login_field_bytes(peer_id), 4u);
}

}  // namespace
}  // namespace tarnwick::ipc
