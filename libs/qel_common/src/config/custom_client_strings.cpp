// The process-wide map of the custom client configuration's remaining text members.
#include "config/custom_client_strings.hpp"

#include <mutex>

namespace qel::config {

CustomClientStrings& custom_client_strings() {
    static CustomClientStrings strings;
    return strings;
}

std::optional<std::string> custom_client_string(std::string_view key) {
    const CustomClientStrings& strings = custom_client_strings();
    std::shared_lock lock(strings.mutex);
    auto it = strings.map.find(key);
    if (it == strings.map.end()) return std::nullopt;
    return it->second;
}

}  // namespace qel::config
