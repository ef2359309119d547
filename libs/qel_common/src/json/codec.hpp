// The codec engine: one description per type, read from text, decoded from a captured value
// and written, generically. This file holds the calling convention and the value kinds
// (texts, booleans, numbers, optionals, lists, byte buffers, maps, tuples); record.hpp adds
// declared records, enum.hpp the tagged enumerations. json.hpp includes them all and explains
// how to declare a type.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/captured.hpp"
#include "json/errors.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib/result.hpp"

// Returns the failure of a Result<void> expression from the enclosing function.
#define QEL_JSON_TRY(expr)              \
    do {                                \
        if (auto qel_json_r_ = (expr); !qel_json_r_.ok()) \
            return qel_json_r_.error(); \
    } while (0)

namespace qel::json {

// Codec<T> is specialised for every readable and writable type. Each specialisation has:
//   static Expect expect();                                  what it expects, for error texts
//   static void write(Writer&, const T&);                    compact JSON
//   static Result<void> read(Reader&, T& out);               text road: reader before the value,
//                                                            after it on success
//   static Result<void> decode(CapturedValue&& v, T& out);   captured road; texts moved out
template <class T>
struct Codec;

template <class T>
concept Codable = requires { Codec<T>::expect(); };

template <class T>
void write_value(Writer& w, const T& v) { Codec<T>::write(w, v); }
template <class T>
Result<void> read_value(Reader& r, T& out) { return Codec<T>::read(r, out); }
template <class T>
Result<void> decode_value(CapturedValue&& v, T& out) { return Codec<T>::decode(std::move(v), out); }

// The invalid-type error for the value at the reader (consumed if it is a scalar).
inline Result<void> read_mismatch(Reader& r, const Expect& e) {
    auto found = r.unexpected();
    if (!found) return found.error();
    return err::invalid_type(*found, e);
}
inline Error decode_mismatch(const CapturedValue& v, const Expect& e) {
    return err::invalid_type(v.describe(), e);
}

// ---- texts, booleans, characters ----

template <>
struct Codec<std::string> {
    static Expect expect() { return json::expect("a string"); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Result<void> read(Reader& r, std::string& out) {
        if (r.peek() != '"') return read_mismatch(r, expect());
        auto s = r.string();
        if (!s) return s.error();
        // A field of a fresh record is empty: appending skips assign's overlap handling.
        if (out.empty()) out.append(s->data(), s->size());
        else out.assign(s->data(), s->size());
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, std::string& out) {
        if (v.kind() != CapturedValue::Kind::Text) return decode_mismatch(v, expect());
        out = std::move(v.as_text());
        return ok();
    }
};

template <>
struct Codec<bool> {
    static Expect expect() { return json::expect("a boolean"); }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Result<void> read(Reader& r, bool& out) {
        int c = r.peek();
        if (c != 't' && c != 'f') return read_mismatch(r, expect());
        auto b = r.boolean();
        if (!b) return b.error();
        out = *b;
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, bool& out) {
        if (v.kind() != CapturedValue::Kind::Bool) return decode_mismatch(v, expect());
        out = v.as_bool();
        return ok();
    }
};

// One Unicode scalar value, carried as a JSON string of exactly that character.
template <>
struct Codec<char32_t> {
    static Expect expect() { return json::expect("a character"); }
    static void write(Writer& w, char32_t v);
    static Result<void> read(Reader& r, char32_t& out);
    static Result<void> decode(CapturedValue&& v, char32_t& out);
    // The one scalar value of a UTF-8 text, if it holds exactly one.
    static std::optional<char32_t> single(std::string_view s);
};

// ---- numbers ----

template <class T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "u64";
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char32_t> && sizeof(T) <= 8)
struct Codec<T> {
    static Expect expect() { return json::expect(integer_type_name<T>()); }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.signed_int(v);
        else w.unsigned_int(v);
    }
    static Result<void> from_number(const Number& n, T& out) {
        switch (n.cls) {
            case Number::Class::Unsigned:
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return err::invalid_value(n.describe(), expect());
                out = static_cast<T>(n.u);
                return ok();
            case Number::Class::Signed:
                if constexpr (std::is_unsigned_v<T>) {
                    return err::invalid_value(n.describe(), expect());
                } else {
                    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                        return err::invalid_value(n.describe(), expect());
                    out = static_cast<T>(n.i);
                    return ok();
                }
            case Number::Class::Float: break;
        }
        return err::invalid_type(n.describe(), expect());
    }
    static Result<void> read(Reader& r, T& out) {
        int c = r.peek();
        if (c != '-' && (c < '0' || c > '9')) return read_mismatch(r, expect());
        auto n = r.number();
        if (!n) return n.error();
        return from_number(*n, out);
    }
    static Result<void> decode(CapturedValue&& v, T& out) {
        Number n;
        switch (v.kind()) {
            case CapturedValue::Kind::Unsigned: n.cls = Number::Class::Unsigned; n.u = v.as_unsigned(); break;
            case CapturedValue::Kind::Signed: n.cls = Number::Class::Signed; n.i = v.as_signed(); break;
            default: return decode_mismatch(v, expect());
        }
        return from_number(n, out);
    }
};

