// Texts of operating-system errors as the IPC records print them.
#pragma once

#include <string>

namespace tarnwick::ipc::fs {

// "<description> (os error <number>)".
std::string os_error_text(int error_number);

// Diagnostic form naming the code, its symbolic kind and the description.
std::string os_error_diagnostic(int error_number);

}  // namespace tarnwick::ipc::fs
