// The process-wide log sink and the capture sink used by tests.
#include "lib/log.hpp"

#include <algorithm>

#ifndef TW_SOURCE_ROOT
#error "TW_SOURCE_ROOT must be defined by the build"
#endif

namespace qel::log {

namespace {

// The compiler's name of a source file, made relative to the source tree: the tree's absolute
// prefix and any leading "./" or "../" steps (a build directory inside the tree) are dropped.
std::string_view relative_source_path(std::string_view file) {
    constexpr std::string_view root = TW_SOURCE_ROOT;
    // Testing for '/' after the root keeps the match to whole path steps: with root "/b/tw",
    // "/b/tw/libs/x.cpp" becomes "libs/x.cpp", while "/b/tw2/x.cpp" stays as it is.
    if (file.size() > root.size() && file.starts_with(root) && file[root.size()] == '/') {
        file.remove_prefix(root.size() + 1);
    }
    for (;;) {
        if (file.starts_with("./")) {
            file.remove_prefix(2);
        } else if (file.starts_with("../")) {
            file.remove_prefix(3);
        } else {
            return file;
        }
    }
}

std::shared_ptr<Sink>& sink_slot() {
    // A function-local static is built on first use, so code that logs during static
    // initialisation still finds a valid, empty slot.
    static std::shared_ptr<Sink> slot;
    return slot;
}

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "UNKNOWN";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    // The old sink is handed to the caller instead of being released here, so if this was its last
    // reference, its destructor runs after the lock is gone.
    std::shared_ptr<Sink> previous = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return previous;
}

// Returns a copy of the pointer, so a sink being used by `enabled` or `write` stays alive when
// set_sink replaces it meanwhile. The sink itself is called without sink_mutex held.
std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

bool enabled(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message, const SourceLocation& loc) {
    auto sink = current_sink();
    if (!sink) return;
    // The target and file in the record are views, so a sink that keeps a record must copy them,
    // as CaptureSink::write does with the target.
    Record record{level, target, std::move(message), relative_source_path(loc.file_name()),
                  static_cast<std::uint32_t>(loc.line()), static_cast<std::uint32_t>(loc.column())};
    sink->write(record);
}

void report(std::string_view error_text, std::string_view target, const SourceLocation& loc) {
    if (!enabled(Level::Debug, target)) return;
    write(Level::Debug, target,
          fmt::format("{}, {}:{}:{}:{}", error_text, target, relative_source_path(loc.file_name()), loc.line(),
                      loc.column()),
          loc);
}

// Severe levels have the low values: a maximum of Info (3) accepts Error (1), Warn (2) and Info,
// and refuses Debug (4).
bool CaptureSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), record.message});
}

std::vector<CaptureSink::Captured> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

bool CaptureSink::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Captured& r) { return r.message.find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CaptureSink>(max_level)), previous_(set_sink(sink_)) {}

// Nested guards must end in reverse order of creation. Each puts back the sink it found, so ending
// the outer one first would let the inner one reinstall the outer capture sink.
ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace qel::log
