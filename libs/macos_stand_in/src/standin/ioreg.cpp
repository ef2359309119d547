// The ioreg tool: its runner and the parser of its output.
#include "standin/ioreg.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "standin/descriptors.hpp"

// Runs a command-line tool with its standard output tied to a pipe, then picks the platform UUID
// out of the captured text. platform_uuid_from_tool joins the two steps, passing a failed run up
// unchanged and turning a missing UUID into the kNoMatch text. A failure is a Lookup with ok false
// and the message in value, so check ok first. A run blocks the calling thread until the tool
// closes its output and exits.
extern char** environ;

namespace standin::ioreg {

namespace {

// The cast matters because isspace is undefined for negative char values.
bool trimmed_char(char c) { return c == '"' || std::isspace(static_cast<unsigned char>(c)) != 0; }

Lookup failure(std::string text) { return Lookup{false, std::move(text)}; }

}  // namespace

std::optional<std::string> parse_platform_uuid(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        if (line.find("IOPlatformUUID") != std::string_view::npos) {
            const auto eq = line.find('=');
            // A matching line without "=" ends the search; later lines are not tried.
            if (eq == std::string_view::npos) return std::nullopt;
            // From `"IOPlatformUUID" = "AB-12"` this takes ` "AB-12"`, which the trimming reduces
            // to AB-12.
            std::string_view value = line.substr(eq + 1);
            while (!value.empty() && trimmed_char(value.front())) value.remove_prefix(1);
            while (!value.empty() && trimmed_char(value.back())) value.remove_suffix(1);
            return std::string(value);
        }
        if (end == output.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

Lookup run_and_capture(const std::string& absolute_path, const std::vector<std::string>& arguments) {
    if (absolute_path.empty() || absolute_path.front() != '/') return failure("tool path is not absolute");
    int pipe_fds[2];
    if (pipe_cloexec(pipe_fds) != 0) return failure(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the child keeps its standard output while
    // the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    std::string arg0 = absolute_path;
    argv.push_back(arg0.data());
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(rc) below.
    const int rc = posix_spawn(&pid, absolute_path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this write end, the read loop would never see end of file.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return failure(std::string("failed to start ") + absolute_path + ": " + std::strerror(rc));
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe: a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure(absolute_path + " failed");
    return Lookup{true, std::move(out)};
}

Lookup platform_uuid_from_tool(const std::string& tool_path) {
    auto run = run_and_capture(tool_path, kToolArguments);
    if (!run.ok) return run;
    auto uuid = parse_platform_uuid(run.value);
    if (!uuid) return failure(std::string(kNoMatch));
    return Lookup{true, std::move(*uuid)};
}

}  // namespace standin::ioreg
