// The hardware-codec check: a once-guarded thread that supervises the child process.
#include "common/hwcodec/hwcodec_check.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/hwcodec/hwcodec_config.hpp"
#include "config/options.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "standin/peer_credentials.hpp"
#include "standin/process_spawn.hpp"
#include "standin/signal_names.hpp"

namespace pixtol::hwcodec {

namespace {

// Runs one supervised check of the hardware codecs per process. Starting it fires the guard under
// the mutex and hands the body to a detached thread, so the caller does not wait for the child.
// That thread spawns this executable again, polls it, kills it once the polls run out and reaps
// it. Nothing the child finds is read here; only how it ended is logged.
std::atomic<bool> g_check_started{false};
std::mutex g_start_mutex;

void start_detached_thread(void (*body)()) { std::thread(body).detach(); }
std::atomic<detail::ThreadStarter> g_thread_starter{&start_detached_thread};

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Where the failed-kill record says it was written ("libs/pixtol/src/common/hwcodec:line:column"),
// a fixed position that peers' log tooling matches, whatever this file's layout.
struct ReportSite {
    int line;
    int column;
};
constexpr ReportSite kKillFailedSite{738, 21};
constexpr std::string_view kReportModule = "libs/pixtol/src/common/hwcodec";

// How the child ended, as the records show it.
std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const std::optional<std::string> name = standin::signal_abbreviation(sig);
        // SIGKILL, number 9, reads "signal: 9 (SIGKILL)"; a signal without a name shows its number
        // alone.
        return name ? fmt::format("signal: {} (SIG{})", sig, *name) : fmt::format("signal: {}", sig);
    }
    return fmt::format("unrecognised wait status: {}", status);
}

enum class Poll { Ended, Running, Failed };

// One look at the child without blocking.
Poll poll_child(pid_t pid, int& status, int& error) {
    int st = 0;
    const pid_t rc = waitpid(pid, &st, WNOHANG);
    if (rc == pid) {
        status = st;
        return Poll::Ended;
    }
    if (rc == 0) return Poll::Running;
    error = errno;
    return Poll::Failed;
}

}  // namespace

void start_check_hwcodec() {
    if (qel::config::get_option("enable-hwcodec") == "N") return;
    if (hwcodec_config_checked()) return;
    // The two tests above return before the guard fires, so a later call can still start the
    // check. Testing and setting the flag share this lock, so of two callers at once only one
    // starts a thread.
    std::lock_guard lock(g_start_mutex);
    if (g_check_started.load()) return;
    g_check_started.store(true);
    try {
        g_thread_starter.load()([] { check_hwcodec_config_process(); });
    } catch (const std::system_error& e) {
        // No thread, no check: the guard stays fired, as for a child that cannot be started.
        qel::log::report(e.what(), qel::log::target::hwcodec);
    }
}

void check_hwcodec_config_process() { detail::check_hwcodec_config_process(detail::CheckTiming{}); }

namespace detail {

bool check_started_for_testing() { return g_check_started.load(); }

void reset_check_guard_for_testing() {
    std::lock_guard lock(g_start_mutex);
    g_check_started.store(false);
}

void set_thread_starter_for_testing(ThreadStarter starter) {
    g_thread_starter.store(starter != nullptr ? starter : &start_detached_thread);
}

void check_hwcodec_config_process(const CheckTiming& timing) {
    const auto& target = qel::log::target::hwcodec;
    std::string exe;
    if (standin::current_executable_path(exe)) return;
    const std::filesystem::path file_name = std::filesystem::path(exe).filename();
    // A path that ends in a slash has an empty file name and cannot be run as a program.
    if (file_name.empty() || file_name == "." || file_name == "..") return;

    // The child gets standard input, output and error only, none of the service's descriptors.
    pid_t pid = 0;
    if (standin::spawn_with_standard_descriptors(pid, exe, {exe, kCheckHwCodecArgument}) != 0) return;

    std::optional<int> status;
    // Each round sleeps before it looks: with the defaults, a child that ends after 2.5 seconds is
    // found by poll 3, and the loop gives up after about 30 seconds.
    for (int poll = 1; poll <= timing.polls && !status; ++poll) {
        std::this_thread::sleep_for(timing.pause);
        int st = 0;
        int error = 0;
        // A failed look counts as a child still running.
        if (poll_child(pid, st, error) == Poll::Ended) {
            status = st;
            if (timing.on_reaped) timing.on_reaped(poll);
        }
    }
    // Only a child not yet reaped is signalled, since the system may give a reaped pid to another
    // process.
    if (!status && kill(pid, SIGKILL) != 0) {
        const int error = errno;
        TW_DEBUG(target, "{}, {}:{}:{}:{}", error_text(error), target, kReportModule, kKillFailedSite.line,
                 kKillFailedSite.column);
    }
    std::this_thread::sleep_for(timing.after_kill);

    if (status) {
        TW_INFO(target, "Check hwcodec config, exit with: {}", exit_text(*status));
        return;
    }
    int st = 0;
    int error = 0;
    // No poll has reaped the child, so it still has to be collected here, or it would stay a
    // zombie while this process lives.
    switch (poll_child(pid, st, error)) {
        case Poll::Failed:
            TW_ERROR(target, "Check hwcodec config, error attempting to wait: {}", error_text(error));
            return;
        case Poll::Ended:
            TW_INFO(target, "Check hwcodec config, exit with: {}", exit_text(st));
            return;
        case Poll::Running:
            break;
    }
    TW_INFO(target, "Check hwcodec config, status not ready yet, let's really wait");
    pid_t rc = 0;
    do {
        // Blocks until the child ends; a signal handler that interrupts the wait gives EINTR, and
        // the wait starts again.
        rc = waitpid(pid, &st, 0);
    } while (rc < 0 && errno == EINTR);
    TW_INFO(target, "Check hwcodec config, wait result: {}", rc == pid ? exit_text(st) : error_text(errno));
}

}  // namespace detail

}  // namespace pixtol::hwcodec
