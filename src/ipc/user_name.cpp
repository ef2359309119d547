// Current user name: the user-database lookup, checked as UTF-8, trailing NULs removed.
#include "ipc/user_name.hpp"

#include "config/paths.hpp"

namespace tarnwick {

std::string user_name_from_lookup(const qel::Result<std::string>& looked_up) {
    if (!looked_up) return std::string(kUnknownUserName);
    std::string_view name = looked_up.value();
    if (auto bad = qel::config::utf8_error(name)) {
        (void)qel::config::lookup_error(name, *bad);
        return std::string(kUnknownUserName);
    }
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return std::string(name);
}

std::string current_user_name() { return user_name_from_lookup(qel::config::lookup_user_name()); }

}  // namespace tarnwick
