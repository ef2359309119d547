// The process's roles, read from its first argument: the server process and the main process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ipc {

// The option that marks the server process.
inline constexpr std::string_view kServerOption = "--server";

// Keeps the first argument after the program name, once, for the two role checks. Bytes are
// compared as they are: an argument that is not UTF-8 is simply not an option.
void set_process_arguments(int argc, const char* const* argv);
// The first argument exists and is exactly "--server".
bool started_as_server();
// There is no first argument, or it does not begin with "--".
bool started_without_option();

namespace detail {
// Tests only: the role checks as if the process had been started with `first` as its first
// argument (none: no argument).
void set_first_argument_for_testing(std::optional<std::string> first);
}  // namespace detail

}  // namespace tarnwick::ipc
