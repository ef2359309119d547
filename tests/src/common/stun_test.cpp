// STUN binding request layout and the reading of answers: mapped-address forms, foreign
// transactions, broken datagrams and error answers.
#include "common/stun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/result_matchers.hpp"

namespace tarnwick::common::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::qel::test::IsError;

// Twelve different nonzero bytes: the IPv6 XOR key ends with them, so a key built in the wrong
// order would give a wrong address.
const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes the high byte first, the network order STUN uses: 0x2112 becomes 0x21, 0x12. The casts
// drop whatever lies above the low 16 bits.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

struct Attr {
    std::uint16_t type;
    Bytes value;
};

// A STUN message with the given type, transaction and attributes (padded), length filled in.
Bytes message(std::uint16_t type, const TransactionId& id, const std::vector<Attr>& attrs) {
    Bytes out;
    put16(out, type);
    // Placeholder for the length, which is known only once the attributes and their padding are in
    // place.
    put16(out, 0);
    for (auto byte : {0x21, 0x12, 0xA4, 0x42}) out.push_back(static_cast<std::uint8_t>(byte));
    out.insert(out.end(), id.begin(), id.end());
    for (const auto& a : attrs) {
        put16(out, a.type);
        // The attribute length leaves out the padding: a five-byte value is announced as 5 yet
        // takes up 8 bytes. Padding by the size of the whole buffer works because the 20-byte
        // header is itself a multiple of 4.
        put16(out, static_cast<unsigned>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        while (out.size() % 4) out.push_back(0);
    }
    // The message length leaves out the header but counts attribute headers and padding: one
    // five-byte attribute gives 4 + 8 = 12.
    const auto length = out.size() - kHeaderSize;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return out;
}

// The value of a mapped-address attribute; XOR form when `xored`.
Bytes address_value(bool xored, const qel::proxy::IpSocketAddress& a, const TransactionId& id = kId) {
    // The key is the cookie followed by the transaction id, 16 bytes in all. An IPv4 address uses
    // only the cookie; an IPv6 address uses the id too, so it decodes correctly only under the
    // same id.
    Bytes key{0x21, 0x12, 0xA4, 0x42};
    key.insert(key.end(), id.begin(), id.end());
    Bytes v{0, static_cast<std::uint8_t>(a.v6 ? 2 : 1)};
    // The port is XORed with the upper half of the cookie: 40000 is 0x9C40 and goes out as 0xBD52.
    const unsigned port = xored ? (a.port ^ 0x2112u) : a.port;
    put16(v, port);
    for (std::size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) v.push_back(xored ? a.ip[i] ^ key[i] : a.ip[i]);
    return v;
}

qel::proxy::IpSocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
    return qel::proxy::IpSocketAddress::v6_address(ip, port);
}

const auto kV6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 40000);
// Differs from kV6 in the last address byte and the port, so a decoder that picked the wrong
// attribute would be noticed.
const auto kOtherV6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 1);
const auto kV4 = qel::proxy::IpSocketAddress::v4_address({192, 0, 2, 1}, 4000);

TEST(StunRequest, HeaderCookieIdAndPaddedSoftware) {
    const Bytes request = encode_binding_request(kId, "abcde");
    const Bytes expected = message(kBindingRequest, kId, {{kAttrSoftware, Bytes{'a', 'b', 'c', 'd', 'e'}}});
    EXPECT_EQ(request, expected);
    EXPECT_EQ(request.size(), 20u + 4u + 8u);

    const std::string long_name(kMaxSoftwareLength + 10, 'x');
    const Bytes cut = encode_binding_request(kId, long_name);
    // Bytes 22 and 23 are the first attribute's length, after the 20-byte header and the 2-byte
    // type. An overlong name is cut to the limit, not refused.
    EXPECT_EQ((cut[22] << 8) | cut[23], static_cast<int>(kMaxSoftwareLength));
    EXPECT_EQ(cut.size() % 4, 0u);
}

TEST(StunAnswer, MappedAddressForms) {
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        qel::proxy::IpSocketAddress expected;
    };
    const Case cases[] = {
        {"xor v6", {{kAttrXorMappedAddress, address_value(true, kV6)}}, kV6},
        {"xor v4", {{kAttrXorMappedAddress, address_value(true, kV4)}}, kV4},
        {"plain only", {{kAttrMappedAddress, address_value(false, kV6)}}, kV6},
        {"xor wins over plain",
         {{kAttrMappedAddress, address_value(false, kOtherV6)}, {kAttrXorMappedAddress, address_value(true, kV6)}},
         kV6},
        {"unknown attributes skipped",
         {{0x8028, Bytes{1, 2, 3, 4}}, {kAttrSoftware, Bytes{'s', 'r', 'v'}}, {kAttrXorMappedAddress, address_value(true, kV6)}},
         kV6},
    };
    // In the row with both forms the plain address comes first, so taking the first address found
    // would yield kOtherV6 and fail.
    for (const auto& c : cases) {
        const auto answer = decode_binding_answer(message(kBindingSuccess, kId, c.attrs), kId);
        ASSERT_OK(answer) << c.name;
        // An answer has two layers: the result, which may hold an error, and an optional inside
        // it, which is empty when the datagram is to be ignored.
        ASSERT_TRUE(answer->has_value()) << c.name;
        EXPECT_EQ(**answer, c.expected) << c.name;
    }
}

