// The link-layer record laid out from an interface name and hardware address.
#include "standin/getifaddrs_link.hpp"

#include <algorithm>

namespace standin::link {

namespace {

// Size of the fixed header of the macOS link-layer record before its data area.
constexpr std::size_t kRecordHeader = 8;

}  // namespace

LinkAddress make_link_address(const std::string& name, const std::vector<std::uint8_t>& address) {
    LinkAddress out;
    out.name_length = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255));
    out.address_length = static_cast<std::uint8_t>(std::min<std::size_t>(address.size(), 255));
    out.data.assign(name.begin(), name.begin() + out.name_length);
    out.data.insert(out.data.end(), address.begin(), address.begin() + out.address_length);
    if (out.data.size() < kLinkDataMin) out.data.resize(kLinkDataMin, 0);
    out.record_length = static_cast<std::uint8_t>(std::min<std::size_t>(kRecordHeader + out.data.size(), 255));
    return out;
}

}  // namespace standin::link
