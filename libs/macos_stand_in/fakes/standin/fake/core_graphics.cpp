// The recording Core Graphics backend: displays, gamma tables, taps, posting and the main queue.
#include "standin/fake/core_graphics.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace standin::fake {

namespace {

// The backend whose main-queue work the current thread runs for a synchronous dispatch.
thread_local const RecordingCoreGraphics* acting_main_for = nullptr;

// Every caller holds the backend's `mutex_`, so no lock is taken here.
template <typename T>
void push_capped(std::deque<T>& records, T value) {
    // The new record goes in first and the oldest then fall out, so a long run keeps the newest:
    // with a limit of 3, adding d to a, b, c leaves b, c, d.
    records.push_back(std::move(value));
    while (records.size() > RecordingCoreGraphics::kMaxRecords) records.pop_front();
}

}  // namespace

// The thread that builds the backend counts as its main thread, so build it on the thread that
// `is_main_thread` should accept.
RecordingCoreGraphics::RecordingCoreGraphics() : main_thread_(std::this_thread::get_id()) {}

// Builds a straight ramp, the same for the three colours: 5 samples give 0, 0.25, 0.5, 0.75 and 1.
// A single sample gives 1, which avoids dividing by zero, and none gives empty tables.
cg::TransferTables RecordingCoreGraphics::identity_tables(std::uint32_t samples) {
    cg::TransferTables t;
    for (std::uint32_t i = 0; i < samples; ++i) {
        float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
        t.red.push_back(v);
        t.green.push_back(v);
        t.blue.push_back(v);
    }
    return t;
}