// The nearest 32-bit float, sign kept; magnitudes beyond the 32-bit range become infinities.
float to_f32(double d);

template <class F>
    requires(std::is_same_v<F, float> || std::is_same_v<F, double>)
struct Codec<F> {
    static Expect expect() { return json::expect(std::is_same_v<F, float> ? "f32" : "f64"); }
    static void write(Writer& w, F v) {
        if constexpr (std::is_same_v<F, float>) w.f32(v);
        else w.f64(v);
    }
    static F convert(double d) {
        if constexpr (std::is_same_v<F, float>) return to_f32(d);
        else return d;
    }
    static Result<void> read(Reader& r, F& out) {
        int c = r.peek();
        if (c != '-' && (c < '0' || c > '9')) return read_mismatch(r, expect());
        auto n = r.number();
        if (!n) return n.error();
        switch (n->cls) {
            case Number::Class::Unsigned: out = convert(static_cast<double>(n->u)); break;
            case Number::Class::Signed: out = convert(static_cast<double>(n->i)); break;
            case Number::Class::Float: out = convert(n->f); break;
        }
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, F& out) {
        switch (v.kind()) {
            case CapturedValue::Kind::Unsigned: out = convert(static_cast<double>(v.as_unsigned())); return ok();
            case CapturedValue::Kind::Signed: out = convert(static_cast<double>(v.as_signed())); return ok();
            case CapturedValue::Kind::Float: out = convert(v.as_float()); return ok();
            default: return decode_mismatch(v, expect());
        }
    }
};

// ---- optional: null gives absent, anything else is the value ----

template <class T>
struct Codec<std::optional<T>> {
    static Expect expect() { return Codec<T>::expect(); }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static Result<void> read(Reader& r, std::optional<T>& out) {
        if (r.peek() == 'n') {
            QEL_JSON_TRY(r.null());
            out.reset();
            return ok();
        }
        out.emplace();
        return Codec<T>::read(r, *out);
    }
    static Result<void> decode(CapturedValue&& v, std::optional<T>& out) {
        if (v.is_unit()) {
            out.reset();
            return ok();
        }
        out.emplace();
        return Codec<T>::decode(std::move(v), *out);
    }
};

// ---- lists: an array of the elements (a byte list is std::vector<std::uint8_t>) ----

template <class T>
struct Codec<std::vector<T>> {
    static Expect expect() { return json::expect("a sequence"); }
    static void write(Writer& w, const std::vector<T>& v) {
        w.raw('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) w.raw(',');
            first = false;
            Codec<T>::write(w, e);
        }
        w.raw(']');
    }
    static Result<void> read(Reader& r, std::vector<T>& out) {
        if (r.peek() != '[') return read_mismatch(r, expect());
        QEL_JSON_TRY(r.begin_array());
        out.clear();
        bool first = true;
        for (;;) {
            auto more = r.next_element(first);
            if (!more) return more.error();
            if (!*more) return ok();
            out.emplace_back();
            QEL_JSON_TRY(Codec<T>::read(r, out.back()));
        }
    }
    static Result<void> decode(CapturedValue&& v, std::vector<T>& out) {
        if (v.kind() != CapturedValue::Kind::Seq) return decode_mismatch(v, expect());
        out.clear();
        out.reserve(v.items().size());
        for (auto& item : v.items()) {
            out.emplace_back();
            QEL_JSON_TRY(Codec<T>::decode(std::move(item), out.back()));
        }
        return ok();
    }
};

