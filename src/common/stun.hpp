// The STUN binding exchange's messages: the binding request we send and the reading of a
// server's answer down to the reflexive address it reports.
//
// Our own codec: the only Debian STUN code comes bundled inside large ICE/NAT-traversal
// stacks whose sockets and event loops we would have to adopt; one binding request and the
// two mapped-address attributes are a few dozen lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "proxy/proxy.hpp"

namespace tarnwick::common::stun {

using TransactionId = std::array<std::uint8_t, 12>;

// The fixed value every STUN message carries after its length.
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
// Bytes of the message header: type, length, cookie, transaction id.
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;

// A SOFTWARE value longer than this is refused by servers (RFC 5389 limit in bytes).
inline constexpr std::size_t kMaxSoftwareLength = 763;

inline constexpr std::string_view kUndecodable = "undecodable STUN answer";
inline constexpr std::string_view kNoMappedAddress = "STUN answer carries no mapped address";
inline constexpr std::string_view kErrorResponse = "STUN server returned error response";

// A binding request with the given transaction id and a SOFTWARE attribute naming the client
// (cut to kMaxSoftwareLength bytes).
std::vector<std::uint8_t> encode_binding_request(const TransactionId& id, std::string_view software);

// Reads one datagram as the answer to the request with `id`:
// - none when it is no answer to that request: not a well-formed STUN message (too short, a
//   top bit set, no magic cookie, a length that does not match, attributes overrunning it),
//   another transaction, or a request or indication. The caller discards it and keeps waiting;
// - the reflexive address of a success answer, taken from XOR-MAPPED-ADDRESS, or from
//   MAPPED-ADDRESS when the former is missing;
// - an error for an error answer, or a success answer without a usable address.
qel::Result<std::optional<qel::proxy::IpSocketAddress>> decode_binding_answer(std::span<const std::uint8_t> datagram,
                                                                             const TransactionId& id);

}  // namespace tarnwick::common::stun
