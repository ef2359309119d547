// Formatting of errno values for records and error texts.
#include "ipc/fs/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "standin/error_names.hpp"

namespace tarnwick::ipc::fs {

std::string os_error_text(int error_number) {
    // ENOENT on Linux gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_diagnostic(int error_number) {
    // A number without a symbolic name prints "unknown" as its kind, with the code and message
    // still filled in. The doubled braces below print as single ones.
    const std::optional<std::string> name = standin::error_name(error_number);
    return fmt::format("os error {{ code: {}, kind: {}, message: {} }}", error_number, name ? *name : "unknown",
                       std::strerror(error_number));
}

}  // namespace tarnwick::ipc::fs
