// Tagged enumerations over std::variant: adjacently tagged ({"t":name,"c":content}, with the
// array form [name, content]) and externally tagged ("Name" or {"Name":payload}), plus plain
// C++ enums of unit variants written as their names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/codec.hpp"
#include "json/record.hpp"

namespace qel::json {

// A string literal as a template argument: UnitVariant<"Close">.
template <std::size_t N>
struct Name {
    // Public so that Name can be used as a template parameter type. The array keeps the
    // terminating zero of the literal, and view() leaves it out: for "Close" N is 6 and the view
    // has 5 characters.
    char s[N]{};
    constexpr Name(const char (&a)[N]) {  // NOLINT: implicit by design
        for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
    }
    constexpr std::string_view view() const { return {s, N - 1}; }
};

// The variant kinds. A declared record used directly as an alternative is a struct variant
// named by its RecordDecl name.
template <Name N>
struct UnitVariant {
    bool operator==(const UnitVariant&) const = default;
};
template <Name N, class T>
struct ValueVariant {
    T value{};
    bool operator==(const ValueVariant&) const = default;
};
// A single value that may be absent: written as content null, read as absent from null or,
// in the object form, from a missing content member.
template <Name N, class T>
struct OptionalVariant {
    // Default construction leaves this empty, which is what without_content relies on when the
    // object has no "c" member.
    std::optional<T> value;
    bool operator==(const OptionalVariant&) const = default;
};
template <Name N, class... Ts>
struct TupleVariant {
    std::tuple<Ts...> value;
    bool operator==(const TupleVariant&) const = default;
};

// Chosen at compile time through VariantInfo; the codecs branch on it with if constexpr, so a new
// style needs a branch in writing, in both content readers and in without_content.
enum class Style { Unit, Value, Optional, Tuple, Struct };

// The primary template has no definition, so an alternative that matches none of the
// specialisations below is a compile error rather than a variant without a name.
template <class A>
struct VariantInfo;
template <Name N>
struct VariantInfo<UnitVariant<N>> {
    static constexpr Style style = Style::Unit;
    static constexpr std::string_view name = N.view();
};
template <Name N, class T>
struct VariantInfo<ValueVariant<N, T>> {
    static constexpr Style style = Style::Value;
    static constexpr std::string_view name = N.view();
};
template <Name N, class T>
struct VariantInfo<OptionalVariant<N, T>> {
    static constexpr Style style = Style::Optional;
    static constexpr std::string_view name = N.view();
};
template <Name N, class... Ts>
struct VariantInfo<TupleVariant<N, Ts...>> {
    static constexpr Style style = Style::Tuple;
    static constexpr std::string_view name = N.view();
    // The number of content elements; the readers demand an array of this length, and
    // tuple_short_expect prints it.
    static constexpr std::size_t size = sizeof...(Ts);
};
// Takes the name from the record declaration, so renaming a record there also changes its tag in
// the JSON.
template <DeclaredRecord R>
struct VariantInfo<R> {
    static constexpr Style style = Style::Struct;
    static constexpr std::string_view name = RecordDecl<R>::name;
};

// Inherits from std::variant to keep its constructors and assignment, and adds the constants the
// codec needs. A type derived from this one still matches AdjacentEnumType, because the concept
// looks only for json_adjacent and variant_type.
template <Name EnumName, class... Alts>
struct AdjacentEnum : std::variant<Alts...> {
    using variant_type = std::variant<Alts...>;
    using variant_type::variant_type;
    using variant_type::operator=;
    static constexpr std::string_view json_enum_name = EnumName.view();
    static constexpr bool json_adjacent = true;
    // The pack expands in declaration order, so json_names[i] belongs to alternative i. Reordering
    // alternatives keeps the named forms working but changes which variant a numeric index selects
    // in decode_array_tag.
    static constexpr std::array<std::string_view, sizeof...(Alts)> json_names{VariantInfo<Alts>::name...};
    // Hands std::visit the plain std::variant base instead of the derived type.
    variant_type& as_variant() { return *this; }
    const variant_type& as_variant() const { return *this; }
};

// Has the same layout as AdjacentEnum but carries json_external, and this marker alone decides
// that ExternalCodec handles the type.
template <Name EnumName, class... Alts>
struct ExternalEnum : std::variant<Alts...> {
    using variant_type = std::variant<Alts...>;
    using variant_type::variant_type;
    using variant_type::operator=;
    static constexpr std::string_view json_enum_name = EnumName.view();
    static constexpr bool json_external = true;
    static constexpr std::array<std::string_view, sizeof...(Alts)> json_names{VariantInfo<Alts>::name...};
    // ExternalCodec treats each alternative that is not a unit as one with a mandatory payload in
    // its value member. Optional, tuple and struct alternatives are therefore refused at compile
    // time.
    static_assert(((VariantInfo<Alts>::style == Style::Unit || VariantInfo<Alts>::style == Style::Value) && ...),
                  "externally tagged variants are unit or single-value variants");
    variant_type& as_variant() { return *this; }
    const variant_type& as_variant() const { return *this; }
};

// Plain C++ enums whose enumerators 0..N-1 are unit variants, written as their names and read
// like an externally tagged enumeration of unit variants. Specialise with
//   static constexpr std::array<std::string_view, N> names = {...};
template <class E>
struct EnumNames;

// ---- tag and name helpers shared by all enumerations (enum.cpp) ----
namespace detail {

// Does not own the names. The codecs build it over static constexpr arrays, so the pointer stays
// valid for the whole run of the program.
struct Names {
    const std::string_view* data;
    std::size_t size;
};

// A name to its index, or the unknown-variant error listing the names.
Result<std::size_t> match_variant(std::string_view name, Names names);

// Text road, externally tagged head: a JSON string (in_object false), or "{", a key naming a
// variant and ":" (in_object true; the reader then stands before the payload, and
// close_object() must follow it).
struct ExternalHead {
    std::size_t index;
    // Tells the caller whether a closing brace is still to be read.
    bool in_object;
};
Result<ExternalHead> read_external_head(Reader& r, Names names);

// Captured road, externally tagged head: a text (payload null) or a map of exactly one member
// (payload its value).
struct CapturedHead {
    std::size_t index;
    // Points into the captured value that was decoded and is valid only as long as that value
    // lives.
    CapturedValue* payload;
};
Result<CapturedHead> decode_external_head(CapturedValue& v, Names names);

// The "t" member of an adjacently tagged object: a name, or {name: null} (captured: null or {}).
Result<std::size_t> read_tag(Reader& r, Names names);
Result<std::size_t> decode_tag(CapturedValue&& v, Names names);
// The first element of the array form: a JSON string only on the text road; a text or a
// variant index on the captured road.
Result<std::size_t> read_array_tag(Reader& r, Names names);
Result<std::size_t> decode_array_tag(CapturedValue&& v, Names names);

// A unit payload inside an externally tagged object: null (captured: null or {}).
Result<void> read_unit_payload(Reader& r);
Result<void> decode_unit_payload(const CapturedValue& v);

// "invalid type: unit variant, expected newtype variant"
Error newtype_as_name();

}  // namespace detail

// ---- adjacently tagged ----

template <class E>
concept AdjacentEnumType = requires {
    E::json_adjacent;
    typename E::variant_type;
};

// Reading first turns the tag into an index and then calls the table entry for that index, which
// creates the alternative and fills it. Text is read directly when the tag is already known;
// content met before its tag is captured and goes through the decoders instead. Both roads must
// therefore accept the same content for a variant.
template <AdjacentEnumType E>
struct AdjacentCodec {
    using V = typename E::variant_type;
    static constexpr std::size_t N = std::variant_size_v<V>;
    static constexpr detail::Names names{E::json_names.data(), N};

