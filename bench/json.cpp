// Reading and writing typical IPC messages with our JSON engine beside RapidJSON on the same
// bytes: a configuration push of about 1.5 KB and a short control message; then the IPC
// message Data itself: SyncConfig with a full document pair on both member orders, and a
// short control message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ipc/message/data.hpp"
#include "json/json.hpp"

namespace {

namespace j = qel::json;

// First document of the push, filled by config_push(). The declaration further down gives each
// member its JSON key and rj_write_config writes the same keys by hand, so a new member has to be
// added in both places, and in data_sync_config() if the IPC message is to carry it.
struct Doc1 {
    std::string id, enc_id, password, salt;
    // Two byte lists: config_push() puts 64 bytes in the first and 32 in the second, and
    // data_sync_config() copies them to secret_key and public_key in that order.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;
};

struct Proxy {
    std::string proxy, username, password;
};

// Second document of the push. options is an ordered map, so its entries are written in key order,
// whatever order config_push() lists them in.
struct Doc2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0, serial = 0;
    std::string unlock_pin, trusted_devices;
    std::optional<Proxy> socks;
    std::map<std::string, std::string> options;
};

// The alternatives are addressed by position as well as by tag: rj_write_config takes index 0 and
// rj_write_control index 3 from as_variant(), so reordering them or inserting one in front breaks
// those writers. In the text the tag goes under "t" and the content under "c".
struct Msg : j::AdjacentEnum<"Data", j::OptionalVariant<"SyncConfig", std::pair<Doc1, Doc2>>,
                             j::ValueVariant<"ClickTime", std::int64_t>,
                             j::OptionalVariant<"NatType", std::int32_t>,
                             j::TupleVariant<"SwitchSidesUuid", std::string, std::string, std::optional<bool>>> {
    using AdjacentEnum::AdjacentEnum;
};

}  // namespace

// A specialisation has to stand in a namespace enclosing its template, which is why the unnamed
// namespace is closed before these three and opened again after them. They must also come before
// the first to_json or from_json on Msg, since a specialisation declared after its implicit
// instantiation is ill-formed.
template <>
struct qel::json::RecordDecl<Doc1> {
    static constexpr std::string_view name = "Config";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    // Key, member and options of each field, in the order rj_write_config writes them. Here id
    // alone carries kOmitEmpty, and the hand-written writer mirrors it by skipping an empty id.
    static constexpr auto fields = std::make_tuple(
        field("id", &Doc1::id, kOmitEmpty), field("enc_id", &Doc1::enc_id), field("password", &Doc1::password),
        field("salt", &Doc1::salt), field("key_pair", &Doc1::key_pair), field("key_confirmed", &Doc1::key_confirmed),
        field("keys_confirmed", &Doc1::keys_confirmed));
};
template <>
struct qel::json::RecordDecl<Proxy> {
    static constexpr std::string_view name = "Socks5Server";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto fields = std::make_tuple(field("proxy", &Proxy::proxy), field("username", &Proxy::username),
                                                   field("password", &Proxy::password));
};
template <>
struct qel::json::RecordDecl<Doc2> {
    static constexpr std::string_view name = "Config2";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(
        field("rendezvous_server", &Doc2::rendezvous_server), field("nat_type", &Doc2::nat_type),
        field("serial", &Doc2::serial), field("unlock_pin", &Doc2::unlock_pin),
        field("trusted_devices", &Doc2::trusted_devices), field("socks", &Doc2::socks, kStrictField),
        field("options", &Doc2::options));
};

