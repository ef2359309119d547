// In-memory Core Graphics backend: displays, gamma tables, the event tap and the main queue.
#include "standin/core_graphics.hpp"

#include <algorithm>
#include <atomic>

namespace standin::cg {

namespace {
// Constant-initialised: no start-up code runs for it.
std::atomic<CoreGraphics*> installed_backend{nullptr};
}  // namespace

InMemoryCoreGraphics& in_memory_core_graphics() {
    // Never destroyed: privacy mode may still be turned off while the process exits.
    static InMemoryCoreGraphics* backend = new InMemoryCoreGraphics();
    return *backend;
}

CoreGraphics& core_graphics() {
    if (CoreGraphics* b = installed_backend.load(std::memory_order_acquire)) return *b;
    return in_memory_core_graphics();
}

void install_core_graphics(CoreGraphics* backend) {
    installed_backend.store(backend, std::memory_order_release);
}

InMemoryCoreGraphics::InMemoryCoreGraphics() : main_thread_(std::this_thread::get_id()) {}

TransferTables InMemoryCoreGraphics::identity_tables(std::uint32_t samples) {
    TransferTables t;
    for (std::uint32_t i = 0; i < samples; ++i) {
        float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
        t.red.push_back(v);
        t.green.push_back(v);
        t.blue.push_back(v);
    }
    return t;
}

InMemoryCoreGraphics::Display* InMemoryCoreGraphics::find(DisplayId id) {
    for (auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

const InMemoryCoreGraphics::Display* InMemoryCoreGraphics::find(DisplayId id) const {
    for (const auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

void InMemoryCoreGraphics::add_display(Display display) {
    std::lock_guard lock(mutex_);
    if (display.tables.red.empty()) display.tables = identity_tables(display.capacity);
    DisplayId id = display.id;
    if (Display* known = find(id)) {
        *known = std::move(display);  // a display that comes back takes the given state
    } else {
        displays_.push_back(std::move(display));
    }
    if (std::find(online_.begin(), online_.end(), id) == online_.end()) online_.push_back(id);
}

void InMemoryCoreGraphics::remove_display(DisplayId display) {
    std::lock_guard lock(mutex_);
    online_.erase(std::remove(online_.begin(), online_.end(), display), online_.end());
}

InMemoryCoreGraphics::Display InMemoryCoreGraphics::display(DisplayId id) const {
    std::lock_guard lock(mutex_);
    const Display* d = find(id);
    return d ? *d : Display{};
}

void InMemoryCoreGraphics::set_display(const Display& display) {
    std::lock_guard lock(mutex_);
    if (Display* d = find(display.id)) *d = display;
}

void InMemoryCoreGraphics::refuse_tap_creation(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_tap_ = refuse;
}

void InMemoryCoreGraphics::reset() {
    std::lock_guard lock(mutex_);
    displays_.clear();
    online_.clear();
    refuse_tap_ = false;
    taps_.clear();
    sources_.clear();
    run_loop_sources_.clear();
    reconfiguration_.clear();
    log_.clear();
    color_sync_restores_ = 0;
    set_transfer_calls_ = 0;
    tasks_.clear();
    main_thread_ = std::this_thread::get_id();
}

int InMemoryCoreGraphics::color_sync_restores() const {
    std::lock_guard lock(mutex_);
    return color_sync_restores_;
}

int InMemoryCoreGraphics::set_transfer_calls() const {
    std::lock_guard lock(mutex_);
    return set_transfer_calls_;
}

std::vector<std::string> InMemoryCoreGraphics::log_lines() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

bool InMemoryCoreGraphics::tap_installed() const {
    std::lock_guard lock(mutex_);
    for (const auto& [source, tap] : sources_) {
        auto it = taps_.find(tap);
        if (it == taps_.end() || it->second.released || !it->second.enabled) continue;
        if (std::find(run_loop_sources_.begin(), run_loop_sources_.end(), source) !=
            run_loop_sources_.end())
            return true;
    }
    return false;
}

bool InMemoryCoreGraphics::tap_enabled() const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, tap] : taps_)
        if (!tap.released && tap.enabled) return true;
    return false;
}

std::size_t InMemoryCoreGraphics::reconfiguration_callbacks() const {
    std::lock_guard lock(mutex_);
    return reconfiguration_.size();
}

std::size_t InMemoryCoreGraphics::pending_main_tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool InMemoryCoreGraphics::post_event(std::uint32_t type, Event event) {
    std::vector<Tap> active;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, tap] : taps_)
            if (!tap.released && tap.enabled && ((tap.mask >> type) & 1u)) active.push_back(tap);
    }
    for (const Tap& tap : active)
        if (tap.callback(type, &event, tap.user) == nullptr) return false;
    return true;
}

