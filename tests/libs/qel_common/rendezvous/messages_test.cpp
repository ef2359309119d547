// Rendezvous messages: worked encodings, replacement instead of merging, range and UTF-8 checks,
// kept unknown fields and malformed input.
#include "rendezvous/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace qel::rendezvous {
namespace {

using ::qel::test::IsError;
using ::qel::test::IsOkAnd;

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> encode(const RendezvousMessage& m) {
    auto bytes = m.write_to_bytes();
    EXPECT_OK(bytes);
    return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

NatTestRequest request(std::int32_t serial) {
    NatTestRequest r;
    r.serial = serial;
    return r;
}

NatTestResponse response(std::int32_t port, std::optional<ServerConfigUpdate> config = std::nullopt) {
    NatTestResponse r;
    r.port = port;
    r.config = std::move(config);
    return r;
}

TextPair pair(std::string first, std::string second) {
    TextPair p;
    p.first = std::move(first);
    p.second = std::move(second);
    return p;
}

RendezvousMessage decode(const std::string& text) {
    auto m = RendezvousMessage::parse_from_bytes(hex(text));
    EXPECT_OK(m) << text;
    return m.ok() ? *m : RendezvousMessage{};
}

TEST(RendezvousMessages, WorkedEncodingsOfTheNatTestMembers) {
    struct Case {
        const char* name;
        RendezvousMessage message;
        const char* wire;
    };
    auto with = [](auto member) {
        RendezvousMessage m;
        m.member.set(std::move(member));
        return m;
    };
    ServerConfigUpdate update;
    update.serial = 5;
    update.rendezvous_servers = {"a", "b"};
    const std::vector<Case> cases = {
        {"request 3", with(request(3)), "A2 01 02 08 03"},
        {"request 0", with(request(0)), "A2 01 00"},
        {"request -1", with(request(-1)), "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"response", with(response(21116)), "AA 01 04 08 FC A4 01"},
        {"response with update", with(response(21116, update)),
         "AA 01 0E 08 FC A4 01 12 08 08 05 12 01 61 12 01 62"},
        {"no member", RendezvousMessage{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.message), hex(c.wire)) << c.name;
        auto back = RendezvousMessage::parse_from_bytes(hex(c.wire));
        ASSERT_THAT(back, IsOkAnd(c.message)) << c.name;
    }
}

TEST(RendezvousMessages, LaterOccurrencesReplaceWithoutMerging) {
    // Field 21 twice: the first with port 100, the second with only field 2.
    auto m = decode("AA 01 02 08 64 AA 01 02 12 00");
    const auto* response = m.member.get_if<NatTestResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->port, 0);
    ASSERT_TRUE(response->config.has_value());
    EXPECT_EQ(*response->config, ServerConfigUpdate{});

    // A second field 2 inside one response replaces the first whole.
    m = decode("AA 01 0B 12 05 08 07 12 01 61 12 02 12 00");
    response = m.member.get_if<NatTestResponse>();
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->config.has_value());
    EXPECT_EQ(response->config->serial, 0);
    EXPECT_EQ(response->config->rendezvous_servers, std::vector<std::string>{""});

    // Two different members: the one read last is the member.
    m = decode("AA 01 02 08 05 CA 01 03 0A 01 78");
    const auto* keys = m.member.get_if<KeyExchangeMessage>();
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->keys.size(), 1u);
    EXPECT_EQ(keys->keys[0].to_string(), "x");
    EXPECT_EQ(m.member.number(), 25u);
}

TEST(RendezvousMessages, Int32RangeAndBooleans) {
    EXPECT_EQ(decode("AA 01 0B 08 FF FF FF FF FF FF FF FF FF 01").member.get_if<NatTestResponse>()->port, -1);
    for (const char* bad : {"AA 01 06 08 FF FF FF FF 0F", "AA 01 06 08 80 80 80 80 08"}) {
        EXPECT_THAT(RendezvousMessage::parse_from_bytes(hex(bad)), IsError()) << bad;
    }
    // A bool written as 2 reads as true and is written back as 1 (field 7, its field 2).
    auto m = decode("3A 02 10 02");
    ASSERT_NE(m.member.get_if<Member7>(), nullptr);
    EXPECT_TRUE(m.member.get_if<Member7>()->f2);
    EXPECT_EQ(encode(m), hex("3A 02 10 01"));
}