// Takes no lock: the caller must hold `mutex_` for as long as it uses the pointer, which leads
// into `displays_`. Displays that went offline are found too.
RecordingCoreGraphics::Display* RecordingCoreGraphics::find(cg::DisplayId id) {
    for (auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

const RecordingCoreGraphics::Display* RecordingCoreGraphics::find(cg::DisplayId id) const {
    for (const auto& d : displays_)
        if (d.id == id) return &d;
    return nullptr;
}

// Must be called with `mutex_` held, because it changes `calls_` without locking.
void RecordingCoreGraphics::record_call(std::string call) { push_capped(calls_, std::move(call)); }

void RecordingCoreGraphics::add_display(Display display) {
    std::lock_guard lock(mutex_);
    // An empty red table means that the caller gave none, so the display starts with the ramp at
    // its full capacity.
    if (display.tables.red.empty()) display.tables = identity_tables(display.capacity);
    // The id is copied out first because `display` is moved from before the online list is
    // checked.
    cg::DisplayId id = display.id;
    if (Display* known = find(id)) {
        *known = std::move(display);  // a display that comes back takes the given state
    } else {
        displays_.push_back(std::move(display));
    }
    // An id is listed once. A display that was removed and comes back goes to the end of the list.
    if (std::find(online_.begin(), online_.end(), id) == online_.end()) online_.push_back(id);
}

// Only the online list changes. The state stays in `displays_`, so tables can still be read and
// loaded for a display that is gone, and a test can look at them.
void RecordingCoreGraphics::remove_display(cg::DisplayId display) {
    std::lock_guard lock(mutex_);
    online_.erase(std::remove(online_.begin(), online_.end(), display), online_.end());
}

// Returns a copy, which later calls do not change; an unknown id gives a default Display.
RecordingCoreGraphics::Display RecordingCoreGraphics::display(cg::DisplayId id) const {
    std::lock_guard lock(mutex_);
    const Display* d = find(id);
    return d ? *d : Display{};
}

// Replaces the state of a known display and ignores an unknown id. Unlike `add_display` it fills
// in no ramp and leaves the online list alone.
void RecordingCoreGraphics::set_display(const Display& display) {
    std::lock_guard lock(mutex_);
    if (Display* d = find(display.id)) *d = display;
}

void RecordingCoreGraphics::refuse_tap_creation(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_tap_ = refuse;
}

// Clears records, displays, taps and waiting tasks and restores the switches. The clock and the
// counters for handles and task order run on, so time does not jump back and a handle from before
// the reset does not match a new tap.
void RecordingCoreGraphics::reset() {
    std::lock_guard lock(mutex_);
    displays_.clear();
    online_.clear();
    refuse_tap_ = false;
    main_queue_serviced_ = true;
    sources_available_ = true;
    source_flags_ = 0;
    pointer_ = {};
    taps_.clear();
    sources_.clear();
    run_loop_sources_.clear();
    reconfiguration_.clear();
    log_.clear();
    calls_.clear();
    posted_.clear();
    color_sync_restores_ = 0;
    set_transfer_calls_ = 0;
    tasks_.clear();
}

void RecordingCoreGraphics::set_main_queue_serviced(bool serviced) {
    std::lock_guard lock(mutex_);
    main_queue_serviced_ = serviced;
}

void RecordingCoreGraphics::set_event_sources_available(bool available) {
    std::lock_guard lock(mutex_);
    sources_available_ = available;
}

void RecordingCoreGraphics::set_source_flags(std::uint64_t flags) {
    std::lock_guard lock(mutex_);
    source_flags_ = flags;
}

void RecordingCoreGraphics::set_pointer_location(cg::Point at) {
    std::lock_guard lock(mutex_);
    pointer_ = at;
}

int RecordingCoreGraphics::color_sync_restores() const {
    std::lock_guard lock(mutex_);
    return color_sync_restores_;
}

int RecordingCoreGraphics::set_transfer_calls() const {
    std::lock_guard lock(mutex_);
    return set_transfer_calls_;
}

std::vector<std::string> RecordingCoreGraphics::log_lines() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<std::string> RecordingCoreGraphics::calls() const {
    std::lock_guard lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

void RecordingCoreGraphics::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// True when an enabled tap has a source and that source is in the main run loop; `tap_enabled`
// looks at the first condition alone. A source can outlive its tap, hence the test for a missing
// one.
bool RecordingCoreGraphics::tap_installed() const {
    std::lock_guard lock(mutex_);
    for (const auto& [source, tap] : sources_) {
        auto it = taps_.find(tap);
        if (it == taps_.end() || !it->second.enabled) continue;
        if (std::find(run_loop_sources_.begin(), run_loop_sources_.end(), source) != run_loop_sources_.end())
            return true;
    }
    return false;
}

bool RecordingCoreGraphics::tap_enabled() const {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, tap] : taps_)
        if (tap.enabled) return true;
    return false;
}

std::size_t RecordingCoreGraphics::reconfiguration_callbacks() const {
    std::lock_guard lock(mutex_);
    return reconfiguration_.size();
}

std::size_t RecordingCoreGraphics::pending_main_tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::vector<RecordingCoreGraphics::PostedEvent> RecordingCoreGraphics::posted_events() const {
    std::lock_guard lock(mutex_);
    return {posted_.begin(), posted_.end()};
}

void RecordingCoreGraphics::clear_posted_events() {
    std::lock_guard lock(mutex_);
    posted_.clear();
}

// Returns false as soon as one callback answers null, and the taps after it are not asked. The
// taps share one copy, so each sees the changes of those before it. Being enabled is enough here;
// the run loop is not looked at.
bool RecordingCoreGraphics::deliver_input(std::uint32_t type, const cg::Event& event) {
    std::vector<Tap> active;
    {
        std::lock_guard lock(mutex_);
        // Bit n of the mask stands for event type n: type 10 needs 0x400. The limit of 64 comes
        // first because shifting a 64-bit value by 64 or more is undefined.
        for (const auto& [handle, tap] : taps_)
            if (tap.enabled && type < 64 && ((tap.mask >> type) & 1u)) active.push_back(tap);
    }
    if (active.empty()) return true;
    // The taps may change the event; the caller's stays as it was.
    cg::EventPtr copy = cg::event_create_copy(event);
    // Tap callbacks run without the backend's lock: they call back into it.
    for (const Tap& tap : active)
        if (tap.callback(type, copy.get(), tap.user) == nullptr) return false;
    return true;
}

void RecordingCoreGraphics::disable_tap_by_system(std::uint32_t type) {
    std::vector<Tap> disabled;
    {
        std::lock_guard lock(mutex_);
        // The taps are marked disabled before any callback runs, so a callback that calls
        // `enable_tap` leaves its tap enabled.
        for (auto& [handle, tap] : taps_) {
            if (!tap.enabled) continue;
            tap.enabled = false;
            disabled.push_back(tap);
        }
    }
    if (disabled.empty()) return;
    // The system tells the callbacks with a null event of no source.
    cg::EventPtr event = cg::event_create(nullptr);
    for (const Tap& tap : disabled) tap.callback(type, event.get(), tap.user);
}

void RecordingCoreGraphics::fire_reconfiguration(cg::DisplayId display, std::uint32_t flags) {
    std::vector<std::pair<cg::ReconfigurationCallback, void*>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so callbacks may register or remove entries while they run; such a
        // change counts from the next firing.
        callbacks = reconfiguration_;
    }
    for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

// Runs tasks up to `ms` by due time, ties in the order queued: dues 20, 10, 10 run second, third,
// first. `main_queue_` keeps two threads from running main-queue work at once and is taken before
// `mutex_`, never after it.
void RecordingCoreGraphics::run_due(std::uint64_t ms) {
    std::lock_guard serial(main_queue_);
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            // The search starts anew for each task, since the one just run may have queued others
            // that are due as well.
            auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == tasks_.end() || next->due > ms) return;
            task = std::move(*next);
            tasks_.erase(next);
            // The clock moves to the task's due time before it runs, so its delays count from
            // there: in a run to 100, a task due at 30 that asks for a delay of 50 gets 80, which
            // still runs.
            clock_ms_ = std::max(clock_ms_, task.due);
        }
        task.work();  // without the backend's lock: tasks call back into it
    }
}