void InMemoryCoreGraphics::disable_tap_by_system(std::uint32_t type) {
    std::vector<Tap> disabled;
    {
        std::lock_guard lock(mutex_);
        for (auto& [handle, tap] : taps_) {
            if (tap.released || !tap.enabled) continue;
            tap.enabled = false;
            disabled.push_back(tap);
        }
    }
    Event event;
    for (const Tap& tap : disabled) tap.callback(type, &event, tap.user);
}

void InMemoryCoreGraphics::fire_reconfiguration(DisplayId display, std::uint32_t flags) {
    std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
    {
        std::lock_guard lock(mutex_);
        callbacks = reconfiguration_;
    }
    for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

void InMemoryCoreGraphics::advance_to_ms(std::uint64_t ms) {
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == tasks_.end() || next->due > ms) {
                clock_ms_ = std::max(clock_ms_, ms);
                return;
            }
            task = std::move(*next);
            tasks_.erase(next);
            clock_ms_ = std::max(clock_ms_, task.due);
        }
        task.work();  // without the backend's lock: tasks call back into it
    }
}

void InMemoryCoreGraphics::run_main_queue() { advance_to_ms(clock_ms()); }

std::uint64_t InMemoryCoreGraphics::clock_ms() const {
    std::lock_guard lock(mutex_);
    return clock_ms_;
}

void InMemoryCoreGraphics::set_main_thread(std::thread::id id) {
    std::lock_guard lock(mutex_);
    main_thread_ = id;
}

std::vector<DisplayId> InMemoryCoreGraphics::online_displays() {
    std::lock_guard lock(mutex_);
    return online_;
}

std::string InMemoryCoreGraphics::display_uuid_string(DisplayId display) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    return d ? d->uuid : std::string();
}

std::uint32_t InMemoryCoreGraphics::gamma_table_capacity(DisplayId display) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    return d ? d->capacity : 0;
}

CgError InMemoryCoreGraphics::get_transfer_tables(DisplayId display, std::uint32_t capacity,
                                                  TransferTables& out) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    if (!d) return kFailure;
    if (d->get_error != kSuccess) return d->get_error;
    std::size_t n = std::min<std::size_t>(capacity, d->tables.red.size());
    out.red.assign(d->tables.red.begin(), d->tables.red.begin() + static_cast<long>(n));
    out.green.assign(d->tables.green.begin(), d->tables.green.begin() + static_cast<long>(n));
    out.blue.assign(d->tables.blue.begin(), d->tables.blue.begin() + static_cast<long>(n));
    return kSuccess;
}

CgError InMemoryCoreGraphics::set_transfer_tables(DisplayId display, std::uint32_t samples,
                                                  const float* red, const float* green,
                                                  const float* blue) {
    std::lock_guard lock(mutex_);
    ++set_transfer_calls_;
    Display* d = find(display);
    if (!d) return kFailure;
    if (d->set_error != kSuccess && d->set_errors_left != 0) {
        if (d->set_errors_left > 0) --d->set_errors_left;
        return d->set_error;
    }
    d->tables.red.assign(red, red + samples);
    d->tables.green.assign(green, green + samples);
    d->tables.blue.assign(blue, blue + samples);
    return kSuccess;
}

