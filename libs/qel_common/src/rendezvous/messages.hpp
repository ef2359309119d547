// The rendezvous protocol's messages: the top-level RendezvousMessage (one oneof over 23
// sub-messages, fields 6 to 28), every sub-message with all its fields, and NatType.
//
// Only field numbers and wire types travel. The sub-messages whose meaning this system does not
// use are named after their field number in RendezvousMessage and their fields after their own
// numbers (`f1`, `f2`, ...); they are carried whole all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bytes_codec/bytes.hpp"
#include "lib/result.hpp"
#include "rendezvous/wire.hpp"

namespace qel::rendezvous {

using bytes_codec::Bytes;
using wire::Alt;
using wire::field;
using wire::Oneof;
using wire::oneof;

// NAT classes as the protocol numbers them; the configuration stores the number.
enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };
// The value's name ("UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"); other numbers give their digits.
std::string nat_type_name(NatType type);
std::ostream& operator<<(std::ostream& out, NatType type);

// Nested messages used inside the sub-messages.
struct NumberValue {
    std::int64_t value = 0;
    static constexpr auto fields() { return std::tuple{field<1>(&NumberValue::value)}; }
    QEL_WIRE_MESSAGE_EXTRAS(NumberValue);
};

struct TextValue {
    std::string value;
    static constexpr auto fields() { return std::tuple{field<1>(&TextValue::value)}; }
    QEL_WIRE_MESSAGE_EXTRAS(TextValue);
};