TEST(RendezvousMessages, UnknownFieldsAreKeptAndWrittenAfterTheMember) {
    // Unknown field 5 holding 7, then a request: the member comes first when written.
    auto m = decode("28 07 A2 01 00");
    EXPECT_NE(m.member.get_if<NatTestRequest>(), nullptr);
    EXPECT_EQ(encode(m), hex("A2 01 00 28 07"));

    // Field 6 with wire type 0 is no member, only an unknown field.
    m = decode("30 01");
    EXPECT_FALSE(m.member.has_value());
    EXPECT_EQ(encode(m), hex("30 01"));

    // Field 8 inside the field-19 sub-message is unknown there; fixed widths round-trip too.
    m = decode("9A 01 11 42 01 7A 09 01 02 03 04 05 06 07 08 1D 01 02 03 04");
    const auto* member19 = m.member.get_if<Member19>();
    ASSERT_NE(member19, nullptr);
    ASSERT_EQ(member19->unknown_fields.size(), 3u);
    EXPECT_EQ(member19->unknown_fields[0].number, 8u);
    EXPECT_EQ(encode(m), hex("9A 01 11 42 01 7A 09 01 02 03 04 05 06 07 08 1D 01 02 03 04"));

    // A group is skipped and not kept.
    m = decode("2B 08 01 13 14 2C A2 01 00");
    EXPECT_EQ(encode(m), hex("A2 01 00"));
}

TEST(RendezvousMessages, MalformedInputIsRefused) {
    const char* cases[] = {
        "0F",                        // wire type 7
        "0E",                        // wire type 6
        "00",                        // field number 0
        "80 80 80 80 80 01",         // tag beyond 32 bits
        "A2 01 02 08",               // ends inside the sub-message
        "A2 01 03 08 03",            // sub-message length one more than remains
        "A2",                        // ends inside the tag
        "88 80 80 80 80 80 80 80 80 80 01",  // varint longer than ten bytes
        "8A 01 02 C3 28",            // field 17 string: not UTF-8
        "2C",                        // end-group marker outside a group
        "2B 08 01",                  // group without its end
        "2B 34",                     // end marker of another group
    };
    for (const char* c : cases) {
        EXPECT_THAT(RendezvousMessage::parse_from_bytes(hex(c)), IsError()) << c;
    }
    // The same bytes in a bytes field are fine (field 24, its field 1).
    auto m = decode("C2 01 04 0A 02 C3 28");
    EXPECT_EQ(m.member.get_if<Member24>()->f1.to_string(), "\xC3\x28");
}

TEST(RendezvousMessages, OneofMembersInsideSubMessagesAreWrittenWhateverTheirValue) {
    RendezvousMessage m;
    Member11& member = m.member.set(Member11{});
    member.f9 = false;
    member.choice.set(false);
    member.f3 = 1;
    // Field 3 first, then the oneof member 6 holding false; field 9 (false) is not written.
    EXPECT_EQ(encode(m), hex("5A 04 18 01 30 00"));
    member.choice.set(std::int32_t{0});
    EXPECT_EQ(encode(m), hex("5A 04 18 01 28 00"));

    Member19 text;
    text.choice.set(std::string());
    m.member.set(text);
    EXPECT_EQ(encode(m), hex("9A 01 02 22 00"));

    // Repeated lists write empty elements too.
    Member23 list;
    list.f2 = {"", "z"};
    m.member.set(list);
    EXPECT_EQ(encode(m), hex("BA 01 05 12 00 12 01 7A"));
}

TEST(RendezvousMessages, EveryMemberRoundTripsWithNestedMessages) {
    RendezvousMessage m;
    Member27 pairs;
    pairs.f1 = "id";
    pairs.f3 = {pair("k", "v"), TextPair{}};
    pairs.f4 = Bytes(std::string_view("\x00\x01", 2));
    m.member.set(pairs);
    auto bytes = encode(m);
    auto back = RendezvousMessage::parse_from_bytes(bytes);
    ASSERT_THAT(back, IsOkAnd(m));

    Member9 values;
    values.f8.emplace().value = -5;
    values.f9 = TextValue{};
    m.member.set(values);
    bytes = encode(m);
    // NumberValue -5 as a ten-byte varint, TextValue present though empty.
    EXPECT_EQ(bytes, hex("4A 0F 42 0B 08 FB FF FF FF FF FF FF FF FF 01 4A 00"));
    back = RendezvousMessage::parse_from_bytes(bytes);
    ASSERT_THAT(back, IsOkAnd(m));
}

TEST(RendezvousMessages, NatTypeNames) {
    EXPECT_EQ(nat_type_name(NatType::UNKNOWN_NAT), "UNKNOWN_NAT");
    EXPECT_EQ(nat_type_name(NatType::ASYMMETRIC), "ASYMMETRIC");
    std::ostringstream out;
    out << NatType::SYMMETRIC;
    EXPECT_EQ(out.str(), "SYMMETRIC");
}

}  // namespace
}  // namespace qel::rendezvous
