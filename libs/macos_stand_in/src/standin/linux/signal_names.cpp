// Linux signal names through sigabbrev_np.
#include "standin/signal_names.hpp"

#include <cstring>

namespace standin {

std::optional<std::string> signal_abbreviation(int sig) {
    const char* name = sigabbrev_np(sig);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

}  // namespace standin
