// The closing process's pauses, termination request, socket-entry removal and end.
#include "ipc/process_end.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "ipc/fs/unique_fd.hpp"
#include "standin/application.hpp"

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;

// Longer pauses than this are a caller's fault, not a wish (about 31 years).
constexpr double kMaxSleepSeconds = 1e9;

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

struct ProcessEndSeam {
    std::mutex mutex;
    std::function<void(int)> end;
};

ProcessEndSeam& process_end_seam() {
    static ProcessEndSeam s;
    return s;
}

}  // namespace

asio::awaitable<void> sleep_seconds(float seconds) {
    if (std::isnan(seconds) || seconds < 0 || seconds > kMaxSleepSeconds) {
        fatal(fmt::format("cannot sleep for {} seconds", seconds));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

void terminate_application() {
    const standin::app::TerminateAnswer answer = standin::app::terminate_shared_application();
    if (answer.kind == standin::app::TerminateAnswer::Kind::Exception) {
        fatal("terminate: raised an exception: " + answer.exception);
    }
}

void remove_main_socket_entry() {
    const std::string path = qel::config::ipc_path("");
    const std::optional<std::string> dir = fs::parent_of(path);
    if (!dir) return;
    const std::string name = std::filesystem::path(path).filename().string();
    fs::UniqueFd dir_fd(fs::open_dir_nofollow(*dir));
    if (!dir_fd.valid()) return;
    struct stat st {};
    // Someone else's directory could hold someone else's socket under this name: leave it.
    if (::fstat(dir_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (!fs::remove_dir_entry_at(dir_fd.get(), *dir, name)) return;
    // A new instance may start while this one still pauses before its end: with the entry gone
    // it must also find the pid file unlocked, or it would stop as if this one still served.
    fs::release_instance_lock(path);
}

void end_process(int status) {
    (void)qel::config::wait_for_key_pair_stores(kKeyPairStoreWaitAtExit);
    std::function<void(int)> end;
    {
        ProcessEndSeam& s = process_end_seam();
        std::lock_guard lock(s.mutex);
        end = s.end;
    }
    if (end) {
        end(status);
        return;
    }
    ::_exit(status);
}

namespace detail {

void set_process_end(std::function<void(int)> end) {
    ProcessEndSeam& s = process_end_seam();
    std::lock_guard lock(s.mutex);
    s.end = std::move(end);
}

}  // namespace detail

}  // namespace tarnwick::ipc
