// Load and atomic store of configuration files, through a replaceable file layer.
#include "config/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/utf8_text.hpp"

namespace qel::config {

namespace {

// Size of one read of a document file.
constexpr std::size_t kReadChunk = 16 * 1024;
// Mode of the document file and of the temporary file it is written through.
constexpr mode_t kFileMode = 0600;
// Mode of directories the store creates (reduced by the umask).
constexpr mode_t kDirectoryMode = 0777;

FileLayer& system_layer() {
    static FileLayer layer;
    return layer;
}

std::atomic<FileLayer*>& layer_slot() {
    static std::atomic<FileLayer*> slot{&system_layer()};
    return slot;
}

std::string u128_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

// The path written in double quotes with backslash escapes.
std::string quoted_path(std::string_view path) { return qel::debug_quoted(utf8::to_lossy(path)); }

// The parent directory of `path`, or nullopt when it has none (empty, or a root).
std::optional<std::string> parent_of(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::nullopt;
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string(1, '/');
    return std::string(parent);
}

bool is_directory(FileLayer& fs, const std::string& path) {
    struct stat st {};
    return fs.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing ancestor; directories that exist are fine.
bool create_directories(FileLayer& fs, const std::string& dir) {
    if (dir.empty() || is_directory(fs, dir)) return true;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (fs.mkdir(prefix.c_str(), kDirectoryMode) == 0) continue;
        if (errno == EEXIST && is_directory(fs, prefix)) continue;
        return false;
    }
    return true;
}

ConfigFileError fail(ConfigFileErrorKind kind) { return ConfigFileError{kind, {}}; }

std::optional<ConfigFileError> read_whole_file(FileLayer& fs, const std::string& path, std::string& text,
                                               bool& missing) {
    int fd;
    do {
        fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::nullopt;
        }
        return fail(ConfigFileErrorKind::OpenForReadFailed);
    }
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = fs.read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fs.close(fd);
            return fail(ConfigFileErrorKind::ReadFailed);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    fs.close(fd);
    if (!utf8::is_valid(text)) return fail(ConfigFileErrorKind::ReadFailed);
    return std::nullopt;
}

// `created` receives the temporary file once it exists, so the caller may remove it.
std::optional<ConfigFileError> store_steps(FileLayer& fs, const std::string& path,
                                           const detail::TextRenderer& render, std::string& created) {
    const auto parent = parent_of(path);
    if (!parent) return ConfigFileError{ConfigFileErrorKind::NoParentDirectory, quoted_path(path)};
    if (!create_directories(fs, *parent)) return fail(ConfigFileErrorKind::DirectoryCreateFailed);

    auto text = render();
    if (!text) return fail(ConfigFileErrorKind::TomlWriteFailed);

    // Exclusive creation with the final mode from the start: never a moment where another
    // user can read the file, never a followed link; a name that exists leads to the next.
    std::string temp;
    int fd = -1;
    for (std::uint64_t attempt = 1;; ++attempt) {
        temp = temporary_path(path, attempt);
        struct stat st {};
        if (fs.stat(temp.c_str(), &st) == 0) continue;
        fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd >= 0) break;
        if (errno == EEXIST || errno == EINTR) continue;
        return fail(ConfigFileErrorKind::OpenForWriteFailed);
    }
    created = temp;

