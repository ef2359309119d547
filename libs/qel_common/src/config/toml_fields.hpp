// Field descriptions of configuration records and the lenient TOML readers built on them.
//
// A record is described once as a tuple of fields (name, member, codec). `read_fields` and
// `write_fields` walk that tuple: a missing member, or one of the wrong kind or out of range,
// takes its default; members with other names are skipped; a codec may fail the whole record
// (a strict member). Keys given twice are already rejected by the TOML parser.
//
// A codec is a type with
//   static Result<std::optional<T>> read(const toml::node& node);  // nullopt: take the default
//   static std::optional<TomlValue> write(const T& value);          // nullopt: leave the key out
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/toml_writer.hpp"
#include "lib/result.hpp"

namespace qel::config {

template <class Owner, class Member, class Codec>
struct TomlField {
    std::string_view name;
    Member Owner::*member;
};

template <class Codec, class Owner, class Member>
constexpr TomlField<Owner, Member, Codec> toml_field(std::string_view name, Member Owner::*member) {
    return {name, member};
}

template <class F>
struct CodecOf;
template <class Owner, class Member, class Codec>
struct CodecOf<TomlField<Owner, Member, Codec>> {
    using type = Codec;
};
template <class F>
using codec_of = typename CodecOf<F>::type;

// ---- codecs for the common value kinds ----

struct TextCodec {
    static Result<std::optional<std::string>> read(const toml::node& node) {
        if (const auto* s = node.as_string()) return std::optional<std::string>(s->get());
        return std::optional<std::string>();
    }
    static std::optional<TomlValue> write(const std::string& value) { return TomlValue(value); }
};

// A text written only when it is not empty.
struct TextUnlessEmptyCodec : TextCodec {
    static std::optional<TomlValue> write(const std::string& value) {
        if (value.empty()) return std::nullopt;
        return TomlValue(value);
    }
};

struct BoolCodec {
    static Result<std::optional<bool>> read(const toml::node& node) {
        if (const auto* b = node.as_boolean()) return std::optional<bool>(b->get());
        return std::optional<bool>();
    }
    static std::optional<TomlValue> write(bool value) { return TomlValue(value); }
};

// A signed 32-bit integer; a fraction or a value outside the range takes the default.
struct I32Codec {
    static Result<std::optional<std::int32_t>> read(const toml::node& node) {
        if (const auto* i = node.as_integer()) {
            const std::int64_t v = i->get();
            if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
                return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
            }
        }
        return std::optional<std::int32_t>();
    }
    static std::optional<TomlValue> write(std::int32_t value) { return TomlValue(std::int64_t{value}); }
};

// A table whose values all have one kind; any other value empties the whole map.
template <class ValueCodec, class V>
struct MapCodec {
    using Map = std::map<std::string, V>;
    static Result<std::optional<Map>> read(const toml::node& node) {
        const auto* table = node.as_table();
        if (table == nullptr) return std::optional<Map>();
        Map out;
        for (const auto& [key, value] : *table) {
            auto v = ValueCodec::read(value);
            if (!v) return v.error();
            if (!v->has_value()) return std::optional<Map>();
            out.emplace(std::string(key.str()), std::move(**v));
        }
        return std::optional<Map>(std::move(out));
    }
    static std::optional<TomlValue> write(const Map& map) {
        TomlTable table;
        for (const auto& [key, value] : map) {
            if (auto v = ValueCodec::write(value)) table.add(key, std::move(*v));
        }
        return TomlValue(std::move(table));
    }
};
using StringMapCodec = MapCodec<TextCodec, std::string>;
using BoolMapCodec = MapCodec<BoolCodec, bool>;