    // The expectation for the enumeration as a whole, used when the value is neither an object nor
    // an array, or when the array lacks its tag or content.
    static Expect whole() { return expect("adjacently tagged enum ", E::json_enum_name); }

    template <std::size_t I>
    using Alt = std::variant_alternative_t<I, V>;
    template <std::size_t I>
    static constexpr Style style = VariantInfo<Alt<I>>::style;
    template <std::size_t I>
    static constexpr std::string_view vname = VariantInfo<Alt<I>>::name;

    template <std::size_t I>
    static Expect content_expect() {
        // Value and Optional variants would fall into the last branch, but their content is handed
        // to read_value and decode_value, which are not given this expectation.
        constexpr Style s = style<I>;
        if constexpr (s == Style::Unit) return expect("unit variant ", E::json_enum_name, "::", vname<I>);
        else if constexpr (s == Style::Tuple) return expect("tuple variant ", E::json_enum_name, "::", vname<I>);
        else return expect("struct variant ", E::json_enum_name, "::", vname<I>);
    }
    template <std::size_t I>
    static Expect tuple_short_expect() {
        // Used when the content array has the wrong length. For a tuple variant MoveTo of two
        // integers in Data it reads "tuple variant Data::MoveTo with 2 elements".
        return Expect{{"tuple variant ", E::json_enum_name, "::", vname<I>, " with "},
                      static_cast<std::int64_t>(VariantInfo<Alt<I>>::size), " elements"};
    }

