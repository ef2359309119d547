// Link-level interface entries of this system, from getifaddrs' packet-family entries.
#include "standin/getifaddrs_link.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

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

std::vector<LinkAddress> link_addresses() {
    std::vector<LinkAddress> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        out.push_back(make_link_address(entry->ifa_name != nullptr ? entry->ifa_name : "",
                                        std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + len)));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace standin::link
