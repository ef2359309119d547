// The file logger: log filter parsing, line format, rotation, removal of old files and `init_log`.
#include "lib/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/utf8_text.hpp"
#include "standin/file_rename.hpp"
#include "standin/file_times.hpp"
#include "standin/process_arguments.hpp"

namespace qel::log {

namespace {

// Attempts at a free rotated name when the plain one is taken ("_1" ... before ".log").
constexpr int max_rename_clash_suffix = 1000;
// Base name of the log files when the program has no usable first argument.
constexpr std::string_view default_base_name = "tarnwick";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The two optionals mean different things: an empty outer one is an unknown word, while "off"
// gives a filled outer one holding an empty level. Callers must test the outer one before reading
// the inner one.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
    const std::string l = ascii_lower(text);
    if (l == "off") return std::optional<Level>{};
    if (l == "error") return std::optional<Level>{Level::Error};
    if (l == "warn") return std::optional<Level>{Level::Warn};
    if (l == "info") return std::optional<Level>{Level::Info};
    if (l == "debug") return std::optional<Level>{Level::Debug};
    if (l == "trace") return std::optional<Level>{Level::Trace};
    return std::nullopt;
}

// Accepts names of ASCII letters, digits and '_' joined by "::". For "qel_common::config" the
// separator is found at 10, the next name starts at 12 and, with no further separator, ends the
// check. "a::" fails on its empty last name and "a:b" on the single ':'.
bool is_module_path(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = s.find("::", pos);
        const std::string_view name = s.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        if (name.empty()) return false;
        for (char c : name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!ok) return false;
        }
        if (sep == std::string_view::npos) return true;
        pos = sep + 2;
    }
}

// A target lies in `module` when it is the module or one of its sub-modules.
bool in_module(std::string_view target, std::string_view module) {
    // The empty module of a bare level directive matches every target.
    if (module.empty()) return true;
    if (!target.starts_with(module)) return false;
    // What follows the prefix must be nothing or "::", so "qel_common" covers "qel_common::config"
    // but not "qel_common2".
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

std::tm local_tm(TimePoint t) {
    // Rounds down to the whole second first, so times before the epoch do not round up towards
    // zero.
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

bool same_local_date(TimePoint a, TimePoint b) {
    const std::tm ta = local_tm(a);
    const std::tm tb = local_tm(b);
    // Compares calendar days, not elapsed time: 23:59:59 and 00:00:00 one second later are
    // different dates, which is what starts a rotation at local midnight.
    return ta.tm_year == tb.tm_year && ta.tm_mon == tb.tm_mon && ta.tm_mday == tb.tm_mday;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[64];
    // strftime returns 0 when the text does not fit in the buffer, which would give an empty
    // string; a longer format needs a larger buffer.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// The birth time where the file system keeps one, else the last modification.
std::optional<TimePoint> default_file_time(const std::filesystem::path& path) {
    return standin::file_creation_time(path.string());
}

// Moves `from` to `to` without ever replacing an existing `to`. Returns 0 or an errno value.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int err = standin::rename_no_replace(from.string(), to.string());
    if (err == 0) return 0;
    // These two values are taken to mean that the no-replace rename is not supported here. Other
    // errors, EEXIST among them, go back to the caller, which uses EEXIST to try the next name.
    if (err != EINVAL && err != ENOSYS) return err;
    // File systems without the no-replace rename: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    // After the link both names refer to the same file, so dropping the old name completes the
    // move without touching the content.
    unlink(from.c_str());
    return 0;
}

// A write may take only part of the data, so the loop goes on with the rest, and it repeats a call
// that a signal interrupted. On another error, part of the data may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LogFilter

Result<LogFilter> LogFilter::parse(std::string_view text) {
    // Reads "directives/pattern", where the pattern is optional.
    // "info,qel_common::config=trace/timeout" gives Info for all targets, Trace for the config
    // module, and only messages in which "timeout" is found.
    LogFilter out;
    std::string_view directives = text;
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view pattern = text.substr(slash + 1);
        if (pattern.find('/') != std::string_view::npos) return Error("more than one '/' in log filter");
        directives = text.substr(0, slash);
        try {
            auto re = std::make_shared<const std::regex>(std::string(pattern), std::regex::ECMAScript);
            out.pattern_ = re;
            out.pattern_text_ = std::string(pattern);
        } catch (const std::regex_error&) {
            return Error("invalid message pattern in log filter: " + std::string(pattern));
        }
    }
    std::size_t pos = 0;
    // The last part sets pos to size + 1, which ends the loop. With `<=`, a trailing comma yields
    // one more empty part, which is skipped like other empty parts.
    while (pos <= directives.size()) {
        const std::size_t comma = directives.find(',', pos);
        const std::size_t end = comma == std::string_view::npos ? directives.size() : comma;
        const std::string_view part = trim_ascii(directives.substr(pos, end - pos));
        pos = end + 1;
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // Level names are tried before module names, so "debug" is a level for all targets,
            // while "qel_common" is a module that gets everything up to Trace.
            if (auto level = parse_level(part)) {
                out.directives_.push_back({"", *level});
            } else if (is_module_path(part)) {
                out.directives_.push_back({std::string(part), Level::Trace});
            } else {
                return Error("malformed log directive: " + std::string(part));
            }
            continue;
        }
        const std::string_view module = trim_ascii(part.substr(0, eq));
        const std::string_view level_text = trim_ascii(part.substr(eq + 1));
        if (!is_module_path(module)) return Error("malformed module in log directive: " + std::string(part));
        auto level = parse_level(level_text);
        if (!level) return Error("unknown log level: " + std::string(level_text));
        out.directives_.push_back({std::string(module), *level});
    }
    if (out.directives_.empty()) return Error("log filter has no directive");
    return out;
}

