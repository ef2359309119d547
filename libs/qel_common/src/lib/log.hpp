// The log facade: levels, targets and records with their source position, written to one
// process-wide sink. Until a sink is installed, records are dropped unformatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>

#include <fmt/format.h>

namespace qel::log {

// Where a record was issued. clang 14 with libstdc++ 12 has no std::source_location, so the
// fuzz build falls back to the compiler builtins that give the same three values.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) noexcept {
        SourceLocation loc;
        loc.file_ = file;
        loc.line_ = line;
        loc.column_ = column;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;  // module path, e.g. "qel_common::config"
    std::string message;
    std::string_view file;
    std::uint32_t line;
    std::uint32_t column;
};

// Where records go. `enabled` is asked before a record is formatted.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; returns the one it replaced. nullptr drops all records.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message, const SourceLocation& loc);

// "error text, module::path:file:line:column" at debug level, for failures that are only reported.
void report(std::string_view error_text, std::string_view target,
            const SourceLocation& loc = SourceLocation::current());

// Keeps every record in memory, for tests that assert exact records.
class CaptureSink : public Sink {
public:
    explicit CaptureSink(Level max_level = Level::Trace) : max_level_(max_level) {}
    bool enabled(Level level, std::string_view target) const override;
    void write(const Record& record) override;

    struct Captured {
        Level level;
        std::string target;
        std::string message;
    };
    std::vector<Captured> records() const;
    std::vector<std::string> messages() const;
    // True when some record's message contains `needle`.
    bool contains(std::string_view needle) const;
    void clear();

private:
    Level max_level_;
    mutable std::mutex mutex_;
    std::vector<Captured> records_;
};

// Installs a CaptureSink for the life of the guard and restores the previous sink afterwards.
class ScopedCapture {
public:
    explicit ScopedCapture(Level max_level = Level::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace qel::log

// TW_LOG(level, target, format, args...): formats only when the sink wants the record.
#define TW_LOG(level_, target_, ...)                                                        \
    do {                                                                                    \
        if (::qel::log::enabled((level_), (target_))) {                                     \
            ::qel::log::write((level_), (target_), ::fmt::format(__VA_ARGS__),              \
                              ::qel::log::SourceLocation::current());                           \
        }                                                                                   \
    } while (0)

#define TW_ERROR(target_, ...) TW_LOG(::qel::log::Level::Error, target_, __VA_ARGS__)
#define TW_WARN(target_, ...) TW_LOG(::qel::log::Level::Warn, target_, __VA_ARGS__)
#define TW_INFO(target_, ...) TW_LOG(::qel::log::Level::Info, target_, __VA_ARGS__)
#define TW_DEBUG(target_, ...) TW_LOG(::qel::log::Level::Debug, target_, __VA_ARGS__)
#define TW_TRACE(target_, ...) TW_LOG(::qel::log::Level::Trace, target_, __VA_ARGS__)
