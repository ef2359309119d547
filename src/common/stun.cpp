// STUN binding request writer and answer reader.
#include "common/stun.hpp"

#include <algorithm>
#include <string>

namespace tarnwick::common::stun {
namespace {

using qel::Error;
using qel::proxy::IpSocketAddress;

// Address families of the mapped-address attributes.
constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{get16(d, at)} << 16) | get16(d, at + 2);
}

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The value of a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute; `xor_key` holds the cookie
// and transaction id for the XOR form, is empty for the plain form.
qel::Result<IpSocketAddress> read_address(std::span<const std::uint8_t> value, std::span<const std::uint8_t> xor_key) {
    if (value.size() < 4) return Error(std::string(kUndecodable));
    const std::uint8_t family = value[1];
    std::uint16_t port = get16(value, 2);
    if (!xor_key.empty()) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    const std::size_t length = family == kFamilyV4 ? 4 : family == kFamilyV6 ? 16 : 0;
    if (length == 0 || value.size() != 4 + length) return Error(std::string(kUndecodable));
    std::array<std::uint8_t, 16> ip{};
    for (std::size_t i = 0; i < length; ++i) {
        ip[i] = value[4 + i];
        if (!xor_key.empty()) ip[i] ^= xor_key[i];
    }
    if (family == kFamilyV4) return IpSocketAddress::v4_address({ip[0], ip[1], ip[2], ip[3]}, port);
    return IpSocketAddress::v6_address(ip, port);
}

}  // namespace

std::vector<std::uint8_t> encode_binding_request(const TransactionId& id, std::string_view software) {
    software = software.substr(0, std::min(software.size(), kMaxSoftwareLength));
    const std::size_t attributes = software.empty() ? 0 : 4 + padded(software.size());
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + attributes);
    put16(out, kBindingRequest);
    put16(out, static_cast<std::uint16_t>(attributes));
    put32(out, kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    if (!software.empty()) {
        put16(out, kAttrSoftware);
        put16(out, static_cast<std::uint16_t>(software.size()));
        out.insert(out.end(), software.begin(), software.end());
        out.resize(kHeaderSize + attributes, 0);
    }
    return out;
}

qel::Result<std::optional<IpSocketAddress>> decode_binding_answer(std::span<const std::uint8_t> d,
                                                                 const TransactionId& id) {
    // The two top bits of every STUN message type are zero; the length covers whole 4-byte
    // attributes and must match the datagram exactly.
    // A datagram that breaks these rules is no STUN message: it is discarded, never taken
    // for the server's answer.
    if (d.size() < kHeaderSize || (d[0] & 0xC0) != 0 || get32(d, 4) != kMagicCookie ||
        get16(d, 2) != d.size() - kHeaderSize || (d.size() % 4) != 0) {
        return std::optional<IpSocketAddress>{};
    }
    if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::optional<IpSocketAddress>{};
    const std::uint16_t type = get16(d, 0);
    if (type != kBindingSuccess && type != kBindingError) return std::optional<IpSocketAddress>{};

    std::array<std::uint8_t, 16> xor_key{};
    std::copy(d.begin() + 4, d.begin() + 20, xor_key.begin());

    std::optional<std::span<const std::uint8_t>> mapped, xor_mapped, error_code;
    for (std::size_t at = kHeaderSize; at < d.size();) {
        // Attributes that overrun the message make it malformed: discarded as well.
        if (d.size() - at < 4) return std::optional<IpSocketAddress>{};
        const std::uint16_t attr = get16(d, at);
        const std::size_t length = get16(d, at + 2);
        if (d.size() - at - 4 < padded(length)) return std::optional<IpSocketAddress>{};
        const auto value = d.subspan(at + 4, length);
        // The first occurrence of an attribute counts; later ones are ignored.
        if (attr == kAttrMappedAddress && !mapped) mapped = value;
        if (attr == kAttrXorMappedAddress && !xor_mapped) xor_mapped = value;
        if (attr == kAttrErrorCode && !error_code) error_code = value;
        at += 4 + padded(length);
    }

    if (type == kBindingError) {
        std::string text(kErrorResponse);
        if (error_code && error_code->size() >= 4) {
            const auto& v = *error_code;
            const unsigned code = (v[2] & 0x07) * 100u + v[3];
            text += ": " + std::to_string(code);
            if (v.size() > 4) {
                // The reason phrase is the server's text: keep control and non-ASCII bytes
                // out of our records.
                text += ' ';
                for (auto it = v.begin() + 4; it != v.end(); ++it) {
                    text += (*it >= 0x20 && *it < 0x7F) ? static_cast<char>(*it) : '?';
                }
            }
        }
        return Error(std::move(text));
    }
    if (xor_mapped) {
        auto address = read_address(*xor_mapped, xor_key);
        if (!address) return std::move(address).error();
        return std::optional<IpSocketAddress>(*address);
    }
    if (mapped) {
        auto address = read_address(*mapped, {});
        if (!address) return std::move(address).error();
        return std::optional<IpSocketAddress>(*address);
    }
    return Error(std::string(kNoMappedAddress));
}

}  // namespace tarnwick::common::stun