LogFilter LogFilter::default_filter() {
    LogFilter out;
    // The empty module sets the base level; the longer names pushed below outrank it in `enabled`,
    // so the quiet components log only warnings and errors.
    out.directives_.push_back({"", Level::Debug});
    for (std::string_view module : quiet_components) out.directives_.push_back({std::string(module), Level::Warn});
    return out;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        if (!in_module(target, d.module)) continue;
        // The longest matching module wins whatever the order, and `>=` lets the later of two
        // equal ones win: in "info,debug" the result is Debug.
        if (best == nullptr || d.module.size() >= best->module.size()) best = &d;
    }
    // A target that no directive covers is refused, and so is one whose best directive is "off",
    // even when a shorter directive would allow it.
    return best != nullptr && best->level && level <= *best->level;
}

std::optional<Level> LogFilter::max_level() const {
    std::optional<Level> max;
    for (const Directive& d : directives_) {
        // Directives set to "off" carry no level and are skipped, so the result is empty when all
        // of them are off.
        if (d.level && (!max || *d.level > *max)) max = d.level;
    }
    return max;
}

bool LogFilter::passes(std::string_view message) const {
    if (!pattern_) return true;
    // `parse` stores a std::regex behind pattern_, and this cast depends on that type; change both
    // together.
    const auto& re = *static_cast<const std::regex*>(pattern_.get());
    return std::regex_search(message.begin(), message.end(), re);
}

// ---------------------------------------------------------------------------------------------
// Formatting helpers

