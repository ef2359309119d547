// libFuzzer target: the nested IPC payloads read on both roads, with agreement and round trip as oracle.
//
// The first byte picks the payload type, the rest is the JSON text. Whatever both roads accept
// must be the same value; an accepted value, written and read again on both roads, must come
// back equal. Cursor coordinates that read as infinite are written as null and are exempt.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/message/data_file_reports.hpp"
#include "ipc/message/data_fs.hpp"
#include "ipc/message/data_input.hpp"
#include "ipc/message/data_portable.hpp"
#include "json/json.hpp"

namespace {

using namespace tarnwick::ipc;

// The reports as Data carries them (struct variants).
struct Reports : qel::json::AdjacentEnum<"Data", ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError,
                                         FileDigestFromCM, AllFilesResult> {
    using AdjacentEnum::AdjacentEnum;
    using AdjacentEnum::operator=;
};

template <class T>
bool carried_whole(const T&) { return true; }
bool carried_whole(const WhiteboardPayload& w) {
    if (const auto* c = std::get_if<custom_event::CursorEvent>(&w.second))
        return std::isfinite(c->value.x) && std::isfinite(c->value.y);
    return true;
}

template <class T>
bool read_text(std::string_view json, T& out) {
    qel::json::Reader r(json);
    auto res = qel::json::read_value(r, out);
    if (res) res = r.finish();
    return res.ok();
}

template <class T>
bool read_captured(std::string_view json, T& out) {
    auto cap = qel::json::capture_json(json);
    if (!cap) return false;
    return qel::json::decode_value(std::move(*cap), out).ok();
}

template <class T>
void check_round_trip(const T& v) {
    if (!carried_whole(v)) return;
    std::string json = qel::json::to_json(v);
    T a{}, b{};
    if (!read_text(json, a) || !(a == v)) std::abort();
    if (!read_captured(json, b) || !(b == v)) std::abort();
}

template <class T>
void fuzz_one(std::string_view json) {
    T text_value{}, captured_value{};
    bool text_ok = read_text(json, text_value);
    bool captured_ok = read_captured(json, captured_value);
    if (text_ok) check_round_trip(text_value);
    if (captured_ok) check_round_trip(captured_value);
    if (text_ok && captured_ok && carried_whole(text_value) && !(text_value == captured_value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 10) {
        case 0: fuzz_one<FS>(json); break;
        case 1: fuzz_one<Reports>(json); break;
        case 2: fuzz_one<InputKey>(json); break;
        case 3: fuzz_one<DataKeyboard>(json); break;
        case 4: fuzz_one<DataKeyboardResponse>(json); break;
        case 5: fuzz_one<DataMouse>(json); break;
        case 6: fuzz_one<DataControl>(json); break;
        case 7: fuzz_one<DataPortableService>(json); break;
        case 8: fuzz_one<PrivacyModeStatePayload>(json); break;
        case 9: fuzz_one<WhiteboardPayload>(json); break;
    }
    return 0;
}