    // ---- writing: {"t":name} plus ,"c":content for variants with a payload ----
    static void write(Writer& w, const E& v) {
        // A unit variant Close gives {"t":"Close"}, and a value variant Theme holding dark gives
        // {"t":"Theme","c":"dark"}. The name is written raw between the quotes, so variant names
        // must not contain characters that JSON has to escape.
        std::visit([&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            w.raw("{\"t\":\"");
            w.raw(VariantInfo<A>::name);
            w.raw('"');
            constexpr Style s = VariantInfo<A>::style;
            if constexpr (s != Style::Unit) {
                w.raw(",\"c\":");
                // A struct alternative is itself the content and has no value member, so the
                // record codec writes it directly.
                if constexpr (s == Style::Struct) RecordCodec<A>::write(w, alt);
                else write_value(w, alt.value);
            }
            w.raw('}');
        }, v.as_variant());
    }

    // ---- content of variant I, from text ----
    template <std::size_t I>
    static Result<void> read_content(Reader& r, E& out) {
        // The alternative is switched before its content is read, so after an error out may hold a
        // default or partly filled value of variant I. The reference stays valid because nothing
        // else is emplaced during the read.
        auto& alt = out.template emplace<I>();
        constexpr Style s = style<I>;
        if constexpr (s == Style::Unit) {
            // One character is enough to choose the road, since no other JSON value starts with n;
            // r.null() then reads the literal itself.
            if (r.peek() == 'n') return r.null();
            return read_mismatch(r, content_expect<I>());
        } else if constexpr (s == Style::Value || s == Style::Optional) {
            return read_value(r, alt.value);
        } else if constexpr (s == Style::Tuple) {
            constexpr std::size_t n = VariantInfo<Alt<I>>::size;
            // The callback is called with the position as a compile-time constant, which std::get
            // needs to pick the tuple slot and with it the element type.
            return detail::read_fixed_array<n>(r, content_expect<I>(), tuple_short_expect<I>(), [&](auto ic) {
                return read_value(r, std::get<decltype(ic)::value>(alt.value));
            });
        } else {
            return RecordCodec<Alt<I>>::read(r, alt, content_expect<I>(), false);
        }
    }

    // ---- content of variant I, from a captured value ----
    template <std::size_t I>
    static Result<void> decode_content(CapturedValue&& v, E& out) {
        // Mirrors read_content style by style; change the two together, or the result will depend
        // on the order of "t" and "c" in the object.
        auto& alt = out.template emplace<I>();
        constexpr Style s = style<I>;
        if constexpr (s == Style::Unit) {
            // Only a unit value counts here. The empty map that decode_unit_payload also accepts
            // for tags is not looked for.
            if (v.is_unit()) return ok();
            return decode_mismatch(v, content_expect<I>());
        } else if constexpr (s == Style::Value || s == Style::Optional) {
            return decode_value(std::move(v), alt.value);
        } else if constexpr (s == Style::Tuple) {
            constexpr std::size_t n = VariantInfo<Alt<I>>::size;
            return detail::decode_fixed_seq<n>(std::move(v), content_expect<I>(), tuple_short_expect<I>(),
                                               [&](auto ic, CapturedValue&& e) {
                                                   return decode_value(std::move(e), std::get<decltype(ic)::value>(alt.value));
                                               });
        } else {
            return RecordCodec<Alt<I>>::decode(std::move(v), alt, content_expect<I>(), false);
        }
    }

