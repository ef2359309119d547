// The service's file logger: log filter, daily-rotated log files and `init_log`.
//
// Our own small logger on fmt rather than a logging library: the file names ("_rCURRENT" and
// "_r" plus the local creation time), rotation by local date, keeping exactly the 31 newest
// rotated files while never touching other files, the line format, opening the file with the
// first record and the single background removal thread are all fixed behaviour that no
// packaged logger gives without more code around it than the logger itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log.hpp"
#include "lib/result.hpp"

namespace qel::log {

// The environment variable that may hold a log filter.
inline constexpr const char* log_filter_env = "TARNWICK_LOG";

// Rotated files kept in the log directory; older ones are removed.
inline constexpr std::size_t kept_rotated_files = 31;
// Asynchronous mode: records waiting for the writer thread at most, and each buffer's size.
inline constexpr std::size_t async_buffer_count = 50;
inline constexpr std::size_t async_buffer_size = 200;
// Asynchronous mode: the flusher thread's period.
inline constexpr std::chrono::milliseconds async_flush_period{1000};

// A textual log filter, parsed:
//
//   filter    := directive { "," directive } [ "/" pattern ]
//   directive := level | module | module "=" level
//   level     := "off" | "error" | "warn" | "info" | "debug" | "trace"   (ASCII case ignored)
//   module    := name { "::" name }, name made of ASCII letters, digits and '_'
//
// A bare level sets the level of every target; a module directive sets the level of that
// module and its sub-modules (a bare module allows every level). The longest matching
// module wins. The pattern is a regular expression (ECMAScript) that a record's message must
// contain a match of. Blank directives are skipped; anything else that does not fit is a
// complaint, and a filter with a complaint or without any directive is refused whole.
class LogFilter {
public:
    struct Directive {
        std::string module;  // empty: every target
        std::optional<Level> level;  // none: off
    };

    static Result<LogFilter> parse(std::string_view text);
    // Debug for every target; warn and above only from the HTTP client, TLS and WebRTC parts.
    static LogFilter default_filter();

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive allows; none when every target is off.
    std::optional<Level> max_level() const;
    // True when the message matches the pattern (always, without a pattern).
    bool passes(std::string_view message) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    std::string pattern_text_;
    std::shared_ptr<const void> pattern_;  // a compiled std::regex, kept out of this header
};

// The module paths of the components whose records pass only at warn level by default.
inline constexpr std::string_view quiet_components[] = {"http_client", "tls", "webrtc_sctp", "webrtc"};

using TimePoint = std::chrono::system_clock::time_point;

struct FileLoggerOptions {
    std::filesystem::path directory;
    std::string base_name;
    bool async = false;
    LogFilter filter = LogFilter::default_filter();
    // The clock of records and rotation; the system clock when empty.
    std::function<TimePoint()> now;
    // The creation time of a file: its birth time where the file system keeps one, else its
    // modification time; none when the file cannot be examined.
    std::function<std::optional<TimePoint>(const std::filesystem::path&)> file_time;
};

// A log sink writing one line per record to "<base>_rCURRENT.log" in its directory, moving
// the file to "<base>_r<local creation time>.log" when the local date changes, and keeping
// the newest rotated files. Writes are serialised by one lock; failures to write, rename or
// remove files are swallowed (the logger has nowhere to report them).
class FileLogger : public Sink {
public:
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Creates the directory with its parents; fails when it cannot be created or used.
    static Result<std::shared_ptr<FileLogger>> create(FileLoggerOptions options);

    bool enabled(Level level, std::string_view target) const override;
    void write(const Record& record) override;

    // Writes out what the asynchronous mode still holds; a no-op in direct mode.
    void flush();
    // Waits until the background removal thread has handled every pass asked for so far.
    void wait_for_removal();

    std::filesystem::path current_file_path() const;

    struct Impl;

private:
    explicit FileLogger(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Returned by `init_log`. Releasing it flushes what the asynchronous mode holds; the logger
// itself stays installed for the life of the process.
class LoggerHandle {
public:
    explicit LoggerHandle(std::shared_ptr<FileLogger> logger) : logger_(std::move(logger)) {}
    LoggerHandle(LoggerHandle&&) = default;
    LoggerHandle& operator=(LoggerHandle&&) = default;
    ~LoggerHandle();
    FileLogger& logger() { return *logger_; }

private:
    std::shared_ptr<FileLogger> logger_;
};

// Installs the process-wide file logger in `log_root` (the application's log directory, which
// the configuration module's paths give) joined with `name` (`log_root` itself when `name` is
// empty), its filter from the environment variable above when that
// parses cleanly, else the default. Runs at most once per process: later calls return none,
// as does a set-up whose directory cannot be created.
std::optional<LoggerHandle> init_log(const std::filesystem::path& log_root, bool async, std::string_view name);

// Pieces of the logger, exposed for tests.
namespace detail {

// The file stem of a program path: its file name without the last extension; `fallback`
// when there is no usable file name.
std::string base_name_of(std::string_view program, std::string_view fallback);
// "%Y-%m-%d %H:%M:%S%.6f %:z" in local time.
std::string format_line_time(TimePoint t);
// "%Y-%m-%d_%H-%M-%S" in local time.
std::string format_file_time(TimePoint t);
// One log line, with its final newline.
std::string format_line(TimePoint t, const Record& record);
// True for the rotated files of `base` that the removal pass may delete.
bool is_rotated_name(std::string_view file_name, std::string_view base);

}  // namespace detail

}  // namespace qel::log
