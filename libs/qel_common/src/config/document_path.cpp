// The document file path for a suffix, from the application-identity paths.
#include "config/paths.hpp"
#include "config/store.hpp"

namespace qel::config {

std::string document_path(std::string_view suffix) { return config_file_path(suffix).string(); }

}  // namespace qel::config
