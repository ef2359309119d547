// Declared records: how a record is written, read from text and decoded from a captured value.
// Everything about reading a record is in RecordCodec below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.hpp"

namespace qel::json {

// Field flags.
inline constexpr unsigned kStrictField = 1u;  // in a lenient record: this field's errors fail the record
inline constexpr unsigned kOmitEmpty = 2u;    // not written when the value is empty()

template <class R, class M>
struct FieldDecl {
    using Type = M;
    std::string_view name;
    M R::*member;
    unsigned flags;
};

template <class R, class M>
constexpr FieldDecl<R, M> field(std::string_view name, M R::*member, unsigned flags = 0) {
    return {name, member, flags};
}

// Strict: every field required, every value must fit. Lenient: a missing field keeps its
// default, and a value that does not fit gives the default too (see read_lenient).
enum class Rules { Strict, Lenient };
// None: objects only. Exact: also an array of exactly the fields' count. UpTo: also an array of
// at most that many values, the missing tail keeping defaults.
enum class ArrayForm { None, Exact, UpTo };

// Specialise for each record type:
//   static constexpr std::string_view name = "Cursor";
//   static constexpr auto fields = std::make_tuple(field("x", &Cursor::x), ...);
//   static constexpr Rules rules = Rules::Lenient;        // optional, default Strict
//   static constexpr ArrayForm array_form = ArrayForm::Exact;  // optional, default None
template <class R>
struct RecordDecl;

template <class R>
concept DeclaredRecord = requires {
    RecordDecl<R>::name;
    RecordDecl<R>::fields;
};

template <DeclaredRecord R>
struct RecordCodec {
    using D = RecordDecl<R>;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cv_t<decltype(D::fields)>>;
    static_assert(N <= 64, "records hold at most 64 fields");

    static constexpr Rules rules = [] {
        if constexpr (requires { D::rules; }) return D::rules;
        else return Rules::Strict;
    }();
    static constexpr ArrayForm array_form = [] {
        if constexpr (requires { D::array_form; }) return D::array_form;
        else return ArrayForm::None;
    }();
    static constexpr std::array<std::string_view, N> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{std::get<I>(D::fields).name...};
    }(std::make_index_sequence<N>{});

    static Expect plain_expect() { return expect("struct ", D::name); }
    static Expect short_expect() { return expect_count("struct ", D::name, " with ", {}, {}, N, " elements"); }

