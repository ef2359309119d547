// JSON of this system: compact writer, pull reader, captured values and the codec engine that
// reads every declared type on two roads (straight from the text, or from a captured value when
// a tagged value's content came before its tag) and writes it.
//
// Using it:
//   std::string s = qel::json::to_json(value);
//   qel::Result<T> v = qel::json::from_json<T>(text);   // errors end with " at line L column C"
//
// Declaring types. Declarations go at global namespace scope (they specialise templates of
// qel::json). Every member type must itself be codable: std::string, bool, the integer types
// (named i8..u64 in errors), float (f32, written in the shortest form), double, char32_t
// (one character), std::optional, std::vector (std::vector<std::uint8_t> is a list of bytes),
// ByteBuf (a list of bytes, also read from a JSON string), maps with std::string keys,
// std::pair and std::tuple ("a tuple of size n"), CapturedValue, and the declared types below.
//
// 1. A strict record (every field required, members in any order, unknown members skipped,
//    a repeated field an error, written in declaration order):
//      struct ChatMessage { std::string text; };
//      QEL_JSON_RECORD(ChatMessage, "ChatMessage", text);
//
// 2. A lenient record, with an array form, flags, or member names that are not the C++ names:
//      template <> struct qel::json::RecordDecl<Config> {
//          static constexpr std::string_view name = "Config";            // "struct Config"
//          static constexpr auto rules = qel::json::Rules::Lenient;      // missing/unfit -> default
//          static constexpr auto array_form = qel::json::ArrayForm::UpTo;  // [v0, v1, ...]
//          static constexpr auto fields = std::make_tuple(
//              qel::json::field("id", &Config::id, qel::json::kOmitEmpty),  // not written when empty
//              qel::json::field("socks", &Config::socks, qel::json::kStrictField));  // errors fail
//      };
//    ArrayForm::Exact takes an array of exactly the field count ("struct Cursor with 5 elements").
//
// 3. An adjacently tagged enumeration ({"t":"Name","c":content}, also [name, content]):
//      using Close = qel::json::UnitVariant<"Close">;                   // no content
//      using Theme = qel::json::ValueVariant<"Theme", std::string>;      // content is the value
//      using NatType = qel::json::OptionalVariant<"NatType", std::int32_t>;  // may lack content
//      using MoveTo = qel::json::TupleVariant<"MoveTo", std::int32_t, std::int32_t>;
//      // a declared record used directly is a struct variant named by its record name:
//      struct Data : qel::json::AdjacentEnum<"Data", Close, Theme, NatType, MoveTo, ChatMessage> {
//          using AdjacentEnum::AdjacentEnum;
//          using AdjacentEnum::operator=;
//      };
//    The texts follow: "adjacently tagged enum Data", "unit variant Data::Close",
//    "tuple variant Data::MoveTo (with 2 elements)", "struct variant Data::ChatMessage".
//
// 4. An externally tagged enumeration ("Name" for a unit variant, {"Name":value} otherwise):
//      struct InputKey : qel::json::ExternalEnum<"InputKey", qel::json::UnitVariant<"Alt">,
//                                                qel::json::ValueVariant<"Layout", char32_t>,
//                                                qel::json::ValueVariant<"Raw", std::uint16_t>> {
//          using ExternalEnum::ExternalEnum;
//          using ExternalEnum::operator=;
//      };
//
// 5. A plain C++ enum of unit variants, written as the name of its enumerator (0..N-1) and read
//    like an externally tagged enumeration:
//      enum class InputMouseButton { Left, Middle, Right };
//      template <> struct qel::json::EnumNames<InputMouseButton> {
//          static constexpr std::array<std::string_view, 3> names{"Left", "Middle", "Right"};
//      };
//
// Anything else gets its own Codec<T> specialisation (see codec.hpp for the four functions);
// it can reuse Reader, Writer and the error builders of errors.hpp.
#pragma once

#include <string>
#include <string_view>

#include "json/captured.hpp"
#include "json/codec.hpp"
#include "json/enum.hpp"
#include "json/errors.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "lib/result.hpp"

namespace qel::json {

template <class T>
std::string to_json(const T& value) {
    Writer w;
    write_value(w, value);
    return w.take();
}

// Reads one whole text as a T: only whitespace may follow the value.
template <class T>
Result<T> from_json(std::string_view text) {
    Reader r(text);
    T out{};
    Result<void> res = read_value(r, out);
    if (res) res = r.finish();
    if (!res) return Error(res.error().text + r.position_suffix());
    return out;
}

// Decodes a captured value as a T (no position is added to errors).
template <class T>
Result<T> from_captured(CapturedValue value) {
    T out{};
    if (auto res = decode_value(std::move(value), out); !res) return res.error();
    return out;
}

// Captures one whole text as a tree, or checks its syntax only (any depth).
Result<CapturedValue> capture_json(std::string_view text);
Result<void> check_json(std::string_view text);

// Compact JSON of a captured tree.
std::string captured_to_json(const CapturedValue& v);

}  // namespace qel::json
