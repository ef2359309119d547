// Building blocks of the Protocol Buffers messages of the rendezvous protocol: wire types, kept
// unknown fields, the stored encoded size, oneofs, and the field tables each message declares.
//
// The wire codec is our own (see wire_codec.hpp): the protobuf runtime merges a repeated
// singular message field, truncates out-of-range int32 values and writes oneof members in
// field-number order, where this protocol needs replacement, refusal and members after fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bytes_codec/bytes.hpp"

namespace qel::rendezvous::wire {

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    Length = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

// A field read with a message that its table does not name (or names with another wire type),
// kept so that writing the message gives it back.
struct UnknownField {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    std::uint64_t value = 0;   // varint, fixed64 or fixed32 value
    bytes_codec::Bytes data;   // content of a length-delimited value
    bool operator==(const UnknownField&) const = default;
};
using UnknownFields = std::vector<UnknownField>;

// The encoded size of a message's body, filled in by the size pass of every encoding. It is
// bookkeeping, not part of the message's value: two messages compare equal whatever it holds.
struct CachedSize {
    mutable std::size_t value = 0;
    bool operator==(const CachedSize&) const { return true; }
};

// One member of a oneof: its field number and value type. The value types of one oneof differ.
template <std::uint32_t N, class T>
struct Alt {
    static constexpr std::uint32_t number = N;
    using type = T;
};

// At most one of its members, or none.
template <class... Alts>
struct Oneof {
    std::variant<std::monostate, typename Alts::type...> value;

    bool has_value() const { return value.index() != 0; }
    void clear() { value.template emplace<0>(); }
    // Field number of the member set, 0 when none is.
    std::uint32_t number() const {
        static constexpr std::uint32_t numbers[] = {0, Alts::number...};
        return numbers[value.index()];
    }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    // Replaces whatever member was set.
    template <class T>
    T& set(T member) { return value.template emplace<T>(std::move(member)); }

    bool operator==(const Oneof&) const = default;
};

// An entry of a message's field table: a regular field (singular, optional message or repeated
// list) under field number N.
template <std::uint32_t N, class M, class T>
struct Field {
    static constexpr std::uint32_t number = N;
    T M::*member;
};
template <std::uint32_t N, class M, class T>
constexpr Field<N, M, T> field(T M::*member) { return {member}; }

// An entry of a message's field table: a oneof, whose members carry their own numbers.
template <class M, class O>
struct OneofField {
    O M::*member;
};
template <class M, class O>
constexpr OneofField<M, O> oneof(O M::*member) { return {member}; }

}  // namespace qel::rendezvous::wire

// What every message carries besides its fields: the unknown fields read with it and its stored
// encoded size; its value compares field by field.
#define QEL_WIRE_MESSAGE_EXTRAS(Type)                       \
    ::qel::rendezvous::wire::UnknownFields unknown_fields;  \
    ::qel::rendezvous::wire::CachedSize cached_size;        \
    bool operator==(const Type&) const = default