namespace {

// Builds the one large message from which the typed, RapidJSON and IPC benchmarks all start. The
// values are fixed, so the text has the same length on every run and figures in bytes per second
// can be compared.
Msg config_push() {
    Doc1 a;
    a.id = "123456789";
    a.enc_id = "00AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdEfGhIjKlMnOpQr==";
    a.password = "01KwMxBUY5F2UhjLYcKRGbhRSmFS00FBTxa8hdmmOHZSDcW0DmszUmCX==";
    a.salt = "k3j4h5g6f7d8";
    // The cast wraps the products at 256: i = 36 gives 252, and i = 37 gives 259, stored as 3.
    // Written in decimal, the list so mixes numbers of one, two and three digits.
    for (int i = 0; i < 64; ++i) a.key_pair.first.push_back(static_cast<std::uint8_t>(i * 7));
    for (int i = 0; i < 32; ++i) a.key_pair.second.push_back(static_cast<std::uint8_t>(i * 13));
    a.key_confirmed = true;
    a.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", false}};
    Doc2 b;
    b.rendezvous_server = "rs-ny.example.net:21116";
    b.nat_type = 1;
    b.serial = 3;
    b.unlock_pin = "4711";
    b.trusted_devices = "00VHJ1c3RlZERldmljZUxpc3RTZWFsZWRJbkFuRW52ZWxvcGU=";
    b.socks = Proxy{"socks5://127.0.0.1:1080", "user", "secret"};
    b.options = {{"allow-websocket", "N"},       {"audio-input", "Built-in Microphone"},
                 {"custom-rendezvous-server", "rs-ny.example.net"},
                 {"enable-hwcodec", "Y"},         {"stop-service", "N"},
                 {"api-server", "https://api.example.net"}, {"direct-server", "Y"},
                 {"allow-insecure-tls-fallback", "N"},      {"disable-udp", "N"},
                 {"temporary-password-length", "6"},        {"verification-method", "use-both-passwords"},
                 {"approve-mode", "password"},              {"whitelist", ""},
                 {"enable-keyboard", "Y"},                  {"enable-clipboard", "Y"},
                 {"enable-file-transfer", "Y"},             {"enable-audio", "Y"}};
    // std::pair{a, b} copies both documents. This function runs only while a benchmark is being
    // set up, never in a timed loop.
    return Msg{j::OptionalVariant<"SyncConfig", std::pair<Doc1, Doc2>>{std::pair{a, b}}};
}

Msg control() { return Msg{j::TupleVariant<"SwitchSidesUuid", std::string, std::string, std::optional<bool>>{{"peer-1", "7f1c2d3e-0a4b-4c5d-8e9f-001122334455", true}}}; }

// The text is made once, on the first call, and the reference stays valid for the rest of the run.
// The wrappers below call this to form an argument, so writing happens before the timing loop
// starts, and both engines read the very bytes our writer produced.
const std::string& config_text() {
    static const std::string s = j::to_json(config_push());
    return s;
}
const std::string& control_text() {
    static const std::string s = j::to_json(control());
    return s;
}

// Times a full typed read. m is created and destroyed inside the loop, so freeing its strings,
// lists and maps counts too, and no object carries over from one pass to the next.
void read_ours(benchmark::State& st, const std::string& text) {
    for (auto _ : st) {
        auto m = j::from_json<Msg>(text);
        benchmark::DoNotOptimize(m);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void read_rapidjson_sax(benchmark::State& st, const std::string& text) {
    for (auto _ : st) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        // StringStream stops at a zero byte, not at a length, so it needs c_str().
        rapidjson::StringStream ss(text.c_str());
        auto ok = reader.Parse(ss, handler);
        benchmark::DoNotOptimize(ok);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Like with like: our syntax-only pass beside RapidJSON's SAX parse with a handler that does
// nothing, and our captured tree beside RapidJSON's DOM; the typed read above builds the
// declared records with their texts, lists and maps, which a SAX handler that does nothing never
// pays for.
void check_ours(benchmark::State& st, const std::string& text) {
    for (auto _ : st) {
        auto ok = j::check_json(text);
        benchmark::DoNotOptimize(ok);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void capture_ours(benchmark::State& st, const std::string& text) {
    for (auto _ : st) {
        auto v = j::capture_json(text);
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void read_rapidjson_dom(benchmark::State& st, const std::string& text) {
    for (auto _ : st) {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(doc);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void BM_ReadConfigPush_Ours(benchmark::State& st) { read_ours(st, config_text()); }
void BM_ReadConfigPush_RapidJsonSax(benchmark::State& st) { read_rapidjson_sax(st, config_text()); }
void BM_ReadControl_Ours(benchmark::State& st) { read_ours(st, control_text()); }
void BM_ReadControl_RapidJsonSax(benchmark::State& st) { read_rapidjson_sax(st, control_text()); }
void BM_CheckConfigPush_Ours(benchmark::State& st) { check_ours(st, config_text()); }
void BM_CheckControl_Ours(benchmark::State& st) { check_ours(st, control_text()); }
void BM_CaptureConfigPush_Ours(benchmark::State& st) { capture_ours(st, config_text()); }
void BM_CaptureControl_Ours(benchmark::State& st) { capture_ours(st, control_text()); }
void BM_ReadConfigPush_RapidJsonDom(benchmark::State& st) { read_rapidjson_dom(st, config_text()); }
void BM_ReadControl_RapidJsonDom(benchmark::State& st) { read_rapidjson_dom(st, control_text()); }

template <class W>
void rj_bytes(W& w, const std::vector<std::uint8_t>& v) {
    w.StartArray();
    for (auto b : v) w.Uint(b);
    w.EndArray();
}

// The same message written through RapidJSON's Writer from the same in-memory value.
template <class W>
void rj_write_config(W& w, const Msg& m) {
    // Needs m to hold the first alternative with its value present, as config_push() makes it:
    // std::get throws on another alternative, and the value is dereferenced at once.
    const auto& pair = *std::get<0>(m.as_variant()).value;
    const Doc1& a = pair.first;
    const Doc2& b = pair.second;
    w.StartObject();
    w.Key("t");
    w.String("SyncConfig");
    w.Key("c");
    w.StartArray();
    w.StartObject();
    if (!a.id.empty()) { w.Key("id"); w.String(a.id.data(), static_cast<rapidjson::SizeType>(a.id.size())); }
    w.Key("enc_id"); w.String(a.enc_id.data(), static_cast<rapidjson::SizeType>(a.enc_id.size()));
    w.Key("password"); w.String(a.password.data(), static_cast<rapidjson::SizeType>(a.password.size()));
    w.Key("salt"); w.String(a.salt.data(), static_cast<rapidjson::SizeType>(a.salt.size()));
    w.Key("key_pair"); w.StartArray(); rj_bytes(w, a.key_pair.first); rj_bytes(w, a.key_pair.second); w.EndArray();
    w.Key("key_confirmed"); w.Bool(a.key_confirmed);
    w.Key("keys_confirmed"); w.StartObject();
    for (const auto& [k, v] : a.keys_confirmed) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); w.Bool(v); }
    w.EndObject();
    w.EndObject();
    w.StartObject();
    w.Key("rendezvous_server"); w.String(b.rendezvous_server.data(), static_cast<rapidjson::SizeType>(b.rendezvous_server.size()));
    w.Key("nat_type"); w.Int(b.nat_type);
    w.Key("serial"); w.Int(b.serial);
    w.Key("unlock_pin"); w.String(b.unlock_pin.data(), static_cast<rapidjson::SizeType>(b.unlock_pin.size()));
    w.Key("trusted_devices"); w.String(b.trusted_devices.data(), static_cast<rapidjson::SizeType>(b.trusted_devices.size()));
    w.Key("socks");
    if (b.socks) {
        w.StartObject();
        w.Key("proxy"); w.String(b.socks->proxy.data(), static_cast<rapidjson::SizeType>(b.socks->proxy.size()));
        w.Key("username"); w.String(b.socks->username.data(), static_cast<rapidjson::SizeType>(b.socks->username.size()));
        w.Key("password"); w.String(b.socks->password.data(), static_cast<rapidjson::SizeType>(b.socks->password.size()));
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("options"); w.StartObject();
    for (const auto& [k, v] : b.options) {
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    }
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
}

// Counterpart of rj_write_config for the control message; m has to hold the fourth alternative.
// The tuple becomes a three-element array under "c", and an empty optional is written as null so
// that the array keeps its length.
template <class W>
void rj_write_control(W& w, const Msg& m) {
    const auto& t = std::get<3>(m.as_variant()).value;
    w.StartObject();
    w.Key("t");
    w.String("SwitchSidesUuid");
    w.Key("c");
    w.StartArray();
    w.String(std::get<0>(t).data(), static_cast<rapidjson::SizeType>(std::get<0>(t).size()));
    w.String(std::get<1>(t).data(), static_cast<rapidjson::SizeType>(std::get<1>(t).size()));
    if (std::get<2>(t)) w.Bool(*std::get<2>(t));
    else w.Null();
    w.EndArray();
    w.EndObject();
}

// The message is built before the loop, so the time covers writing alone, including allocating and
// freeing the string. The write benchmarks set no byte rate, so compare them by time per pass.
void BM_WriteConfigPush_Ours(benchmark::State& st) {
    Msg m = config_push();
    for (auto _ : st) {
        auto s = j::to_json(m);
        benchmark::DoNotOptimize(s);
    }
}
void BM_WriteConfigPush_RapidJsonWriter(benchmark::State& st) {
    Msg m = config_push();
    for (auto _ : st) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        rj_write_config(w, m);
        // The copy out of the buffer puts both engines on the same footing: each pass ends with a
        // std::string that owns the text, as the one from j::to_json does.
        std::string s(buf.GetString(), buf.GetSize());
        benchmark::DoNotOptimize(s);
    }
}
void BM_WriteControl_Ours(benchmark::State& st) {
    Msg m = control();
    for (auto _ : st) {
        auto s = j::to_json(m);
        benchmark::DoNotOptimize(s);
    }
}
void BM_WriteControl_RapidJsonWriter(benchmark::State& st) {
    Msg m = control();
    for (auto _ : st) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        rj_write_control(w, m);
        std::string s(buf.GetString(), buf.GetSize());
        benchmark::DoNotOptimize(s);
    }
}

// ---- the IPC message Data ----

namespace ipc = tarnwick::ipc;

// Carries the values of config_push() over to the IPC message's own types, so the Data benchmarks
// work on the same content as the Msg ones. a and b refer into m, which lives until the return,
// and the fields are copied out of them. b.socks is dereferenced directly because config_push()
// always sets it.
ipc::Data data_sync_config() {
    const Msg m = config_push();
    const auto& [a, b] = *std::get<0>(m.as_variant()).value;
    ipc::ConfigPair pair;
    pair.first.id = a.id;
    pair.first.enc_id = a.enc_id;
    pair.first.password = a.password;
    pair.first.salt = a.salt;
    pair.first.key_pair.secret_key = a.key_pair.first;
    pair.first.key_pair.public_key = a.key_pair.second;
    pair.first.key_confirmed = a.key_confirmed;
    for (const auto& [k, v] : a.keys_confirmed) pair.first.keys_confirmed[k] = v;
    pair.second.rendezvous_server = b.rendezvous_server;
    pair.second.nat_type = b.nat_type;
    pair.second.serial = b.serial;
    pair.second.unlock_pin = b.unlock_pin;
    pair.second.trusted_devices = b.trusted_devices;
    pair.second.socks = qel::config::Socks5Server{b.socks->proxy, b.socks->username, b.socks->password};
    for (const auto& [k, v] : b.options) pair.second.options[k] = v;
    return ipc::Data{ipc::data::SyncConfig{std::move(pair)}};
}

ipc::Data data_control() { return ipc::Data{ipc::data::SwitchSidesUuid{{"peer-1", "7f1c2d3e-0a4b-4c5d-8e9f-001122334455", true}}}; }

// The written message with the content member moved before the tag.
std::string content_first(const std::string& written) {
    // Needs a message with a content member, written tag first. For {"t":"A","c":1} the separator
    // is found at 8 and the size is 15: the content starts at 8 + 5 = 13 and runs for 15 - 8 - 6 =
    // 1 character, leaving out the closing brace, and the tag member is the 7 characters from
    // index 1. The result is {"c":1,"t":"A"}. The first match is the right one because only the
    // tag stands before it.
    const auto c = written.find(",\"c\":");
    return "{\"c\":" + written.substr(c + 5, written.size() - c - 6) + "," + written.substr(1, c - 1) + "}";
}

void read_data(benchmark::State& st, const std::string& text) {
    // One read ahead of the loop turns an unreadable text into a reported error; otherwise the
    // loop would time the failure path and show it as a fast read.
    if (!ipc::read_data_json(text)) {
        st.SkipWithError("message does not read");
        return;
    }
    for (auto _ : st) {
        auto m = ipc::read_data_json(text);
        benchmark::DoNotOptimize(m);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void write_data(benchmark::State& st, const ipc::Data& m) {
    for (auto _ : st) {
        auto s = ipc::write_data_json(m);
        benchmark::DoNotOptimize(s);
    }
}

void BM_Data_ReadSyncConfig_TagFirst(benchmark::State& st) { read_data(st, ipc::write_data_json(data_sync_config())); }
// With the content first, the reader meets the documents before it knows which alternative they
// belong to; set against the tag-first run, this shows what that order costs.
void BM_Data_ReadSyncConfig_ContentFirst(benchmark::State& st) {
    read_data(st, content_first(ipc::write_data_json(data_sync_config())));
}
void BM_Data_WriteSyncConfig(benchmark::State& st) { write_data(st, data_sync_config()); }
void BM_Data_ReadControl_TagFirst(benchmark::State& st) { read_data(st, ipc::write_data_json(data_control())); }
void BM_Data_ReadControl_ContentFirst(benchmark::State& st) {
    read_data(st, content_first(ipc::write_data_json(data_control())));
}
void BM_Data_WriteControl(benchmark::State& st) { write_data(st, data_control()); }
// Close has a tag and no content member, which makes this 13-byte text the shortest one read here
// and a floor for the cost of reading a message.
void BM_Data_ReadClose(benchmark::State& st) { read_data(st, R"({"t":"Close"})"); }

}  // namespace

BENCHMARK(BM_Data_ReadSyncConfig_TagFirst);
BENCHMARK(BM_Data_ReadSyncConfig_ContentFirst);
BENCHMARK(BM_Data_WriteSyncConfig);
BENCHMARK(BM_Data_ReadControl_TagFirst);
BENCHMARK(BM_Data_ReadControl_ContentFirst);
BENCHMARK(BM_Data_WriteControl);
BENCHMARK(BM_Data_ReadClose);
BENCHMARK(BM_ReadConfigPush_Ours);
BENCHMARK(BM_ReadConfigPush_RapidJsonSax);
BENCHMARK(BM_ReadControl_Ours);
BENCHMARK(BM_ReadControl_RapidJsonSax);
BENCHMARK(BM_CheckConfigPush_Ours);
BENCHMARK(BM_CheckControl_Ours);
BENCHMARK(BM_CaptureConfigPush_Ours);
BENCHMARK(BM_CaptureControl_Ours);
BENCHMARK(BM_ReadConfigPush_RapidJsonDom);
BENCHMARK(BM_ReadControl_RapidJsonDom);
BENCHMARK(BM_WriteConfigPush_Ours);
BENCHMARK(BM_WriteConfigPush_RapidJsonWriter);
BENCHMARK(BM_WriteControl_Ours);
BENCHMARK(BM_WriteControl_RapidJsonWriter);
BENCHMARK_MAIN();
