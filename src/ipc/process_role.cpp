// The process's first argument, kept once at start-up, and the role checks on it.
#include "ipc/process_role.hpp"

#include <mutex>

namespace tarnwick::ipc {

namespace {

// Keeps a copy of the process's first argument behind a mutex and answers both role checks from
// it. Each check works on its own copy, taken under the lock, so a later change cannot disturb a
// comparison under way.
struct Roles {
    std::mutex mutex;
    std::optional<std::string> first;
};

Roles& roles() {
    static Roles r;
    return r;
}

std::optional<std::string> first_argument() {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    return r.first;
}

}  // namespace

void set_process_arguments(int argc, const char* const* argv) {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    if (argc > 1 && argv[1] != nullptr) {
        r.first.emplace(argv[1]);
    } else {
        // A second call without an argument clears the earlier value.
        r.first.reset();
    }
}

bool started_as_server() {
    const std::optional<std::string> first = first_argument();
    return first && *first == kServerOption;
}

bool started_without_option() {
    const std::optional<std::string> first = first_argument();
    // No argument, "" and "-x" give true; "--server" gives false, and "--other" fails both role
    // checks.
    return !first || !first->starts_with("--");
}

namespace detail {

void set_first_argument_for_testing(std::optional<std::string> first) {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    r.first = std::move(first);
}

}  // namespace detail

}  // namespace tarnwick::ipc
