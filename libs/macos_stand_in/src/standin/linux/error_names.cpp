// Linux errno names through strerrorname_np.
#include "standin/error_names.hpp"

#include <cstring>

namespace standin {

std::optional<std::string> error_name(int error) {
    const char* name = strerrorname_np(error);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

}  // namespace standin