TEST(StunAnswer, NotOursIsIgnored) {
    TransactionId other = kId;
    // One changed byte is enough to make the id foreign. The address is encoded under that same
    // id, so the message is consistent in itself and only the comparison with kId can turn it
    // away.
    other[11] ^= 0xFF;
    const auto foreign = decode_binding_answer(
        message(kBindingSuccess, other, {{kAttrXorMappedAddress, address_value(true, kV6, other)}}), kId);
    ASSERT_OK(foreign);
    EXPECT_FALSE(foreign->has_value());

    // Here the id does match; the message type alone shows that this is a request and not an
    // answer.
    const auto request = decode_binding_answer(encode_binding_request(kId, "echo"), kId);
    ASSERT_OK(request);
    EXPECT_FALSE(request->has_value());
}

TEST(StunAnswer, BrokenAnswersDiscardedErrorAnswersReported) {
    const Bytes good = message(kBindingSuccess, kId, {{kAttrXorMappedAddress, address_value(true, kV6)}});
    Bytes bad_cookie = good;
    bad_cookie[4] ^= 1;
    Bytes top_bits = good;
    top_bits[0] |= 0x40;
    Bytes long_length = good;
    // The attribute takes 4 + 20 = 24 bytes, so the header now claims 28 while 24 follow it.
    long_length[3] += 4;
    Bytes truncated_attr = good;
    truncated_attr[23] += 8;  // attribute claims more than the message holds
    Bytes unaligned = good;
    unaligned.push_back(0);
    Bytes bad_family = message(kBindingSuccess, kId, {{kAttrXorMappedAddress, address_value(true, kV6)}});
    // Byte 25 is the address family: 20 bytes of header, 4 of attribute header, then one zero byte
    // before it.
    bad_family[25] = 3;
    Bytes short_v6 = address_value(true, kV6);
    // Leaves 4 bytes of prefix and 8 of the 16 address bytes, while the family still says IPv6.
    // The attribute is well formed, so the fault lies in the address value.
    short_v6.resize(12);

    struct Case {
        const char* name;
        Bytes datagram;
        std::string error;
    };
    const Case cases[] = {
        {"unknown family", bad_family, std::string(kUndecodable)},
        {"v6 value too short", message(kBindingSuccess, kId, {{kAttrXorMappedAddress, short_v6}}),
         std::string(kUndecodable)},
        {"no address", message(kBindingSuccess, kId, {{kAttrSoftware, Bytes{'x'}}}), std::string(kNoMappedAddress)},
        {"error answer", message(kBindingError, kId, {{kAttrErrorCode, Bytes{0, 0, 4, 20, 'B', 'a', 'd', '\n'}}}),
         std::string(kErrorResponse) + ": 420 Bad?"},
        {"error answer without code", message(kBindingError, kId, {}), std::string(kErrorResponse)},
    };
    // These messages are well formed and carry kId, so they end the exchange with an error. In the
    // error answer, class 4 and number 20 make 420, and the newline in the reason comes back as a
    // question mark.
    for (const auto& c : cases) {
        const auto answer = decode_binding_answer(c.datagram, kId);
        ASSERT_THAT(answer, IsError()) << c.name;
        EXPECT_EQ(answer.error().text, c.error) << c.name;
    }

    // Datagrams that are no well-formed STUN message are discarded: the exchange keeps waiting.
    const std::pair<const char*, Bytes> discarded[] = {
        {"empty", Bytes{}},
        {"three garbage bytes", Bytes{'a', 'b', 'c'}},
        {"short header", Bytes(good.begin(), good.begin() + 19)},
        {"bad cookie", bad_cookie},
        {"top bits", top_bits},
        {"length beyond datagram", long_length},
        {"truncated attribute", truncated_attr},
        {"unaligned datagram", unaligned},
    };
    for (const auto& [name, datagram] : discarded) {
        const auto answer = decode_binding_answer(datagram, kId);
        ASSERT_OK(answer) << name;
        EXPECT_FALSE(answer->has_value()) << name;
    }
}

}  // namespace
}  // namespace tarnwick::common::stun
