// Encoding and decoding of RendezvousMessage through the generic wire codec, and NatType names.
#include "rendezvous/messages.hpp"

#include "rendezvous/wire_codec.hpp"

namespace qel::rendezvous {

// A value that matches no case leaves the switch and comes back as its decimal number, so 7 gives
// "7" and is still printable.
std::string nat_type_name(NatType type) {
    switch (type) {
        case NatType::UNKNOWN_NAT: return "UNKNOWN_NAT";
        case NatType::ASYMMETRIC: return "ASYMMETRIC";
        case NatType::SYMMETRIC: return "SYMMETRIC";
    }
    return std::to_string(static_cast<std::int32_t>(type));
}

std::ostream& operator<<(std::ostream& out, NatType type) { return out << nat_type_name(type); }

Result<RendezvousMessage> RendezvousMessage::parse_from_bytes(std::span<const std::uint8_t> bytes) {
    return wire::decode<RendezvousMessage>(bytes);
}

// Although const, this updates the cached_size of the message and its nested messages, because
// encoding runs a size pass first.
Result<std::vector<std::uint8_t>> RendezvousMessage::write_to_bytes() const { return wire::encode(*this); }

}  // namespace qel::rendezvous