    // The umask may have narrowed the creation mode; set it exactly.
    int rc;
    do {
        rc = fs.fchmod(fd, kFileMode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fs.close(fd);
        return fail(ConfigFileErrorKind::SetModeFailed);
    }

    const std::string& body = *text;
    std::size_t written = 0;
    while (written < body.size()) {
        const ssize_t n = fs.write(fd, body.data() + written, body.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fs.close(fd);
            return fail(ConfigFileErrorKind::WriteFailed);
        }
        written += static_cast<std::size_t>(n);
    }

    // On stable storage before the rename, so a power loss never leaves a short document.
    do {
        rc = fs.fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fs.close(fd);
        return fail(ConfigFileErrorKind::WriteFailed);
    }
    fs.close(fd);

    if (fs.rename(temp.c_str(), path.c_str()) != 0) return fail(ConfigFileErrorKind::WriteFailed);
    return std::nullopt;
}

// A document file whose last store in this process failed.
struct FailedStore {
    std::string suffix;
    StoreRetry retry = nullptr;  // none: only the next store by a caller writes it again
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds delay{};
    // A failed retry of this document was logged; the next ones stay quiet until a success.
    bool retry_failure_logged = false;
};

// Failed stores by path (the document of a suffix is the file at its path) and the one thread
// that retries them.
struct StoreOutcomes {
    std::mutex mutex;
    std::condition_variable wake;  // a retry became due earlier, or the thread is to stop
    std::condition_variable idle;  // a retry under way has finished
    std::map<std::string, FailedStore, std::less<>> failed;
    std::chrono::milliseconds first_delay = kFirstStoreRetryDelay;
    std::chrono::milliseconds delay_cap = kStoreRetryDelayCap;
    // Never destroyed in a child made by fork, where the parent's thread does not run.
    std::thread* retrier = nullptr;
    pid_t retrier_pid = 0;
    bool stopping = false;
    bool retry_running = false;
};

// Never destroyed: the retry thread may use it until the process ends.
StoreOutcomes& store_outcomes() {
    static StoreOutcomes* outcomes = new StoreOutcomes;
    return *outcomes;
}

// Set on the retry thread while it runs a retry, so the store knows the attempt is its own.
thread_local bool t_retrying = false;

void run_retries();

std::thread start_std_thread(void (*body)()) { return std::thread(body); }
std::atomic<detail::ThreadStarter> g_thread_starter{&start_std_thread};

// True when some failed store waits for the retry thread.
bool retries_pending_locked(const StoreOutcomes& o) {
    return std::any_of(o.failed.begin(), o.failed.end(), [](const auto& entry) { return entry.second.retry != nullptr; });
}

// Starts the retry thread unless it runs (in this process) or the retries were stopped. When
// no thread can be made, the next store, failed or not, tries again.
void start_retrier_locked(StoreOutcomes& o) {
    if (o.stopping || (o.retrier != nullptr && o.retrier_pid == ::getpid())) return;
    try {
        o.retrier = new std::thread(g_thread_starter.load()(run_retries));
        o.retrier_pid = ::getpid();
    } catch (const std::exception& e) {
        TW_ERROR(log::target::config, "failed to spawn thread: {}", e.what());
        return;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(stop_store_retries); });
}

// Records the outcome of a store at `path`; true when its failure is to be logged.
bool record_outcome(const std::string& path, std::string_view suffix, StoreRetry retry, bool failed) {
    StoreOutcomes& o = store_outcomes();
    std::lock_guard guard(o.mutex);
    auto it = o.failed.find(path);
    if (!failed) {
        if (it != o.failed.end()) o.failed.erase(it);
        // Other documents may still wait for a thread that could not be started before.
        if (retries_pending_locked(o)) start_retrier_locked(o);
        return false;
    }
    if (it == o.failed.end()) it = o.failed.emplace(path, FailedStore{std::string(suffix), nullptr, {}, {}, false}).first;
    FailedStore& entry = it->second;
    if (retry != nullptr && entry.retry == nullptr) {
        // A schedule once started keeps its pace through further failed stores by callers.
        entry.retry = retry;
        entry.delay = o.first_delay;
        entry.due = std::chrono::steady_clock::now() + entry.delay;
        o.wake.notify_all();
    }
    // Also at every later failure: the thread may not have been startable at the first one.
    if (entry.retry != nullptr) start_retrier_locked(o);
    if (!t_retrying) return true;
    if (entry.retry_failure_logged) return false;
    entry.retry_failure_logged = true;
    return true;
}

void run_retries() {
    StoreOutcomes& o = store_outcomes();
    std::unique_lock lock(o.mutex);
    while (!o.stopping) {
        auto next = o.failed.end();
        for (auto it = o.failed.begin(); it != o.failed.end(); ++it) {
            if (it->second.retry != nullptr && (next == o.failed.end() || it->second.due < next->second.due)) next = it;
        }
        if (next == o.failed.end()) {
            o.wake.wait(lock);
            continue;
        }
        if (const auto due = next->second.due; due > std::chrono::steady_clock::now()) {
            o.wake.wait_until(lock, due);  // a copy: the entry may go while the thread waits
            continue;
        }
        const std::string path = next->first;
        const StoreRetry retry = next->second.retry;
        o.retry_running = true;
        lock.unlock();
        t_retrying = true;
        try {
            retry();
        } catch (const std::exception& e) {
            TW_ERROR(log::target::config, "Retry of a failed store ended with an exception: {}", e.what());
        }
        t_retrying = false;
        lock.lock();
        o.retry_running = false;
        o.idle.notify_all();
        // Still failed: wait twice as long before the next attempt, up to the cap.
        if (auto it = o.failed.find(path); it != o.failed.end() && it->second.retry != nullptr) {
            it->second.delay = std::min(it->second.delay * 2, o.delay_cap);
            it->second.due = std::chrono::steady_clock::now() + it->second.delay;
        }
    }
}