void InMemoryCoreGraphics::restore_color_sync_settings() {
    // Only counted: the tables stay as the last load left them, so tests see what was loaded.
    std::lock_guard lock(mutex_);
    ++color_sync_restores_;
}

CgError InMemoryCoreGraphics::register_reconfiguration_callback(ReconfigurationCallback cb,
                                                                void* user) {
    std::lock_guard lock(mutex_);
    for (auto& entry : reconfiguration_)
        if (entry.first == cb && entry.second == user) return kSuccess;
    reconfiguration_.emplace_back(cb, user);
    return kSuccess;
}

CgError InMemoryCoreGraphics::remove_reconfiguration_callback(ReconfigurationCallback cb,
                                                              void* user) {
    std::lock_guard lock(mutex_);
    auto it = std::remove(reconfiguration_.begin(), reconfiguration_.end(), std::make_pair(cb, user));
    if (it == reconfiguration_.end()) return kFailure;
    reconfiguration_.erase(it, reconfiguration_.end());
    return kSuccess;
}

TapHandle InMemoryCoreGraphics::create_event_tap(std::uint64_t event_mask, TapCallback cb,
                                                 void* user) {
    std::lock_guard lock(mutex_);
    if (refuse_tap_) return 0;
    TapHandle h = next_handle_++;
    taps_[h] = Tap{event_mask, cb, user, true, false};
    return h;
}

SourceHandle InMemoryCoreGraphics::create_run_loop_source(TapHandle tap) {
    std::lock_guard lock(mutex_);
    if (!taps_.count(tap)) return 0;
    SourceHandle h = next_handle_++;
    sources_[h] = tap;
    return h;
}

void InMemoryCoreGraphics::add_source_to_main_run_loop(SourceHandle source) {
    std::lock_guard lock(mutex_);
    if (std::find(run_loop_sources_.begin(), run_loop_sources_.end(), source) ==
        run_loop_sources_.end())
        run_loop_sources_.push_back(source);
}

void InMemoryCoreGraphics::remove_source_from_main_run_loop(SourceHandle source) {
    std::lock_guard lock(mutex_);
    run_loop_sources_.erase(std::remove(run_loop_sources_.begin(), run_loop_sources_.end(), source),
                            run_loop_sources_.end());
}

void InMemoryCoreGraphics::enable_tap(TapHandle tap, bool enable) {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(tap);
    if (it != taps_.end()) it->second.enabled = enable;
}

void InMemoryCoreGraphics::release_source(SourceHandle source) {
    std::lock_guard lock(mutex_);
    sources_.erase(source);
}

void InMemoryCoreGraphics::release_tap(TapHandle tap) {
    std::lock_guard lock(mutex_);
    taps_.erase(tap);
}

double InMemoryCoreGraphics::absolute_time_now() {
    std::lock_guard lock(mutex_);
    // A tenth of a microsecond past the millisecond, so that seconds x 1000 truncated gives
    // the millisecond back despite binary rounding.
    return (static_cast<double>(clock_ms_) + 0.0001) / 1000.0;
}

bool InMemoryCoreGraphics::is_main_thread() {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void InMemoryCoreGraphics::dispatch_sync_main(const std::function<void()>& work) {
    // Nothing services a main queue here; the work runs on the caller, which waits for it
    // exactly as it would for the main thread.
    work();
}

void InMemoryCoreGraphics::dispatch_async_main(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(Task{clock_ms_, next_order_++, std::move(work)});
}

void InMemoryCoreGraphics::dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(Task{clock_ms_ + delay_ms, next_order_++, std::move(work)});
}

void InMemoryCoreGraphics::nslog(const std::string& text) {
    std::lock_guard lock(mutex_);
    log_.push_back(text);
    while (log_.size() > kMaxLogLines) log_.pop_front();
}

}  // namespace standin::cg