    // ---- an object that closed without "c": unit and optional variants only ----
    template <std::size_t I>
    static Result<void> without_content(E& out) {
        // Creating the alternative is all that is needed: a unit has no state and an optional
        // starts out empty. For the other styles a missing "c" is an error, and out is left as it
        // was.
        if constexpr (style<I> == Style::Unit || style<I> == Style::Optional) {
            out.template emplace<I>();
            return ok();
        } else {
            return err::missing_field("c");
        }
    }

    using ReadFn = Result<void> (*)(Reader&, E&);
    using DecodeFn = Result<void> (*)(CapturedValue&&, E&);
    using AbsentFn = Result<void> (*)(E&);
    // The tag is known only at run time, while the variant index must be a template argument. The
    // table bridges the two: entry i is the instance for alternative i, so a tag index below N can
    // be used without a further check.
    static constexpr std::array<ReadFn, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ReadFn, N>{&read_content<I>...};
    }(std::make_index_sequence<N>{});
    static constexpr std::array<DecodeFn, N> decoders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<DecodeFn, N>{&decode_content<I>...};
    }(std::make_index_sequence<N>{});
    static constexpr std::array<AbsentFn, N> absent = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<AbsentFn, N>{&without_content<I>...};
    }(std::make_index_sequence<N>{});

    // ---- text road: the object form (either member order) or the array form ----
    static Result<void> read(Reader& r, E& out) {
        int c = r.peek();
        if (c == '{') {
            QEL_JSON_TRY(r.begin_object());
            bool first = true;
            std::string_view key;
            std::optional<std::size_t> tag;
            bool have_content = false;
            // Filled only when "c" comes before "t"; the type of the content is not known at that
            // point, so it is kept as a generic tree.
            CapturedValue held;  // content that came before the tag
            for (;;) {
                auto more = r.next_member(first, key);
                if (!more) return more.error();
                if (!*more) break;
                if (key == "t") {
                    // Checked before the value is read, so the second "t" is reported even if its
                    // own value would be wrong.
                    if (tag) return err::duplicate_field("t");
                    auto t = detail::read_tag(r, names);
                    if (!t) return t.error();
                    tag = *t;
                    // In {"c":"dark","t":"Theme"} the text dark is captured first. The tag then
                    // gives the index of Theme, and the held value is moved into the decoder for
                    // that index.
                    if (have_content) QEL_JSON_TRY(decoders[*tag](std::move(held), out));
                } else if (key == "c") {
                    if (have_content) return err::duplicate_field("c");
                    // Set before the content is read, and it covers both cases below. It guards
                    // against a second "c" and tells the tag branch that held is filled.
                    have_content = true;
                    if (tag) {
                        // With the tag already known the content goes straight from the text into
                        // out, without building a tree.
                        QEL_JSON_TRY(readers[*tag](r, out));
                    } else {
                        auto v = r.capture();
                        if (!v) return v.error();
                        held = std::move(*v);
                    }
                } else {
                    // Members with other names are ignored, but their values still have to be
                    // consumed to reach the next member.
                    QEL_JSON_TRY(r.skip());
                }
            }
            // Reported only after the whole object has been read, since the tag may come last. It
            // takes precedence over missing content: {} complains about "t", not "c".
            if (!tag) return err::missing_field("t");
            if (!have_content) return absent[*tag](out);
            return ok();
        }
        if (c == '[') {
            QEL_JSON_TRY(r.begin_array());
            bool first = true;
            auto more = r.next_element(first);
            if (!more) return more.error();
            // An empty array is reported with length 0, and an array holding just the tag with
            // length 1 below.
            if (!*more) return err::invalid_length(0, whole());
            auto t = detail::read_array_tag(r, names);
            if (!t) return t.error();
            more = r.next_element(first);
            if (!more) return more.error();
            // The array form needs its second element even for variants without a payload:
            // ["Close"] fails here, while ["Close",null] is accepted for a unit variant.
            if (!*more) return err::invalid_length(1, whole());
            QEL_JSON_TRY(readers[*t](r, out));
            return r.end_array();
        }
        return read_mismatch(r, whole());
    }

    // ---- captured road ----
    static Result<void> decode(CapturedValue&& v, E& out) {
        if (v.kind() == CapturedValue::Kind::Seq) {
            auto& items = v.items();
            if (items.empty()) return err::invalid_length(0, whole());
            // The tag is decoded before the length is checked, so a single element with an unknown
            // name reports the name and not the length.
            auto t = detail::decode_array_tag(std::move(items[0]), names);
            if (!t) return t.error();
            if (items.size() < 2) return err::invalid_length(1, whole());
            QEL_JSON_TRY(decoders[*t](std::move(items[1]), out));
            // Checked after the content, so an error in the content comes first. Three elements
            // give "invalid length 3, expected 2 elements in sequence".
            if (items.size() > 2) return err::invalid_length(items.size(), elements_in_sequence(2));
            return ok();
        }
        if (v.kind() == CapturedValue::Kind::Map) {
            std::optional<std::size_t> tag;
            // Null until "c" is seen. It points at the member's value inside v, which stays in
            // place because the loop never adds or removes members.
            CapturedValue* content = nullptr;
            for (auto& m : v.members()) {
                if (m.key == "t") {
                    if (tag) return err::duplicate_field("t");
                    auto t = detail::decode_tag(std::move(m.value), names);
                    if (!t) return t.error();
                    tag = *t;
                    // Here the content came first, and the "c" branch handles the opposite order.
                    // Since repeated members are refused, the content is decoded and moved from
                    // only once.
                    if (content) QEL_JSON_TRY(decoders[*tag](std::move(*content), out));
                } else if (m.key == "c") {
                    if (content) return err::duplicate_field("c");
                    content = &m.value;
                    if (tag) QEL_JSON_TRY(decoders[*tag](std::move(m.value), out));
                }
            }
            if (!tag) return err::missing_field("t");
            // No "c" was met, so the variant itself decides whether that is allowed.
            if (!content) return absent[*tag](out);
            return ok();
        }
        return decode_mismatch(v, whole());
    }
};