// A list of bytes, with a fast path for elements written as plain digits.
template <>
struct Codec<std::vector<std::uint8_t>> {
    static Expect expect() { return json::expect("a sequence"); }
    static void write(Writer& w, const std::vector<std::uint8_t>& v) {
        w.raw('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) w.raw(',');
            w.unsigned_int(v[i]);
        }
        w.raw(']');
    }
    // Bytes read in one run before they are appended: lists of keys and hashes fit whole, so
    // the list is allocated once at its final size.
    static constexpr std::size_t kRunChunk = 256;
    static Result<void> read(Reader& r, std::vector<std::uint8_t>& out) {
        if (r.peek() != '[') return read_mismatch(r, expect());
        QEL_JSON_TRY(r.begin_array());
        out.clear();
        bool first = true;
        std::uint8_t run[kRunChunk];
        for (;;) {
            auto more = r.next_element(first);
            if (!more) return more.error();
            if (!*more) return ok();
            bool closed = false;
            if (std::size_t n = r.byte_run(run, kRunChunk, closed); n > 0) {
                out.insert(out.end(), run, run + n);
                if (closed) return ok();
                continue;
            }
            std::uint8_t b = 0;
            QEL_JSON_TRY(Codec<std::uint8_t>::read(r, b));
            out.push_back(b);
        }
    }
    static Result<void> decode(CapturedValue&& v, std::vector<std::uint8_t>& out) {
        if (v.kind() != CapturedValue::Kind::Seq) return decode_mismatch(v, expect());
        out.clear();
        out.reserve(v.items().size());
        for (auto& item : v.items()) {
            std::uint8_t b = 0;
            QEL_JSON_TRY(Codec<std::uint8_t>::decode(std::move(item), b));
            out.push_back(b);
        }
        return ok();
    }
};

// A byte buffer: written as a list of bytes, read from a list of bytes or from a JSON string
// whose UTF-8 bytes become the buffer.
struct ByteBuf {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ByteBuf&) const = default;
};

template <>
struct Codec<ByteBuf> {
    static Expect expect() { return json::expect("byte array"); }
    static void write(Writer& w, const ByteBuf& v) { Codec<std::vector<std::uint8_t>>::write(w, v.bytes); }
    static Result<void> read(Reader& r, ByteBuf& out) {
        int c = r.peek();
        if (c == '[') return Codec<std::vector<std::uint8_t>>::read(r, out.bytes);
        if (c != '"') return read_mismatch(r, expect());
        auto s = r.string();
        if (!s) return s.error();
        out.bytes.assign(s->begin(), s->end());
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, ByteBuf& out) {
        if (v.kind() == CapturedValue::Kind::Seq) return Codec<std::vector<std::uint8_t>>::decode(std::move(v), out.bytes);
        if (v.kind() != CapturedValue::Kind::Text) return decode_mismatch(v, expect());
        out.bytes.assign(v.as_text().begin(), v.as_text().end());
        return ok();
    }
};

// ---- maps with text keys: an object; a key met twice keeps the later value ----

template <class M>
concept TextKeyedMap = requires(M m, std::string k, typename M::mapped_type v) {
    typename M::key_type;
    typename M::mapped_type;
    requires std::is_same_v<typename M::key_type, std::string>;
    m.insert_or_assign(std::move(k), std::move(v));
    m.try_emplace(m.end(), std::move(k));
};

template <TextKeyedMap M>
struct Codec<M> {
    using V = typename M::mapped_type;
    static Expect expect() { return json::expect("a map"); }
    static void write(Writer& w, const M& m) {
        w.raw('{');
        bool first = true;
        for (const auto& [k, v] : m) {
            w.key(first, k);
            Codec<V>::write(w, v);
        }
        w.raw('}');
    }
    static Result<void> read(Reader& r, M& out) {
        if (r.peek() != '{') return read_mismatch(r, expect());
        QEL_JSON_TRY(r.begin_object());
        out.clear();
        bool first = true;
        std::string_view key;
        for (;;) {
            auto more = r.next_member(first, key);
            if (!more) return more.error();
            if (!*more) return ok();
            // Members written from an ordered map arrive in order: the end hint makes each
            // insertion constant time. A key met again is read over its earlier value.
            auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                       std::forward_as_tuple());
            QEL_JSON_TRY(Codec<V>::read(r, it->second));
        }
    }
    static Result<void> decode(CapturedValue&& v, M& out) {
        if (v.kind() != CapturedValue::Kind::Map) return decode_mismatch(v, expect());
        out.clear();
        for (auto& m : v.members()) {
            V value{};
            QEL_JSON_TRY(Codec<V>::decode(std::move(m.value), value));
            out.insert_or_assign(std::move(m.key), std::move(value));
        }
        return ok();
    }
};

