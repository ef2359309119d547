// The request handler's small services and their test seams.
#include "ipc/handler_services.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/nat_test.hpp"
#include "common/rendezvous_latency.hpp"
#include "config/config.hpp"
#include "config/local_settings.hpp"
#include "config/paths.hpp"
#include "config/rendezvous.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "ipc/fs/unique_fd.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/utf8_text.hpp"
#include "standin/application.hpp"

#ifndef TW_PUBLIC_SERVER_DOMAIN
#error "TW_PUBLIC_SERVER_DOMAIN must be defined by the build"
#endif

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;
namespace target = qel::log::target;

// Longer pauses than this are a caller's fault, not a wish (about 31 years).
constexpr double kMaxSleepSeconds = 1e9;
// Hexadecimal digits per group of a key fingerprint.
constexpr std::size_t kFingerprintGroup = 4;

// The text is flushed before the abort because abort is not required to flush open streams, and
// the message is the last trace of why the process stopped.
[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// An empty `first` means there was no argument, which differs from an argument that is an empty
// string. The mutex guards every access to it.
struct Roles {
    std::mutex mutex;
    std::optional<std::string> first;
};

Roles& roles() {
    static Roles r;
    return r;
}

// Hands out a copy, so the role checks compare text without holding the lock.
std::optional<std::string> first_argument() {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    return r.first;
}

// An empty function means the real behaviour runs. One mutex guards all three.
struct Seams {
    std::mutex mutex;
    std::function<void(bool)> probe_starter;
    std::function<void()> latency_test;
    std::function<void(int)> process_end;
};

Seams& seams() {
    static Seams s;
    return s;
}

// Copies the chosen function under the lock and returns it, so the caller runs it unlocked.
// Calling it with the lock held would deadlock as soon as a replacement used one of the setters,
// since std::mutex is not recursive.
template <class F>
F seam(F Seams::*member) {
    Seams& s = seams();
    std::lock_guard lock(s.mutex);
    return s.*member;
}

std::atomic<std::int64_t>& click_time() {
    static std::atomic<std::int64_t> t{0};
    return t;
}

std::atomic<std::int64_t>& mouse_move_time() {
    static std::atomic<std::int64_t> t{0};
    return t;
}

}  // namespace

void set_process_arguments(int argc, const char* const* argv) {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    // A null argv[1] counts as no argument, and the else branch clears what an earlier call
    // stored.
    if (argc > 1 && argv[1] != nullptr) {
        r.first.emplace(argv[1]);
    } else {
        r.first.reset();
    }
}

bool started_as_server() {
    const std::optional<std::string> first = first_argument();
    return first && *first == kServerOption;
}

bool started_without_option() {
    const std::optional<std::string> first = first_argument();
    // Only the two dashes matter: "-x" or a plain word still counts as started without an option,
    // while "--" alone does not.
    return !first || !first->starts_with("--");
}

std::int64_t last_click_time() { return click_time().load(); }
std::int64_t last_mouse_move_time() { return mouse_move_time().load(); }

bool is_custom_client() { return qel::config::app_name() != qel::config::default_app_name; }

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string key_fingerprint(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits per byte plus an upper bound for the spaces, so the text does not reallocate: 3
    // bytes reserve 6 + 1 = 7, exactly the length of "01ab ff".
    out.reserve(bytes.size() * 2 + bytes.size() / 2);
    std::size_t digits = 0;
    for (std::uint8_t b : bytes) {
        // The high half comes first: 0xAB gives 10, then 11, hence "ab".
        for (const unsigned nibble : {unsigned{b} >> 4, unsigned{b} & 0xFu}) {
            // Testing before the digit is appended keeps a space from ever standing first or last.
            if (digits > 0 && digits % kFingerprintGroup == 0) out += ' ';
            out += "0123456789abcdef"[nibble];
            ++digits;
        }
    }
    return out;
}

std::string path_text_or_empty(std::string_view bytes) {
    return qel::utf8::is_valid(bytes) ? std::string(bytes) : std::string();
}

std::string_view public_server_domain() { return TW_PUBLIC_SERVER_DOMAIN; }

