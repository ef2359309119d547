// Stand-in for the link-level entries of the system's interface address list, given in the
// neutral layout of the macOS link-layer address record (lengths, then name and address bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin::link {

// The least size of the link-layer record's data area; shorter data is padded with zeros.
inline constexpr std::size_t kLinkDataMin = 12;

struct LinkAddress {
    std::uint8_t record_length = 0;   // total length of the record in bytes
    std::uint8_t name_length = 0;     // bytes of the interface name at the start of `data`
    std::uint8_t address_length = 0;  // bytes of the hardware address right after the name
    std::vector<std::uint8_t> data;   // name, then address, then zero padding
};

// Builds a record from an interface name and hardware address the way the system lays it out.
LinkAddress make_link_address(const std::string& name, const std::vector<std::uint8_t>& address);

// This system's link-level entries in listing order.
std::vector<LinkAddress> link_addresses();

}  // namespace standin::link
