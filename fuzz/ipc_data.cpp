// libFuzzer target: whole IPC frame bodies read as the message Data, with a round trip as oracle.
//
// A body that is valid UTF-8 is read as the connection reads it; the message it gives, written
// again, must read back equal as written, with its content member moved before the tag (the
// content-first road) and in the array form. Exempt is what the JSON form cannot carry: cursor
// coordinates that read as infinite (written as null). FileBlockFromCM bytes are never carried
// and always read as empty, so they compare equal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/message/data.hpp"
#include "json/json.hpp"
#include "lib/utf8_text.hpp"

namespace {

using namespace tarnwick::ipc;
namespace j = qel::json;

bool carried_whole(const Data& d) {
    const auto* wb = std::get_if<data::Whiteboard>(&d);
    if (wb == nullptr) return true;
    const auto* c = std::get_if<custom_event::CursorEvent>(&wb->value.second);
    return c == nullptr || (std::isfinite(c->value.x) && std::isfinite(c->value.y));
}

void expect_reads_as(const std::string& text, const Data& d) {
    auto back = read_data_json(text);
    if (!back || !(*back == d)) std::abort();
}

void check_round_trip(const Data& d) {
    const std::string written = write_data_json(d);
    expect_reads_as(written, d);
    auto cap = j::capture_json(written);
    if (!cap || cap->kind() != j::CapturedValue::Kind::Map) std::abort();
    auto& members = cap->members();
    const std::string tag = j::captured_to_json(members[0].value);
    const std::string content = members.size() > 1 ? j::captured_to_json(members[1].value) : "null";
    expect_reads_as("{\"c\":" + content + ",\"t\":" + tag + "}", d);
    expect_reads_as("[" + tag + "," + content + "]", d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(bytes), size);
    if (!qel::utf8::is_valid(body)) return 0;
    auto message = read_data_json(body);
    if (message && carried_whole(*message)) check_round_trip(*message);
    return 0;
}
