// The document file path for a suffix.
//
// INTERIM until the application-identity paths module lands: the default application and
// organisation under $HOME, without the name rules that module owns.
#include "config/store.hpp"

#include <cstdlib>

namespace qel::config {

std::string document_path(std::string_view suffix) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/Library/Preferences/com.velmora.Tarnwick/Tarnwick" + std::string(suffix) + ".toml";
}

}  // namespace qel::config