std::string local_option_for_query(std::string_view key) {
    std::string value = qel::config::get_local_option(key);
    // Other keys return as stored, even when empty, and an explicit value of the two punch options
    // wins over the server check.
    if ((key != "enable-udp-punch" && key != "enable-ipv6-punch") || !value.empty()) return value;
    std::string server = qel::config::get_rendezvous_server();
    // Lowers ASCII letters only, independent of the locale. The domain is not lowered, so a match
    // relies on the build defining it in lower case.
    for (char& c : server) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view domain = public_server_domain();
    // The domain counts when a slash follows it or when it ends the server text. With no server
    // the answer is "N".
    const bool public_server = !server.empty() && (server.find(std::string(domain) + "/") != std::string::npos ||
                                                   std::string_view(server).ends_with(domain));
    return public_server ? std::string() : std::string("N");
}

asio::awaitable<void> sleep_seconds(float seconds) {
    // NaN needs its own test because both comparisons are false for it. The upper limit keeps the
    // conversion below in range: 1e9 seconds are 1e18 nanoseconds, under the 64-bit maximum of
    // about 9.2e18.
    if (std::isnan(seconds) || seconds < 0 || seconds > kMaxSleepSeconds) {
        fatal(fmt::format("cannot sleep for {} seconds", seconds));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // Suspends this coroutine only. A cancelled wait surfaces here as an exception, as
    // use_awaitable turns error codes into throws.
    co_await timer.async_wait(asio::use_awaitable);
}

void terminate_application() {
    const standin::app::TerminateAnswer answer = standin::app::terminate_shared_application();
    // Any other answer lets the function return, so callers must not assume the process has ended.
    if (answer.kind == standin::app::TerminateAnswer::Kind::Exception) {
        fatal("terminate: raised an exception: " + answer.exception);
    }
}

void remove_main_socket_entry() {
    const std::string path = qel::config::ipc_path("");
    const std::optional<std::string> dir = fs::parent_of(path);
    if (!dir) return;
    const std::string name = std::filesystem::path(path).filename().string();
    // Ownership is checked on this open descriptor rather than on the path, so renaming the
    // directory meanwhile cannot make the check look at another one.
    fs::UniqueFd dir_fd(fs::open_dir_nofollow(*dir));
    if (!dir_fd.valid()) return;
    struct stat st {};
    // Someone else's directory could hold someone else's socket under this name: leave it.
    if (::fstat(dir_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    // If the removal fails, the instance lock stays held; it is given up only after the entry is
    // gone.
    if (!fs::remove_dir_entry_at(dir_fd.get(), *dir, name)) return;
    // A new instance may start while this one still pauses before its end: with the entry gone
    // it must also find the pid file unlocked, or it would stop as if this one still served.
    fs::release_instance_lock(path);
}

// The result of the wait is dropped, so a store that outlasts the limit does not hold up the exit.
// `_exit` also skips atexit handlers and leaves stdio buffers unflushed.
void end_process(int status) {
    (void)qel::config::wait_for_key_pair_stores(kKeyPairStoreWaitAtExit);
    if (auto end = seam(&Seams::process_end)) {
        end(status);
        return;
    }
    ::_exit(status);
}

// `was_direct` must be read before the change is applied, or there is no difference left to
// detect.
void start_network_probes_after_change(bool was_direct) {
    if (auto starter = seam(&Seams::probe_starter)) {
        starter(was_direct);
        return;
    }
    common::start_network_probes_on_change(was_direct);
}

void spawn_rendezvous_latency_test() {
    std::function<void()> body = seam(&Seams::latency_test);
    if (!body) body = common::rendezvous_latency_thread;
    try {
        // The thread owns its body, so nothing here has to outlive this call. The catch covers
        // only creating the thread; an exception escaping the body would terminate the process.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        TW_ERROR(target::ipc, "failed to spawn thread: {}", e.what());
    }
}

namespace detail {

// Affects later calls only: a copy that seam() already handed out keeps running.
void set_probe_starter(std::function<void(bool)> starter) {
    std::lock_guard lock(seams().mutex);
    seams().probe_starter = std::move(starter);
}

void set_latency_test(std::function<void()> body) {
    std::lock_guard lock(seams().mutex);
    seams().latency_test = std::move(body);
}

void set_process_end(std::function<void(int)> end) {
    std::lock_guard lock(seams().mutex);
    seams().process_end = std::move(end);
}

// Overwrites the same record set_process_arguments fills, so the value stays until either is
// called again.
void set_first_argument_for_testing(std::optional<std::string> first) {
    Roles& r = roles();
    std::lock_guard lock(r.mutex);
    r.first = std::move(first);
}

}  // namespace detail

}  // namespace tarnwick::ipc