// After the tasks the clock goes on to `ms` even if the last was due earlier. An `ms` in the past
// does not turn it back.
void RecordingCoreGraphics::advance_to_ms(std::uint64_t ms) {
    run_due(ms);
    std::lock_guard lock(mutex_);
    clock_ms_ = std::max(clock_ms_, ms);
}

// Runs what is due now without moving time, so delayed tasks keep waiting.
void RecordingCoreGraphics::run_main_queue() { advance_to_ms(clock_ms()); }

std::uint64_t RecordingCoreGraphics::clock_ms() const {
    std::lock_guard lock(mutex_);
    return clock_ms_;
}

std::vector<cg::DisplayId> RecordingCoreGraphics::online_displays() {
    std::lock_guard lock(mutex_);
    return online_;
}

std::string RecordingCoreGraphics::display_uuid_string(cg::DisplayId display) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    return d ? d->uuid : std::string();
}

std::uint32_t RecordingCoreGraphics::gamma_table_capacity(cg::DisplayId display) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    return d ? d->capacity : 0;
}

cg::CgError RecordingCoreGraphics::get_transfer_tables(cg::DisplayId display, std::uint32_t capacity,
                                                       cg::TransferTables& out) {
    std::lock_guard lock(mutex_);
    const Display* d = find(display);
    if (!d) return cg::kFailure;
    if (d->get_error != cg::kSuccess) return d->get_error;
    // Gives at most what the caller has room for: 256 entries with a capacity of 100 yield the
    // first 100. The red length serves for all three, so green and blue must be at least as long.
    // On an error `out` is left untouched.
    std::size_t n = std::min<std::size_t>(capacity, d->tables.red.size());
    out.red.assign(d->tables.red.begin(), d->tables.red.begin() + static_cast<long>(n));
    out.green.assign(d->tables.green.begin(), d->tables.green.begin() + static_cast<long>(n));
    out.blue.assign(d->tables.blue.begin(), d->tables.blue.begin() + static_cast<long>(n));
    return cg::kSuccess;
}

