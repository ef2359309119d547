// The symbolic names of errno values.
#pragma once

#include <optional>
#include <string>

namespace standin {

// The name of errno value `error` ("EACCES" for EACCES); none for a value without one. Linux
// has strerrorname_np; macOS has no such call, so its backend keeps a table of its errno values.
std::optional<std::string> error_name(int error);

}  // namespace standin