// Document files whose leftover temporaries were already cleared in this process.
struct SweepState {
    std::mutex mutex;
    std::set<std::string, std::less<>> done;
};

SweepState& sweep_state() {
    static SweepState state;
    return state;
}

// Decimal digits only, at least one.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id when `name` is a temporary name of the document whose file name
// without extension is `stem`: stem "." pid "_ThreadId(" digits ")_" digits.
std::optional<pid_t> leftover_writer(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return std::nullopt;
    std::string_view rest = name.substr(stem.size() + 1);
    constexpr std::string_view kThread = "_ThreadId(";
    constexpr std::string_view kThreadEnd = ")_";
    const auto thread_at = rest.find(kThread);
    if (thread_at == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(0, thread_at);
    rest.remove_prefix(thread_at + kThread.size());
    const auto end_at = rest.find(kThreadEnd);
    if (end_at == std::string_view::npos) return std::nullopt;
    if (!all_digits(pid_text) || !all_digits(rest.substr(0, end_at)) ||
        !all_digits(rest.substr(end_at + kThreadEnd.size()))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [ptr, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // Zero would name the whole process group to kill(); such a name is nobody's.
    if (ec != std::errc() || ptr != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Only a process that is certainly gone counts as gone: one of another user answers EPERM.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

bool last_store_failed(std::string_view suffix) {
    const std::string path = document_path(suffix);
    StoreOutcomes& o = store_outcomes();
    std::lock_guard guard(o.mutex);
    return o.failed.find(path) != o.failed.end();
}

void stop_store_retries() {
    StoreOutcomes& o = store_outcomes();
    std::thread* retrier = nullptr;
    {
        std::lock_guard guard(o.mutex);
        o.stopping = true;
        if (o.retrier_pid == ::getpid()) retrier = o.retrier;
        o.retrier = nullptr;
    }
    o.wake.notify_all();
    if (retrier == nullptr) return;
    if (retrier->get_id() == std::this_thread::get_id()) {
        retrier->detach();
    } else {
        retrier->join();
    }
    delete retrier;
}

std::size_t remove_leftover_temporaries(const std::string& path) {
    const auto parent = parent_of(path);
    if (!parent) return 0;
    const auto slash = path.rfind('/');
    const std::string_view file_name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const auto dot = file_name.rfind('.');
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
    if (stem.empty()) return 0;

    const int dirfd = ::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    // The listing works on a copy of the descriptor; removal goes through the original.
    const int listfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listfd < 0 ? nullptr : ::fdopendir(listfd);
    if (listing == nullptr) {
        if (listfd >= 0) ::close(listfd);
        ::close(dirfd);
        return 0;
    }
    const uid_t euid = ::geteuid();
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const auto writer = leftover_writer(name, stem);
        if (!writer) continue;
        struct stat st {};
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != euid) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed <= kLeftoverTemporaryAge) continue;
        if (!process_gone(*writer)) continue;
        if (::unlinkat(dirfd, entry->d_name, 0) == 0) {
            ++removed;
            TW_DEBUG(log::target::config, "Removed leftover temporary configuration file '{}'",
                     utf8::to_lossy(name));
        }
    }
    ::closedir(listing);
    ::close(dirfd);
    return removed;
}

std::string ConfigFileError::text() const {
    switch (kind) {
        case ConfigFileErrorKind::TomlReadFailed: return "Bad TOML data";
        case ConfigFileErrorKind::DirectoryCreateFailed: return "Failed to create directory";
        case ConfigFileErrorKind::OpenForReadFailed: return "Failed to load configuration file";
        case ConfigFileErrorKind::NoParentDirectory: return "Bad configuration directory: " + detail + " is a root or prefix";
        case ConfigFileErrorKind::TomlWriteFailed: return "Failed to serialize configuration data into TOML";
        case ConfigFileErrorKind::WriteFailed: return "Failed to write configuration file";
        case ConfigFileErrorKind::ReadFailed: return "Failed to read configuration file";
        case ConfigFileErrorKind::OpenForWriteFailed: return "Failed to open configuration file";
        case ConfigFileErrorKind::SetModeFailed: return "Failed to set configuration file permissions";
    }
    return "Unknown configuration file error";
}

int FileLayer::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileLayer::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t FileLayer::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileLayer::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileLayer::fsync(int fd) { return ::fsync(fd); }
int FileLayer::close(int fd) { return ::close(fd); }
int FileLayer::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileLayer::unlink(const char* path) { return ::unlink(path); }
int FileLayer::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileLayer::stat(const char* path, struct stat* out) { return ::stat(path, out); }

std::optional<unsigned __int128> FileLayer::now_ns() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
    return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

FileLayer& file_layer() { return *layer_slot().load(); }

FileLayer* set_file_layer(FileLayer* layer) {
    FileLayer* previous = layer_slot().exchange(layer != nullptr ? layer : &system_layer());
    return previous == &system_layer() ? nullptr : previous;
}

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t mine = next.fetch_add(1);
    return mine;
}

std::string temporary_path(const std::string& path, std::uint64_t attempt) {
    const auto now = file_layer().now_ns();
    const std::string extension = fmt::format("{}_ThreadId({})_{}", getpid(), thread_number(),
                                              now ? u128_decimal(*now) : std::to_string(attempt));
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name_start) return path + "." + extension;
    return path.substr(0, dot + 1) + extension;
}