// Connects the enumeration to the generic codec interface, so it can be a member, an element or
// the content of another declared type.
template <AdjacentEnumType E>
struct Codec<E> {
    static Expect expect() { return AdjacentCodec<E>::whole(); }
    static void write(Writer& w, const E& v) { AdjacentCodec<E>::write(w, v); }
    static Result<void> read(Reader& r, E& out) { return AdjacentCodec<E>::read(r, out); }
    static Result<void> decode(CapturedValue&& v, E& out) { return AdjacentCodec<E>::decode(std::move(v), out); }
};

// ---- externally tagged ----

template <class E>
concept ExternalEnumType = requires {
    E::json_external;
    typename E::variant_type;
};

// Both roads parse the head first and then dispatch on its index. The head also says whether a
// payload follows, because a bare name and an object are accepted or refused depending on the
// variant.
template <ExternalEnumType E>
struct ExternalCodec {
    using V = typename E::variant_type;
    static constexpr std::size_t N = std::variant_size_v<V>;
    static constexpr detail::Names names{E::json_names.data(), N};
    template <std::size_t I>
    using Alt = std::variant_alternative_t<I, V>;

    static void write(Writer& w, const E& v) {
        std::visit([&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            // A unit variant Alt is written as "Alt", and a value variant Raw holding 7 as
            // {"Raw":7}. As in the adjacent form, the names are not escaped.
            if constexpr (VariantInfo<A>::style == Style::Unit) {
                w.raw('"');
                w.raw(VariantInfo<A>::name);
                w.raw('"');
            } else {
                w.raw("{\"");
                w.raw(VariantInfo<A>::name);
                w.raw("\":");
                write_value(w, alt.value);
                w.raw('}');
            }
        }, v.as_variant());
    }