cg::CgError RecordingCoreGraphics::set_transfer_tables(cg::DisplayId display, std::uint32_t samples,
                                                       const float* red, const float* green, const float* blue) {
    std::lock_guard lock(mutex_);
    // Counted and recorded before the checks, so refused loads show up too.
    ++set_transfer_calls_;
    record_call(fmt::format("set_transfer_tables {}", display));
    Display* d = find(display);
    if (!d) return cg::kFailure;
    // A positive `set_errors_left` is the number of loads still to fail: with 2, two calls fail
    // and the third stores its tables. Zero ends the failures, and a negative value makes them
    // permanent.
    if (d->set_error != cg::kSuccess && d->set_errors_left != 0) {
        if (d->set_errors_left > 0) --d->set_errors_left;
        return d->set_error;
    }
    d->tables.red.assign(red, red + samples);
    d->tables.green.assign(green, green + samples);
    d->tables.blue.assign(blue, blue + samples);
    return cg::kSuccess;
}

void RecordingCoreGraphics::restore_color_sync_settings() {
    // Only counted: the tables stay as the last load left them, so tests see what was loaded.
    std::lock_guard lock(mutex_);
    ++color_sync_restores_;
    record_call("restore_color_sync_settings");
}

cg::CgError RecordingCoreGraphics::register_reconfiguration_callback(cg::ReconfigurationCallback cb, void* user) {
    std::lock_guard lock(mutex_);
    record_call("register_reconfiguration_callback");
    // The same callback and user pair is kept once, and registering it again still reports
    // success.
    for (auto& entry : reconfiguration_)
        if (entry.first == cb && entry.second == user) return cg::kSuccess;
    reconfiguration_.emplace_back(cb, user);
    return cg::kSuccess;
}

cg::CgError RecordingCoreGraphics::remove_reconfiguration_callback(cg::ReconfigurationCallback cb, void* user) {
    std::lock_guard lock(mutex_);
    record_call("remove_reconfiguration_callback");
    // `std::remove` gives back the end when nothing matched, which is how an unknown pair is told
    // apart and reported as a failure.
    auto it = std::remove(reconfiguration_.begin(), reconfiguration_.end(), std::make_pair(cb, user));
    if (it == reconfiguration_.end()) return cg::kFailure;
    reconfiguration_.erase(it, reconfiguration_.end());
    return cg::kSuccess;
}

cg::TapHandle RecordingCoreGraphics::create_event_tap(std::uint64_t event_mask, cg::TapCallback cb, void* user) {
    std::lock_guard lock(mutex_);
    record_call("create_event_tap");
    // Handle 0 means refusal. Taps and sources draw from one counter, so their numbers do not
    // collide. A new tap starts enabled.
    if (refuse_tap_) return 0;
    cg::TapHandle h = next_handle_++;
    taps_[h] = Tap{event_mask, cb, user, true};
    return h;
}

cg::SourceHandle RecordingCoreGraphics::create_run_loop_source(cg::TapHandle tap) {
    std::lock_guard lock(mutex_);
    if (!taps_.count(tap)) return 0;
    cg::SourceHandle h = next_handle_++;
    sources_[h] = tap;
    return h;
}

void RecordingCoreGraphics::add_source_to_main_run_loop(cg::SourceHandle source) {
    std::lock_guard lock(mutex_);
    record_call("add_source_to_main_run_loop");
    if (std::find(run_loop_sources_.begin(), run_loop_sources_.end(), source) == run_loop_sources_.end())
        run_loop_sources_.push_back(source);
}

void RecordingCoreGraphics::remove_source_from_main_run_loop(cg::SourceHandle source) {
    std::lock_guard lock(mutex_);
    record_call("remove_source_from_main_run_loop");
    run_loop_sources_.erase(std::remove(run_loop_sources_.begin(), run_loop_sources_.end(), source),
                            run_loop_sources_.end());
}

void RecordingCoreGraphics::enable_tap(cg::TapHandle tap, bool enable) {
    std::lock_guard lock(mutex_);
    record_call(fmt::format("enable_tap {}", enable ? 1 : 0));
    auto it = taps_.find(tap);
    if (it != taps_.end()) it->second.enabled = enable;
}

