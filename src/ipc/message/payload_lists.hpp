// Lists inside IPC payloads whose up-front reservation on the captured road is capped.
//
// A captured sequence tells its element count before any element is decoded; the space
// reserved from that count is capped per field, and the list grows past the cap as elements
// are decoded. Otherwise these read and write exactly like std::vector (and ByteBuf).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "json/json.hpp"

namespace tarnwick::ipc {

using Bytes = std::vector<std::uint8_t>;

template <class T, std::size_t Cap>
struct CappedList : std::vector<T> {
    using std::vector<T>::vector;
    CappedList() = default;
    CappedList(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit by design
};

// A byte buffer: an array of byte values, or a JSON string whose UTF-8 bytes are taken.
template <std::size_t Cap>
struct CappedByteBuf : Bytes {
    using Bytes::Bytes;
    CappedByteBuf() = default;
    CappedByteBuf(Bytes v) : Bytes(std::move(v)) {}  // NOLINT: implicit by design
};

namespace detail {
template <class T, class Out>
qel::Result<void> decode_capped(qel::json::CapturedValue&& v, Out& out, std::size_t cap) {
    auto& items = v.items();
    out.clear();
    out.reserve(std::min(items.size(), cap));
    for (auto& item : items) {
        out.emplace_back();
        QEL_JSON_TRY(qel::json::decode_value(std::move(item), static_cast<T&>(out.back())));
    }
    return qel::ok();
}
}  // namespace detail

}  // namespace tarnwick::ipc

template <class T, std::size_t Cap>
struct qel::json::Codec<tarnwick::ipc::CappedList<T, Cap>> {
    using L = tarnwick::ipc::CappedList<T, Cap>;
    using Base = Codec<std::vector<T>>;
    static Expect expect() { return Base::expect(); }
    static void write(Writer& w, const L& v) { Base::write(w, v); }
    static Result<void> read(Reader& r, L& out) { return Base::read(r, out); }
    static Result<void> decode(CapturedValue&& v, L& out) {
        if (v.kind() != CapturedValue::Kind::Seq) return decode_mismatch(v, expect());
        return tarnwick::ipc::detail::decode_capped<T>(std::move(v), out, Cap);
    }
};

template <std::size_t Cap>
struct qel::json::Codec<tarnwick::ipc::CappedByteBuf<Cap>> {
    using B = tarnwick::ipc::CappedByteBuf<Cap>;
    using List = Codec<std::vector<std::uint8_t>>;
    static Expect expect() { return json::expect("byte array"); }
    static void write(Writer& w, const B& v) { List::write(w, v); }
    static Result<void> read(Reader& r, B& out) {
        int c = r.peek();
        if (c == '[') return List::read(r, out);
        if (c != '"') return read_mismatch(r, expect());
        auto s = r.string();
        if (!s) return s.error();
        out.assign(s->begin(), s->end());
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, B& out) {
        if (v.kind() == CapturedValue::Kind::Seq)
            return tarnwick::ipc::detail::decode_capped<std::uint8_t>(std::move(v), out, Cap);
        if (v.kind() != CapturedValue::Kind::Text) return decode_mismatch(v, expect());
        out.assign(v.as_text().begin(), v.as_text().end());
        return ok();
    }
};
