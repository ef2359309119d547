// Link-level interface entries of this system, from getifaddrs' packet-family entries.
#include "standin/getifaddrs_link.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>

namespace standin::link {

// Walks the getifaddrs list and turns its AF_PACKET entries into link addresses; a failed
// getifaddrs gives an empty result, just like a system without such entries.
std::vector<LinkAddress> link_addresses() {
    std::vector<LinkAddress> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr may be null, so that test has to come before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        // sll_addr holds 8 bytes, so a longer hardware address is cut: sll_halen 20 copies 8.
        const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        out.push_back(make_link_address(entry->ifa_name != nullptr ? entry->ifa_name : "",
                                        std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + len)));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace standin::link