// ---- fixed-size sequences: shared by tuples, tuple variants and records in array form ----

namespace detail {

// Reads an array of exactly N elements; read_at(integral_constant<I>) reads element I.
// Fewer elements: invalid length with `short_expect`; more: the reader's trailing errors.
template <std::size_t N, class ReadAt>
Result<void> read_fixed_array(Reader& r, const Expect& not_array, const Expect& short_expect, ReadAt&& read_at) {
    if (r.peek() != '[') return read_mismatch(r, not_array);
    QEL_JSON_TRY(r.begin_array());
    bool first = true;
    Result<void> res = ok();
    auto step = [&](auto ic) -> bool {
        auto more = r.next_element(first);
        if (!more) { res = more.error(); return false; }
        if (!*more) { res = err::invalid_length(decltype(ic)::value, short_expect); return false; }
        res = read_at(ic);
        return res.ok();
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (step(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<N>{});
    if (!res) return res;
    return r.end_array();
}

// Decodes a sequence of exactly N elements; fewer: invalid length with `short_expect`; more:
// invalid length "N elements in sequence", checked after the N elements were decoded.
template <std::size_t N, class DecodeAt>
Result<void> decode_fixed_seq(CapturedValue&& v, const Expect& not_seq, const Expect& short_expect, DecodeAt&& decode_at) {
    if (v.kind() != CapturedValue::Kind::Seq) return decode_mismatch(v, not_seq);
    auto& items = v.items();
    Result<void> res = ok();
    auto step = [&](auto ic) -> bool {
        constexpr std::size_t I = decltype(ic)::value;
        if (I >= items.size()) { res = err::invalid_length(items.size(), short_expect); return false; }
        res = decode_at(ic, std::move(items[I]));
        return res.ok();
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (step(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<N>{});
    if (!res) return res;
    if (items.size() > N) return err::invalid_length(items.size(), elements_in_sequence(N));
    return ok();
}

}  // namespace detail

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
    using T = std::tuple<Ts...>;
    static constexpr std::size_t N = sizeof...(Ts);
    static Expect expect() { return expect_count("a tuple of size ", {}, {}, {}, {}, N, {}); }
    static void write(Writer& w, const T& v) {
        w.raw('[');
        std::apply([&](const auto&... e) {
            bool first = true;
            ((first ? void(first = false) : w.raw(','), write_value(w, e)), ...);
        }, v);
        w.raw(']');
    }
    static Result<void> read(Reader& r, T& out) {
        return detail::read_fixed_array<N>(r, expect(), expect(), [&](auto ic) {
            return read_value(r, std::get<decltype(ic)::value>(out));
        });
    }
    static Result<void> decode(CapturedValue&& v, T& out) {
        return detail::decode_fixed_seq<N>(std::move(v), expect(), expect(), [&](auto ic, CapturedValue&& e) {
            return decode_value(std::move(e), std::get<decltype(ic)::value>(out));
        });
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    using T = std::pair<A, B>;
    static Expect expect() { return expect_count("a tuple of size ", {}, {}, {}, {}, 2, {}); }
    static void write(Writer& w, const T& v) {
        w.raw('[');
        write_value(w, v.first);
        w.raw(',');
        write_value(w, v.second);
        w.raw(']');
    }
    static Result<void> read(Reader& r, T& out) {
        return detail::read_fixed_array<2>(r, expect(), expect(), [&](auto ic) {
            if constexpr (decltype(ic)::value == 0) return read_value(r, out.first);
            else return read_value(r, out.second);
        });
    }
    static Result<void> decode(CapturedValue&& v, T& out) {
        return detail::decode_fixed_seq<2>(std::move(v), expect(), expect(), [&](auto ic, CapturedValue&& e) {
            if constexpr (decltype(ic)::value == 0) return decode_value(std::move(e), out.first);
            else return decode_value(std::move(e), out.second);
        });
    }
};

// ---- the captured tree itself, for payloads kept generic ----

template <>
struct Codec<CapturedValue> {
    static Expect expect() { return json::expect("any value"); }
    static void write(Writer& w, const CapturedValue& v) { w.captured(v); }
    static Result<void> read(Reader& r, CapturedValue& out) {
        auto v = r.capture();
        if (!v) return v.error();
        out = std::move(*v);
        return ok();
    }
    static Result<void> decode(CapturedValue&& v, CapturedValue& out) {
        out = std::move(v);
        return ok();
    }
};

}  // namespace qel::json