// The handle may remain in `run_loop_sources_`, but `tap_installed` starts from `sources_` and so
// no longer counts it.
void RecordingCoreGraphics::release_source(cg::SourceHandle source) {
    std::lock_guard lock(mutex_);
    record_call("release_source");
    sources_.erase(source);
}

void RecordingCoreGraphics::release_tap(cg::TapHandle tap) {
    std::lock_guard lock(mutex_);
    record_call("release_tap");
    taps_.erase(tap);
}

cg::EventSourcePtr RecordingCoreGraphics::create_event_source(std::int32_t state_id) {
    std::lock_guard lock(mutex_);
    if (!sources_available_) return nullptr;
    return cg::event_source_create_with_flags(state_id, source_flags_);
}

cg::Point RecordingCoreGraphics::pointer_location() {
    std::lock_guard lock(mutex_);
    return pointer_;
}

// `deliver_input` takes `mutex_` itself, so it has to run before the lock below.
void RecordingCoreGraphics::post_event(cg::TapLocation tap, const cg::Event& event) {
    // Events posted at the HID point pass the HID-level taps, as the system's own input does.
    bool delivered = tap != cg::TapLocation::Hid ||
                     deliver_input(static_cast<std::uint32_t>(cg::event_get_type(event)), event);
    // Records the event as posted, since the taps changed only their own copy. An event that a tap
    // dropped is recorded too, with `delivered` false.
    std::shared_ptr<const cg::Event> copy = cg::event_create_copy(event);
    std::lock_guard lock(mutex_);
    push_capped(posted_, PostedEvent{tap, std::move(copy), delivered});
}

// Time stands still between advances. 1001 ms reads as 1.0010001 s, and times 1000 that truncates
// to 1001.
double RecordingCoreGraphics::absolute_time_now() {
    std::lock_guard lock(mutex_);
    // A tenth of a microsecond past the millisecond, so that seconds x 1000 truncated gives
    // the millisecond back despite binary rounding.
    return (static_cast<double>(clock_ms_) + 0.0001) / 1000.0;
}

// The thread-local mark lets a thread inside `dispatch_sync_main` pass as main for this backend
// only.
bool RecordingCoreGraphics::is_main_thread() {
    if (acting_main_for == this) return true;
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

bool RecordingCoreGraphics::dispatch_sync_main(const std::function<void()>& work) {
    bool serviced = false;
    {
        std::lock_guard lock(mutex_);
        serviced = main_queue_serviced_;
    }
    if (!serviced) {
        // The work waits in the queue like any other; the caller gives up at once, as after the
        // start limit, and the queue finds it cancelled whenever the test runs it.
        return cg::dispatch_sync_within([this](std::function<void()> task) { dispatch_async_main(std::move(task)); },
                                        work, std::chrono::milliseconds(0));
    }
    // The main queue runs what was queued before this work, then the work, as the main thread.
    std::lock_guard serial(main_queue_);
    // The earlier mark is kept for nested calls, such as work of one backend that dispatches to
    // another. `run_due` locks `main_queue_` again on this thread, so that mutex must allow it.
    const RecordingCoreGraphics* previous = acting_main_for;
    acting_main_for = this;
    run_due(clock_ms());
    work();
    acting_main_for = previous;
    return true;
}

// Due at once, but run only when something drives the queue. The order number keeps tasks queued
// at the same time in sequence.
void RecordingCoreGraphics::dispatch_async_main(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(Task{clock_ms_, next_order_++, std::move(work)});
}

// The delay counts from the scripted clock: at 40 with a delay of 25 the task is due at 65.
void RecordingCoreGraphics::dispatch_after_main(std::uint64_t delay_ms, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(Task{clock_ms_ + delay_ms, next_order_++, std::move(work)});
}

void RecordingCoreGraphics::nslog(const std::string& text) {
    std::lock_guard lock(mutex_);
    push_capped(log_, text);
}

}  // namespace standin::fake