// An array whose elements all have one kind; any other element empties the whole list.
template <class ElementCodec, class E>
struct ListCodec {
    using List = std::vector<E>;
    static Result<std::optional<List>> read(const toml::node& node) {
        const auto* array = node.as_array();
        if (array == nullptr) return std::optional<List>();
        List out;
        out.reserve(array->size());
        for (const auto& element : *array) {
            auto v = ElementCodec::read(element);
            if (!v) return v.error();
            if (!v->has_value()) return std::optional<List>();
            out.push_back(std::move(**v));
        }
        return std::optional<List>(std::move(out));
    }
    static std::optional<TomlValue> write(const List& list) {
        TomlArray array;
        array.reserve(list.size());
        for (const auto& e : list) {
            if (auto v = ElementCodec::write(e)) array.push_back(std::move(*v));
        }
        return TomlValue(std::move(array));
    }
};
using StringListCodec = ListCodec<TextCodec, std::string>;

// ---- generic record reading and writing over a field tuple ----

// Reads a record from a table: every field present and fitting is taken, the others keep the
// record's default. An error of a strict codec fails the whole record.
template <class Record, class... Fields>
Result<Record> read_fields(const toml::table& table, const std::tuple<Fields...>& fields) {
    Record record{};
    Result<void> status = ok();
    std::apply(
        [&](const auto&... field) {
            auto read_one = [&](const auto& f) {
                if (!status) return;
                using F = std::decay_t<decltype(f)>;
                const toml::node* node = table.get(f.name);
                if (node == nullptr) return;
                auto value = codec_of<F>::read(*node);
                if (!value) {
                    status = value.error();
                    return;
                }
                if (value->has_value()) record.*(f.member) = std::move(**value);
            };
            (read_one(field), ...);
        },
        fields);
    if (!status) return status.error();
    return record;
}

// Writes a record as a table in field order (the writer puts tables after plain values).
template <class Record, class... Fields>
TomlTable write_fields(const Record& record, const std::tuple<Fields...>& fields) {
    TomlTable table;
    std::apply(
        [&](const auto&... field) {
            auto write_one = [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                if (auto v = codec_of<F>::write(record.*(f.member))) table.add(std::string(f.name), std::move(*v));
            };
            (write_one(field), ...);
        },
        fields);
    return table;
}

// A record type's TOML form: specialise with `static Result<R> read(const toml::table&)` and
// `static TomlTable write(const R&)`, usually by deriving from FieldsRecord.
template <class Record>
struct TomlRecord;

// Implements TomlRecord from `Derived::fields()`, the record's one field description.
template <class Record, class Derived>
struct FieldsRecord {
    static Result<Record> read(const toml::table& table) { return read_fields<Record>(table, Derived::fields()); }
    static TomlTable write(const Record& record) { return write_fields(record, Derived::fields()); }
};

// ---- one record, two forms ----

// True when two field descriptions (anything with `name` and `member`) name the same member
// under the same name.
template <class A, class B>
constexpr bool same_field(const A& a, const B& b) {
    if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
        return a.name == b.name && a.member == b.member;
    } else {
        return false;
    }
}

// True when two field lists of one record (its TOML form and its JSON form, say) name the same
// members under the same names in the same order, so a compile-time check can keep them so.
template <class... A, class... B>
constexpr bool same_fields(const std::tuple<A...>& a, const std::tuple<B...>& b) {
    if constexpr (sizeof...(A) != sizeof...(B)) {
        return false;
    } else {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (same_field(std::get<I>(a), std::get<I>(b)) && ...);
        }(std::index_sequence_for<A...>{});
    }
}

// A nested record as a table; a value that is not a table takes the default.
template <class Record>
struct RecordCodec {
    static Result<std::optional<Record>> read(const toml::node& node) {
        const auto* table = node.as_table();
        if (table == nullptr) return std::optional<Record>();
        auto r = TomlRecord<Record>::read(*table);
        if (!r) return r.error();
        return std::optional<Record>(std::move(*r));
    }
    static std::optional<TomlValue> write(const Record& record) { return TomlValue(TomlRecord<Record>::write(record)); }
};

}  // namespace qel::config