    template <std::size_t I>
    static Result<void> read_at(Reader& r, E& out, bool in_object) {
        // Switches out to the variant before the payload is checked, so a failed read can leave it
        // holding a default value.
        auto& alt = out.template emplace<I>();
        if constexpr (VariantInfo<Alt<I>>::style == Style::Unit) {
            (void)alt;
            // A bare name has no brace to close, so it must return before the close_object() at
            // the end.
            if (!in_object) return ok();
            QEL_JSON_TRY(detail::read_unit_payload(r));
        } else {
            // A bare "Layout" names a variant that needs a value, which gives "invalid type: unit
            // variant, expected newtype variant".
            if (!in_object) return detail::newtype_as_name();
            QEL_JSON_TRY(read_value(r, alt.value));
        }
        return r.close_object();
    }

    template <std::size_t I>
    static Result<void> decode_at(CapturedValue* payload, E& out) {
        auto& alt = out.template emplace<I>();
        if constexpr (VariantInfo<Alt<I>>::style == Style::Unit) {
            (void)alt;
            // Null means the captured value was a bare name, the same case as in_object being
            // false in read_at.
            if (!payload) return ok();
            return detail::decode_unit_payload(*payload);
        } else {
            if (!payload) return detail::newtype_as_name();
            return decode_value(std::move(*payload), alt.value);
        }
    }

    using ReadFn = Result<void> (*)(Reader&, E&, bool);
    using DecodeFn = Result<void> (*)(CapturedValue*, E&);
    static constexpr std::array<ReadFn, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ReadFn, N>{&read_at<I>...};
    }(std::make_index_sequence<N>{});
    static constexpr std::array<DecodeFn, N> decoders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<DecodeFn, N>{&decode_at<I>...};
    }(std::make_index_sequence<N>{});

    static Result<void> read(Reader& r, E& out) {
        auto head = detail::read_external_head(r, names);
        if (!head) return head.error();
        // The flag is passed on because only read_at can read the payload, and it must do so
        // before the closing brace.
        return readers[head->index](r, out, head->in_object);
    }
    static Result<void> decode(CapturedValue&& v, E& out) {
        auto head = detail::decode_external_head(v, names);
        if (!head) return head.error();
        // The payload pointer refers into v, which lives until the decoder returns.
        return decoders[head->index](head->payload, out);
    }
};

template <ExternalEnumType E>
struct Codec<E> {
    // The qualified name is needed because this member function hides the free function expect
    // inside the class.
    static Expect expect() { return json::expect(E::json_enum_name); }
    static void write(Writer& w, const E& v) { ExternalCodec<E>::write(w, v); }
    static Result<void> read(Reader& r, E& out) { return ExternalCodec<E>::read(r, out); }
    static Result<void> decode(CapturedValue&& v, E& out) { return ExternalCodec<E>::decode(std::move(v), out); }
};

// ---- plain C++ enums of unit variants ----

template <class E>
    requires(std::is_enum_v<E> && requires { EnumNames<E>::names; })
struct Codec<E> {
    // A reference to the array in the specialisation, so the names pointer below refers to static
    // storage.
    static constexpr auto& table = EnumNames<E>::names;
    static constexpr detail::Names names{table.data(), table.size()};
    static Expect expect() { return json::expect("variant identifier"); }
    static void write(Writer& w, E v) {
        w.raw('"');
        // The enumerator's value is used as the index without a range check, so v must be one of 0
        // to N-1 and the names must follow the order of the enumerators.
        w.raw(table[static_cast<std::size_t>(v)]);
        w.raw('"');
    }
    static Result<void> read(Reader& r, E& out) {
        auto head = detail::read_external_head(r, names);
        if (!head) return head.error();
        // Assigned before the payload is checked: for {"Left":5} the call fails, but out already
        // holds Left. The cast needs no range check, since the index comes from a match in names.
        out = static_cast<E>(head->index);
        if (!head->in_object) return ok();
        QEL_JSON_TRY(detail::read_unit_payload(r));
        return r.close_object();
    }
    static Result<void> decode(CapturedValue&& v, E& out) {
        auto head = detail::decode_external_head(v, names);
        if (!head) return head.error();
        out = static_cast<E>(head->index);
        if (!head->payload) return ok();
        // On this road {"Left":null} and {"Left":{}} are both accepted, as unit payloads may be an
        // empty map once captured.
        return detail::decode_unit_payload(*head->payload);
    }
};

}  // namespace qel::json