struct TextPair {
    std::string first;
    std::string second;
    static constexpr auto fields() {
        return std::tuple{field<1>(&TextPair::first), field<2>(&TextPair::second)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(TextPair);
};

// Field 6.
struct Member6 {
    std::string f1;
    std::int32_t f2 = 0;
    static constexpr auto fields() { return std::tuple{field<1>(&Member6::f1), field<2>(&Member6::f2)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member6);
};

// Field 7 (it has no field 1).
struct Member7 {
    bool f2 = false;
    static constexpr auto fields() { return std::tuple{field<2>(&Member7::f2)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member7);
};

// Field 8.
struct Member8 {
    std::string f1;
    std::int32_t f2 = 0;
    std::string f3;
    std::int32_t f4 = 0;
    std::string f5;
    std::string f6;
    std::int32_t f7 = 0;
    bool f8 = false;
    std::int32_t f9 = 0;
    Bytes f10;
    static constexpr auto fields() {
        using M = Member8;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6), field<7>(&M::f7), field<8>(&M::f8),
                          field<9>(&M::f9), field<10>(&M::f10)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member8);
};

// Field 9.
struct Member9 {
    Bytes f1;
    std::string f2;
    std::int32_t f3 = 0;
    std::int32_t f4 = 0;
    bool f5 = false;
    std::int32_t f6 = 0;
    Bytes f7;
    std::optional<NumberValue> f8;
    std::optional<TextValue> f9;
    static constexpr auto fields() {
        using M = Member9;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6), field<7>(&M::f7), field<8>(&M::f8),
                          field<9>(&M::f9)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member9);
};

// Field 10.
struct Member10 {
    Bytes f1;
    std::string f2;
    std::string f3;
    std::int32_t f4 = 0;
    std::string f5;
    std::int32_t f6 = 0;
    Bytes f7;
    static constexpr auto fields() {
        using M = Member10;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6), field<7>(&M::f7)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member10);
};

// Field 11: a oneof of field 5 (int32) and field 6 (bool) among its fields.
struct Member11 {
    Bytes f1;
    Bytes f2;
    std::int32_t f3 = 0;
    std::string f4;
    Oneof<Alt<5, std::int32_t>, Alt<6, bool>> choice;
    std::string f7;
    std::int32_t f8 = 0;
    bool f9 = false;
    std::int32_t f10 = 0;
    Bytes f11;
    static constexpr auto fields() {
        using M = Member11;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<7>(&M::f7), field<8>(&M::f8), field<9>(&M::f9), field<10>(&M::f10),
                          field<11>(&M::f11), oneof(&M::choice)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member11);
};

// Field 12.
struct Member12 {
    Bytes f1;
    std::string f2;
    Bytes f3;
    std::optional<NumberValue> f4;
    std::optional<TextValue> f5;
    static constexpr auto fields() {
        using M = Member12;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member12);
};

// Field 13.
struct Member13 {
    Bytes f1;
    Bytes f2;
    std::string f3;
    std::string f4;
    std::string f5;
    Bytes f6;
    static constexpr auto fields() {
        using M = Member13;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member13);
};

// Field 14, and field 2 of NatTestResponse: a configuration serial and the rendezvous servers.
struct ServerConfigUpdate {
    std::int32_t serial = 0;
    std::vector<std::string> rendezvous_servers;
    static constexpr auto fields() {
        using M = ServerConfigUpdate;
        return std::tuple{field<1>(&M::serial), field<2>(&M::rendezvous_servers)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(ServerConfigUpdate);
};

// Field 15.
struct Member15 {
    std::string f1;
    Bytes f2;
    Bytes f3;
    std::string f4;
    bool f5 = false;
    static constexpr auto fields() {
        using M = Member15;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member15);
};

// Field 16.
struct Member16 {
    std::int32_t f1 = 0;
    std::int32_t f2 = 0;
    static constexpr auto fields() { return std::tuple{field<1>(&Member16::f1), field<2>(&Member16::f2)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member16);
};

// Field 17.
struct Member17 {
    std::string f1;
    static constexpr auto fields() { return std::tuple{field<1>(&Member17::f1)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member17);
};

// Field 18.
struct Member18 {
    std::string f1;
    std::string f2;
    Bytes f3;
    std::string f4;
    bool f5 = false;
    std::string f6;
    std::int32_t f7 = 0;
    std::string f8;
    std::optional<NumberValue> f9;
    std::optional<TextValue> f10;
    static constexpr auto fields() {
        using M = Member18;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6), field<7>(&M::f7), field<8>(&M::f8),
                          field<9>(&M::f9), field<10>(&M::f10)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member18);
};

// Field 19: a oneof of field 4 (string) and field 5 (bytes); it has no field 8.
struct Member19 {
    Bytes f1;
    std::string f2;
    std::string f3;
    Oneof<Alt<4, std::string>, Alt<5, Bytes>> choice;
    std::string f6;
    std::string f7;
    std::int32_t f9 = 0;
    Bytes f10;
    std::int32_t f11 = 0;
    static constexpr auto fields() {
        using M = Member19;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<6>(&M::f6),
                          field<7>(&M::f7), field<9>(&M::f9), field<10>(&M::f10), field<11>(&M::f11),
                          oneof(&M::choice)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member19);
};

// Field 20: the sender's configuration serial.
struct NatTestRequest {
    std::int32_t serial = 0;
    static constexpr auto fields() { return std::tuple{field<1>(&NatTestRequest::serial)}; }
    QEL_WIRE_MESSAGE_EXTRAS(NatTestRequest);
};

// Field 21: the source port the server saw, and an optional configuration update.
struct NatTestResponse {
    std::int32_t port = 0;
    std::optional<ServerConfigUpdate> config;
    static constexpr auto fields() {
        return std::tuple{field<1>(&NatTestResponse::port), field<2>(&NatTestResponse::config)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(NatTestResponse);
};

// Field 22.
struct Member22 {
    std::string f1, f2, f3, f4, f5, f6, f7;
    static constexpr auto fields() {
        using M = Member22;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4),
                          field<5>(&M::f5), field<6>(&M::f6), field<7>(&M::f7)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member22);
};

// Field 23.
struct Member23 {
    std::string f1;
    std::vector<std::string> f2;
    static constexpr auto fields() { return std::tuple{field<1>(&Member23::f1), field<2>(&Member23::f2)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member23);
};

// Field 24.
struct Member24 {
    Bytes f1;
    static constexpr auto fields() { return std::tuple{field<1>(&Member24::f1)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member24);
};

// Field 25.
struct KeyExchangeMessage {
    std::vector<Bytes> keys;
    static constexpr auto fields() { return std::tuple{field<1>(&KeyExchangeMessage::keys)}; }
    QEL_WIRE_MESSAGE_EXTRAS(KeyExchangeMessage);
};

// Field 26 (the same shape as field 17).
struct Member26 {
    std::string f1;
    static constexpr auto fields() { return std::tuple{field<1>(&Member26::f1)}; }
    QEL_WIRE_MESSAGE_EXTRAS(Member26);
};

// Field 27.
struct Member27 {
    std::string f1;
    std::string f2;
    std::vector<TextPair> f3;
    Bytes f4;
    static constexpr auto fields() {
        using M = Member27;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member27);
};

// Field 28.
struct Member28 {
    std::int32_t f1 = 0;
    std::vector<TextPair> f2;
    Bytes f3;
    std::string f4;
    static constexpr auto fields() {
        using M = Member28;
        return std::tuple{field<1>(&M::f1), field<2>(&M::f2), field<3>(&M::f3), field<4>(&M::f4)};
    }
    QEL_WIRE_MESSAGE_EXTRAS(Member28);
};

// One message of the rendezvous protocol: at most one member, nothing else of its own.
struct RendezvousMessage {
    using Members = Oneof<Alt<6, Member6>, Alt<7, Member7>, Alt<8, Member8>, Alt<9, Member9>,
                          Alt<10, Member10>, Alt<11, Member11>, Alt<12, Member12>, Alt<13, Member13>,
                          Alt<14, ServerConfigUpdate>, Alt<15, Member15>, Alt<16, Member16>,
                          Alt<17, Member17>, Alt<18, Member18>, Alt<19, Member19>,
                          Alt<20, NatTestRequest>, Alt<21, NatTestResponse>, Alt<22, Member22>,
                          Alt<23, Member23>, Alt<24, Member24>, Alt<25, KeyExchangeMessage>,
                          Alt<26, Member26>, Alt<27, Member27>, Alt<28, Member28>>;
    Members member;

    static constexpr auto fields() { return std::tuple{oneof(&RendezvousMessage::member)}; }
    QEL_WIRE_MESSAGE_EXTRAS(RendezvousMessage);

    // One frame body as one message (no length prefix of its own). Errors on malformed input;
    // nothing partial is returned.
    static Result<RendezvousMessage> parse_from_bytes(std::span<const std::uint8_t> bytes);
    // The message's encoding, exactly as long as its size pass computed; fails only for a
    // message too large for any peer to read.
    Result<std::vector<std::uint8_t>> write_to_bytes() const;
};

}  // namespace qel::rendezvous
