// The Linux form of spawning with standard descriptors only: a close-from file action.
#include "standin/process_spawn.hpp"

#include <spawn.h>

extern char** environ;

namespace standin {

namespace {
// The first descriptor the child does not inherit.
constexpr int kFirstClosedDescriptor = 3;
}  // namespace

int spawn_with_standard_descriptors(pid_t& pid, const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstClosedDescriptor);
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace standin