    // Member name to field index; N for any other name (the member is skipped).
    static std::size_t match(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i].size() == key.size() && names[i][0] == key[0] && names[i] == key) return i;
        return N;
    }

    // ---- writing: an object with the fields in declaration order ----
    static void write(Writer& w, const R& v) {
        w.raw('{');
        bool first = true;
        std::apply([&](const auto&... f) { (write_field(w, first, f, v), ...); }, D::fields);
        w.raw('}');
    }

    // ---- text road ----
    // `expected` names the record in errors ("struct Cursor", "struct variant Data::Login");
    // `allow_array` is false for struct-variant payloads, which are objects only.
    static Result<void> read(Reader& r, R& out, const Expect& expected, bool allow_array) {
        int c = r.peek();
        if (c == '{') return read_object(r, out);
        if (c == '[') {
            if (array_form == ArrayForm::None || !allow_array) {
                QEL_JSON_TRY(r.check_depth());
                return err::invalid_type("sequence", expected);
            }
            return read_array(r, out);
        }
        return read_mismatch(r, expected);
    }

    static Result<void> read_object(Reader& r, R& out) {
        QEL_JSON_TRY(r.begin_object());
        out = R{};
        std::uint64_t seen = 0;
        bool first = true;
        std::string_view key;
        for (;;) {
            auto more = r.next_member(first, key);
            if (!more) return more.error();
            if (!*more) break;
            std::size_t i = match(key);
            if (i == N) {
                QEL_JSON_TRY(r.skip());
                continue;
            }
            // A repeated field fails before its second value is looked at.
            if (seen & (std::uint64_t{1} << i)) return err::duplicate_field(names[i]);
            seen |= std::uint64_t{1} << i;
            QEL_JSON_TRY(readers[i](r, out));
        }
        return check_missing(seen);
    }

    static Result<void> read_array(Reader& r, R& out) {
        out = R{};
        if constexpr (array_form == ArrayForm::Exact) {
            return detail::read_fixed_array<N>(r, plain_expect(), short_expect(),
                                               [&](auto ic) { return readers[decltype(ic)::value](r, out); });
        } else {
            QEL_JSON_TRY(r.begin_array());
            bool first = true;
            for (std::size_t i = 0; i < N; ++i) {
                auto more = r.next_element(first);
                if (!more) return more.error();
                if (!*more) return ok();  // the remaining fields keep their defaults
                QEL_JSON_TRY(readers[i](r, out));
            }
            return r.end_array();
        }
    }

    // ---- captured road ----
    static Result<void> decode(CapturedValue&& v, R& out, const Expect& expected, bool allow_array) {
        if (v.kind() == CapturedValue::Kind::Map) return decode_map(std::move(v), out);
        if (v.kind() == CapturedValue::Kind::Seq && array_form != ArrayForm::None && allow_array)
            return decode_seq(std::move(v), out);
        return decode_mismatch(v, expected);
    }

    static Result<void> decode_map(CapturedValue&& v, R& out) {
        out = R{};
        std::uint64_t seen = 0;
        for (auto& m : v.members()) {
            std::size_t i = match(m.key);
            if (i == N) continue;
            if (seen & (std::uint64_t{1} << i)) return err::duplicate_field(names[i]);
            seen |= std::uint64_t{1} << i;
            QEL_JSON_TRY(decoders[i](std::move(m.value), out));
        }
        return check_missing(seen);
    }

    static Result<void> decode_seq(CapturedValue&& v, R& out) {
        out = R{};
        if constexpr (array_form == ArrayForm::Exact) {
            return detail::decode_fixed_seq<N>(std::move(v), plain_expect(), short_expect(),
                                               [&](auto ic, CapturedValue&& e) {
                                                   return decoders[decltype(ic)::value](std::move(e), out);
                                               });
        } else {
            auto& items = v.items();
            for (std::size_t i = 0; i < N && i < items.size(); ++i)
                QEL_JSON_TRY(decoders[i](std::move(items[i]), out));
            if (items.size() > N) return err::invalid_length(items.size(), elements_in_sequence(N));
            return ok();
        }
    }

private:
    template <class F>
    static void write_field(Writer& w, bool& first, const F& f, const R& v) {
        const auto& value = v.*(f.member);
        if constexpr (requires { value.empty(); }) {
            if ((f.flags & kOmitEmpty) && value.empty()) return;
        }
        w.plain_key(first, f.name);
        write_value(w, value);
    }

    static Result<void> check_missing(std::uint64_t seen) {
        if constexpr (rules == Rules::Strict) {
            for (std::size_t i = 0; i < N; ++i)
                if (!(seen & (std::uint64_t{1} << i))) return err::missing_field(names[i]);
        }
        return ok();
    }

    template <std::size_t I>
    static constexpr bool lenient_field() {
        return rules == Rules::Lenient && !(std::get<I>(D::fields).flags & kStrictField);
    }

    // A lenient value on the text road. A scalar that does not fit is consumed and the field
    // keeps its default; an array or object of a kind the field does not take is left unread
    // (the record then fails where a "," or its end belongs); an array or object of the right
    // kind that fails inside is passed over whole. Syntax errors always fail.
    template <class M>
    static Result<void> read_lenient(Reader& r, M& slot) {
        auto mark = r.mark();
        auto res = read_value(r, slot);
        if (res.ok() || r.syntax_failed()) return res;
        slot = M{};
        if (r.offset() == mark.pos) return ok();
        r.reset(mark);
        return r.skip();
    }

    template <std::size_t I>
    static Result<void> read_field(Reader& r, R& out) {
        auto& slot = out.*(std::get<I>(D::fields).member);
        if constexpr (lenient_field<I>()) return read_lenient(r, slot);
        else return read_value(r, slot);
    }

    // On the captured road a lenient value that does not fit gives the default, whatever its kind.
    template <std::size_t I>
    static Result<void> decode_field(CapturedValue&& v, R& out) {
        auto& slot = out.*(std::get<I>(D::fields).member);
        auto res = decode_value(std::move(v), slot);
        if constexpr (lenient_field<I>()) {
            if (!res) slot = std::remove_reference_t<decltype(slot)>{};
            return ok();
        } else {
            return res;
        }
    }

    using ReadFn = Result<void> (*)(Reader&, R&);
    using DecodeFn = Result<void> (*)(CapturedValue&&, R&);
    static constexpr std::array<ReadFn, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ReadFn, N>{&read_field<I>...};
    }(std::make_index_sequence<N>{});
    static constexpr std::array<DecodeFn, N> decoders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<DecodeFn, N>{&decode_field<I>...};
    }(std::make_index_sequence<N>{});
};