namespace detail {

std::string base_name_of(std::string_view program, std::string_view fallback) {
    if (program.empty() || !qel::utf8::is_valid(program)) return std::string(fallback);
    const std::filesystem::path p{std::string(program)};
    const std::filesystem::path file = p.filename();
    // A path ending in '/' has an empty file name, and "." and ".." name directories, so the
    // fallback is used for them. Otherwise the last extension is dropped: "/opt/tool.bin" gives
    // "tool".
    if (file.empty() || file == "." || file == "..") return std::string(fallback);
    std::string stem = p.stem().string();
    return stem.empty() ? std::string(fallback) : stem;
}

std::string format_line_time(TimePoint t) {
    const std::tm tm = local_tm(t);
    const auto since = t.time_since_epoch();
    // Subtracting the floored seconds leaves a fraction from 0 to 999999, also for times before
    // the epoch, so the six-digit field holds it.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        since - std::chrono::floor<std::chrono::seconds>(since)).count();
    long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    // The sign is printed apart, so the divisions work on a positive offset: -12600 seconds gives
    // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, shown as "-03:30".
    if (off < 0) off = -off;
    return fmt::format("{}.{:06} {}{:02}:{:02}", strftime_text(tm, "%Y-%m-%d %H:%M:%S"), micros, sign,
                       off / 3600, (off % 3600) / 60);
}

// The fields have fixed widths and run from year to second, so sorting names as text sorts them by
// time, which removal_pass relies on. is_rotated_name checks the same shape, so a new format must
// change there too.
std::string format_file_time(TimePoint t) { return strftime_text(local_tm(t), "%Y-%m-%d_%H-%M-%S"); }

std::string format_line(TimePoint t, const Record& record) {
    const std::string_view file = record.file.empty() ? std::string_view("<unnamed>") : record.file;
    return fmt::format("[{}] {} [{}:{}] {}\n", format_line_time(t), level_name(record.level), file, record.line,
                       record.message);
}

// Decides which files removal_pass may delete, so it must match the whole name. With base
// "tarnwick", "tarnwick_r2024-03-05_14-07-09_2.log" passes, but "tarnwick_rCURRENT.log" fails at
// the first digit and is never a candidate.
bool is_rotated_name(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with("_r")) return false;
    name.remove_prefix(2);
    // The local creation time, "%Y-%m-%d_%H-%M-%S".
    constexpr std::string_view shape = "0000-00-00_00-00-00";
    if (name.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[i];
        // A '0' in the shape stands for any digit; its other characters must match exactly.
        if (shape[i] == '0' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    name.remove_prefix(shape.size());
    // A clash suffix "_N" from a rotation that found its name taken.
    if (name.starts_with("_")) {
        name.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        if (digits == 0) return false;
        name.remove_prefix(digits);
    }
    return name == ".log" || name == ".log.gz" || name == ".gz";
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// FileLogger

struct FileLogger::Impl {
    // Set in `create` before the threads start and only read afterwards, so the filter and the
    // clock are used without a lock.
    FileLoggerOptions opt;
    std::filesystem::path current_path;

    // The file and its state; every write and rotation holds this lock.
    std::mutex file_mutex;
    // -1 while no file is open, before the first line or after a failed open.
    int fd = -1;
    bool started = false;
    // Decides when to rotate and supplies the time in the rotated name.
    TimePoint created{};
    std::string out_buf;  // asynchronous mode only

    // The removal thread.
    std::mutex removal_mutex;
    std::condition_variable removal_cv;
    // Passes asked for and passes completed; the removal thread has work while done is below
    // asked.
    std::uint64_t removal_asked = 0;
    std::uint64_t removal_done = 0;
    bool removal_stop = false;
    std::thread removal_thread;

    // Asynchronous mode: records waiting for the writer, and the writer and flusher threads.
    std::mutex queue_mutex;
    std::condition_variable queue_filled;
    std::condition_variable queue_freed;
    std::deque<std::pair<TimePoint, std::string>> queue;
    // The supply of buffers bounds the queue: a record needs a free one to enter, and the writer
    // gives it back after handling the line.
    std::deque<std::string> free_buffers;
    bool queue_stop = false;
    std::thread writer_thread;
    std::thread flusher_thread;

    TimePoint now() const { return opt.now ? opt.now() : std::chrono::system_clock::now(); }

    std::filesystem::path rotated_path(TimePoint creation) const {
        return opt.directory / (opt.base_name + "_r" + detail::format_file_time(creation) + ".log");
    }

    // Moves the current file to its rotated name; a taken name gets a "_N" suffix.
    void move_current_aside(TimePoint creation) {
        const std::string stem = opt.base_name + "_r" + detail::format_file_time(creation);
        for (int n = 0; n <= max_rename_clash_suffix; ++n) {
            const std::string name = n == 0 ? stem + ".log" : fmt::format("{}_{}.log", stem, n);
            const int err = move_no_replace(current_path, opt.directory / name);
            // Only a taken name leads to another try. After any other failure the current file
            // keeps its name, and open_current then appends to it.
            if (err != EEXIST) return;
        }
    }

    void open_current(TimePoint t) {
        // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out
        // of programs started with exec.
        fd = ::open(current_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        created = t;
    }

    void close_current() {
        // Must come before the close: buffered lines belong to this file and would otherwise end
        // up in the next one.
        flush_locked();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void flush_locked() {
        if (!out_buf.empty() && fd >= 0) write_all(fd, out_buf);
        // The buffer is emptied even when no file is open, so it cannot grow without limit while
        // opening fails.
        out_buf.clear();
    }

    // Keeps the newest rotated files of this base name; the first failed deletion ends the pass.
    void removal_pass() {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(opt.directory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (detail::is_rotated_name(name, opt.base_name)) names.push_back(std::move(name));
        }
        if (names.size() <= kept_rotated_files) return;
        // Descending order puts the newest time stamps first, so the entries from index
        // kept_rotated_files on are the oldest.
        std::sort(names.begin(), names.end(), std::greater<>());
        for (std::size_t i = kept_rotated_files; i < names.size(); ++i) {
            if (::unlink((opt.directory / names[i]).c_str()) != 0) return;
        }
    }

    void removal_loop() {
        std::unique_lock lock(removal_mutex);
        while (true) {
            removal_cv.wait(lock, [&] { return removal_stop || removal_done < removal_asked; });
            if (removal_done < removal_asked) {
                // Remembers the count before the pass. If a request raises it from 1 to 2 during
                // the pass, done becomes 1 and the loop runs again; several requests made
                // meanwhile share that one extra pass.
                const std::uint64_t target = removal_asked;
                // The directory scan runs unlocked, so ask_removal, which is called with
                // file_mutex held, does not wait for it and hold up logging.
                lock.unlock();
                removal_pass();
                lock.lock();
                removal_done = target;
                removal_cv.notify_all();
                continue;
            }
            // Reached only when no request is open, so a stop still lets pending passes finish.
            if (removal_stop) return;
        }
    }

    void ask_removal() {
        {
            std::lock_guard lock(removal_mutex);
            ++removal_asked;
        }
        removal_cv.notify_all();
    }

    // Writes one formatted line at time `t`, opening or rotating the file first. Holds file_mutex.
    void write_line_locked(TimePoint t, std::string_view line) {
        // The file is touched only when the first line arrives, so a logger that writes nothing
        // creates no log file.
        if (!started) {
            started = true;
            struct stat st {};
            // lstat does not follow links, so a symbolic link under the current name is moved
            // aside too, even when it points nowhere.
            if (::lstat(current_path.c_str(), &st) == 0) {
                const std::optional<TimePoint> ft =
                    opt.file_time ? opt.file_time(current_path) : default_file_time(current_path);
                // A file left by an earlier run is named after its own time; the time of this line
                // serves when that is unknown.
                move_current_aside(ft.value_or(t));
            }
            open_current(t);
            // The first pass runs here, in the logging thread, before the removal thread exists.
            // Later passes are asked of that thread.
            removal_pass();
            removal_thread = std::thread([this] { removal_loop(); });
        } else if (!same_local_date(t, created)) {
            // The order matters: close_current flushes the old day's lines, the move uses the old
            // `created`, and open_current then overwrites it.
            close_current();
            move_current_aside(created);
            open_current(t);
            ask_removal();
        } else if (fd < 0) {
            // Tries again after a failed open. Passing the old `created` keeps the rotation date
            // unchanged.
            open_current(created);
        }
        if (fd < 0) return;
        if (opt.async) {
            out_buf.append(line);
            if (out_buf.size() >= async_buffer_count * async_buffer_size) flush_locked();
        } else {
            write_all(fd, line);
        }
    }

    void writer_loop() {
        std::unique_lock lock(queue_mutex);
        while (true) {
            queue_filled.wait(lock, [&] { return queue_stop || !queue.empty(); });
            // The wait ends with an empty queue only on a stop, so records already queued are
            // still written before the thread returns.
            if (queue.empty()) return;
            auto [t, line] = std::move(queue.front());
            queue.pop_front();
            // queue_mutex is released before file_mutex is taken, here and in the flusher, so
            // callers can queue records during slow file work and the two locks are never nested.
            lock.unlock();
            {
                std::lock_guard file_lock(file_mutex);
                write_line_locked(t, line);
            }
            line.clear();
            lock.lock();
            free_buffers.push_back(std::move(line));
            // enqueue, flush and the flusher all wait on this condition, so waking just one could
            // pick a thread that cannot use the buffer.
            queue_freed.notify_all();
        }
    }

    void flusher_loop() {
        std::unique_lock lock(queue_mutex);
        while (!queue_stop) {
            // Freed buffers also wake this wait, but the predicate sends it back to sleep, so only
            // the period running out or a stop leads to the flush below.
            queue_freed.wait_for(lock, async_flush_period, [&] { return queue_stop; });
            lock.unlock();
            {
                std::lock_guard file_lock(file_mutex);
                flush_locked();
            }
            lock.lock();
        }
    }

    void enqueue(TimePoint t, const Record& record) {
        std::unique_lock lock(queue_mutex);
        // Blocks the logging thread while all buffers are in use, so a slow disk slows callers
        // down instead of growing the queue. Records that arrive after the stop are dropped.
        queue_freed.wait(lock, [&] { return queue_stop || !free_buffers.empty(); });
        if (queue_stop) return;
        std::string buffer = std::move(free_buffers.front());
        free_buffers.pop_front();
        buffer = detail::format_line(t, record);
        queue.emplace_back(t, std::move(buffer));
        queue_filled.notify_one();
    }
};

FileLogger::FileLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLogger::~FileLogger() {
    if (impl_->opt.async) {
        {
            std::lock_guard lock(impl_->queue_mutex);
            impl_->queue_stop = true;
        }
        impl_->queue_filled.notify_all();
        impl_->queue_freed.notify_all();
        // The writer is joined before the removal thread is stopped, because while draining the
        // queue it may still start that thread or ask it for a pass. The file is closed last, when
        // no thread can write to it.
        if (impl_->writer_thread.joinable()) impl_->writer_thread.join();
        if (impl_->flusher_thread.joinable()) impl_->flusher_thread.join();
    }
    {
        std::lock_guard lock(impl_->removal_mutex);
        impl_->removal_stop = true;
    }
    impl_->removal_cv.notify_all();
    if (impl_->removal_thread.joinable()) impl_->removal_thread.join();
    std::lock_guard lock(impl_->file_mutex);
    impl_->close_current();
}

Result<std::shared_ptr<FileLogger>> FileLogger::create(FileLoggerOptions options) {
    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    if (ec) return Error("cannot create log directory " + options.directory.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(options.directory, ec) ||
        ::access(options.directory.c_str(), W_OK | X_OK) != 0)
        return Error("log directory is not usable: " + options.directory.string());
    auto impl = std::make_unique<Impl>();
    // Built before `options` is moved from on the next line.
    impl->current_path = options.directory / (options.base_name + "_rCURRENT.log");
    impl->opt = std::move(options);
    std::shared_ptr<FileLogger> logger(new FileLogger(std::move(impl)));
    Impl& im = *logger->impl_;
    if (im.opt.async) {
        for (std::size_t i = 0; i < async_buffer_count; ++i) {
            std::string buffer;
            buffer.reserve(async_buffer_size);
            im.free_buffers.push_back(std::move(buffer));
        }
        // The threads keep a reference to the Impl, which stays valid because the destructor joins
        // them before impl_ is released.
        im.writer_thread = std::thread([&im] { im.writer_loop(); });
        im.flusher_thread = std::thread([&im] { im.flusher_loop(); });
    }
    return logger;
}

bool FileLogger::enabled(Level level, std::string_view target) const { return impl_->opt.filter.enabled(level, target); }

void FileLogger::write(const Record& record) {
    // `enabled` sees only level and target, so the message pattern can be checked only here, once
    // the text exists.
    if (!impl_->opt.filter.enabled(record.level, record.target) || !impl_->opt.filter.passes(record.message)) return;
    // Taken in the calling thread, so an asynchronous line shows when it was logged, not when it
    // was written.
    const TimePoint t = impl_->now();
    if (impl_->opt.async) {
        impl_->enqueue(t, record);
        return;
    }
    const std::string line = detail::format_line(t, record);
    std::lock_guard lock(impl_->file_mutex);
    impl_->write_line_locked(t, line);
}

void FileLogger::flush() {
    // Without asynchronous mode each line goes to the file at once, and nothing is buffered here.
    if (!impl_->opt.async) return;
    {
        // Wait until the writer has taken every queued record.
        std::unique_lock lock(impl_->queue_mutex);
        impl_->queue_freed.wait(lock, [&] {
            // A full pool is the test, not an empty queue: the line the writer has just taken has
            // left the queue, but its buffer returns only after write_line_locked is done with it.
            return impl_->queue_stop || impl_->free_buffers.size() == async_buffer_count;
        });
    }
    std::lock_guard lock(impl_->file_mutex);
    impl_->flush_locked();
}

void FileLogger::wait_for_removal() {
    std::unique_lock lock(impl_->removal_mutex);
    // Counts only passes requested through ask_removal; the first one has already run inside the
    // first write.
    impl_->removal_cv.wait(lock, [&] {
        return impl_->removal_done >= impl_->removal_asked || !impl_->removal_thread.joinable();
    });
}

std::filesystem::path FileLogger::current_file_path() const { return impl_->current_path; }

LoggerHandle::~LoggerHandle() {
    // Pushes out lines still buffered in asynchronous mode. The logger itself lives on for as long
    // as the sink slot holds it.
    if (logger_) logger_->flush();
}

// ---------------------------------------------------------------------------------------------
// init_log

namespace {

LogFilter filter_from_environment() {
    const char* text = std::getenv(log_filter_env);
    // An unset, non-UTF-8 or malformed filter falls back to the default, so a typing error in the
    // variable does not turn logging off.
    if (text == nullptr || !qel::utf8::is_valid(text)) return LogFilter::default_filter();
    auto parsed = LogFilter::parse(text);
    return parsed ? std::move(parsed).value() : LogFilter::default_filter();
}

}  // namespace

std::optional<LoggerHandle> init_log(const std::filesystem::path& log_root, bool async, std::string_view name) {
    static std::atomic<bool> ran{false};
    // The exchange lets exactly one call through, even from several threads. The flag is set
    // before the steps that can fail, so a call after a failed first one also returns nullopt.
    if (ran.exchange(true)) return std::nullopt;

    const std::filesystem::path dir = name.empty() ? log_root : log_root / name;

    FileLoggerOptions options;
    options.directory = dir;
    // The base name starts both current and rotated file names, so programs with different names
    // can share a directory without removing each other's files.
    options.base_name = detail::base_name_of(standin::first_process_argument(), default_base_name);
    options.async = async;
    options.filter = filter_from_environment();
    auto logger = FileLogger::create(std::move(options));
    if (!logger) return std::nullopt;
    // The slot gets its own reference, so the sink and the returned handle share one logger.
    set_sink(*logger);
    return LoggerHandle(std::move(logger).value());
}

}  // namespace qel::log