namespace detail {

bool load_table_at(const std::string& path, const TableReader& read) {
    FileLayer& fs = file_layer();
    std::string text;
    bool missing = false;
    auto error = read_whole_file(fs, path, text, missing);
    if (missing) return false;
    if (!error) {
        // The parser itself skips one leading byte-order mark; a second one is a syntax error.
        try {
            toml::table table = toml::parse(text, std::string_view(path));
            if (auto r = read(table); !r) error = fail(ConfigFileErrorKind::TomlReadFailed);
        } catch (const toml::parse_error&) {
            error = fail(ConfigFileErrorKind::TomlReadFailed);
        }
    }
    if (error) {
        TW_ERROR(log::target::config, "Failed to load config '{}': {}", utf8::to_lossy(path), error->text());
        return false;
    }
    return true;
}

std::optional<ConfigFileError> store_text_at(const std::string& path, std::string_view suffix,
                                             const TextRenderer& render, StoreRetry retry) {
    FileLayer& fs = file_layer();
    std::string created;
    auto error = store_steps(fs, path, render, created);
    // A retry that keeps failing must not fill the disk with its temporary files; the one of a
    // caller's store stays for whoever looks into the failure.
    if (error && t_retrying && !created.empty()) (void)fs.unlink(created.c_str());
    if (record_outcome(path, suffix, retry, error.has_value())) {
        TW_ERROR(log::target::config, "Failed to store {} config: {}", suffix, error->text());
    }
    return error;
}

void set_store_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
    StoreOutcomes& o = store_outcomes();
    std::lock_guard guard(o.mutex);
    o.first_delay = first;
    o.delay_cap = cap;
}

void reset_store_retries_for_testing() {
    StoreOutcomes& o = store_outcomes();
    std::unique_lock lock(o.mutex);
    o.idle.wait(lock, [&] { return !o.retry_running; });
    o.failed.clear();
    o.first_delay = kFirstStoreRetryDelay;
    o.delay_cap = kStoreRetryDelayCap;
    if (o.retrier == nullptr) o.stopping = false;
}

void set_thread_starter_for_testing(ThreadStarter starter) {
    g_thread_starter.store(starter != nullptr ? starter : &start_std_thread);
}

void remove_leftover_temporaries_once(const std::string& path) {
    {
        std::lock_guard guard(sweep_state().mutex);
        if (!sweep_state().done.insert(path).second) return;
    }
    remove_leftover_temporaries(path);
}

}  // namespace detail

}  // namespace qel::config