// A declared record as a plain value: "struct R" in errors, array form as declared.
template <DeclaredRecord R>
struct Codec<R> {
    static Expect expect() { return RecordCodec<R>::plain_expect(); }
    static void write(Writer& w, const R& v) { RecordCodec<R>::write(w, v); }
    static Result<void> read(Reader& r, R& out) { return RecordCodec<R>::read(r, out, expect(), true); }
    static Result<void> decode(CapturedValue&& v, R& out) {
        return RecordCodec<R>::decode(std::move(v), out, expect(), true);
    }
};

}  // namespace qel::json

// QEL_JSON_RECORD(Type, "Name", field1, field2, ...): a strict record whose JSON member names
// are the C++ member names, in this order. For lenient records, array forms or flags, write
// the RecordDecl specialisation out (see json.hpp).
#define QEL_JSON_F_(T, m) ::qel::json::field(#m, &T::m)
#define QEL_JSON_EXPAND_(x) x
#define QEL_JSON_FE_1(T, a) QEL_JSON_F_(T, a)
#define QEL_JSON_FE_2(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_1(T, __VA_ARGS__))
#define QEL_JSON_FE_3(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_2(T, __VA_ARGS__))
#define QEL_JSON_FE_4(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_3(T, __VA_ARGS__))
#define QEL_JSON_FE_5(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_4(T, __VA_ARGS__))
#define QEL_JSON_FE_6(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_5(T, __VA_ARGS__))
#define QEL_JSON_FE_7(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_6(T, __VA_ARGS__))
#define QEL_JSON_FE_8(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_7(T, __VA_ARGS__))
#define QEL_JSON_FE_9(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_8(T, __VA_ARGS__))
#define QEL_JSON_FE_10(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_9(T, __VA_ARGS__))
#define QEL_JSON_FE_11(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_10(T, __VA_ARGS__))
#define QEL_JSON_FE_12(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_11(T, __VA_ARGS__))
#define QEL_JSON_FE_13(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_12(T, __VA_ARGS__))
#define QEL_JSON_FE_14(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_13(T, __VA_ARGS__))
#define QEL_JSON_FE_15(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_14(T, __VA_ARGS__))
#define QEL_JSON_FE_16(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_15(T, __VA_ARGS__))
#define QEL_JSON_FE_17(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_16(T, __VA_ARGS__))
#define QEL_JSON_FE_18(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_17(T, __VA_ARGS__))
#define QEL_JSON_FE_19(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_18(T, __VA_ARGS__))
#define QEL_JSON_FE_20(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_19(T, __VA_ARGS__))
#define QEL_JSON_FE_21(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_20(T, __VA_ARGS__))
#define QEL_JSON_FE_22(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_21(T, __VA_ARGS__))
#define QEL_JSON_FE_23(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_22(T, __VA_ARGS__))
#define QEL_JSON_FE_24(T, a, ...) QEL_JSON_F_(T, a), QEL_JSON_EXPAND_(QEL_JSON_FE_23(T, __VA_ARGS__))
#define QEL_JSON_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, \
                        _19, _20, _21, _22, _23, _24, N, ...) N
#define QEL_JSON_NARGS_(...) \
    QEL_JSON_EXPAND_(QEL_JSON_COUNT_(__VA_ARGS__, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1))
#define QEL_JSON_CAT2_(a, b) a##b
#define QEL_JSON_CAT_(a, b) QEL_JSON_CAT2_(a, b)
#define QEL_JSON_FIELDS_(T, ...) QEL_JSON_EXPAND_(QEL_JSON_CAT_(QEL_JSON_FE_, QEL_JSON_NARGS_(__VA_ARGS__))(T, __VA_ARGS__))

#define QEL_JSON_RECORD(T, NAME, ...)                                               \
    template <>                                                                     \
    struct qel::json::RecordDecl<T> {                                               \
        static constexpr std::string_view name = NAME;                              \
        static constexpr auto fields = std::make_tuple(QEL_JSON_FIELDS_(T, __VA_ARGS__)); \
    }
