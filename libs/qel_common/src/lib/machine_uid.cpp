// Machine identifier cell, its once-only first lookup and the replaceable source behind it.
#include "lib/machine_uid.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "standin/ioreg.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace qel::machine_uid {

namespace {

// One process-wide set of lookup state. The first lookup fills the cell through store, and cached
// reads it without a lock, relying on `filled`. Once `filled` is true, the cell does not change
// until reset.
struct State {
    std::mutex init_mutex;  // held by the first lookup; later first callers wait on it
    bool init_done = false;
    std::mutex cell_mutex;  // guards the one write of the cell
    std::atomic<bool> filled{false};
    std::string cell;
    Source source;
    Sleeper sleeper;
    UserName user_name;            // a test's, before the installed one
    UserName installed_user_name;  // the process's
};

State& state() {
    static State s;
    return s;
}

Result<std::string> system_source() {
    auto lookup = standin::ioreg::platform_uuid();
    if (!lookup.ok) return Error(lookup.value);
    return lookup.value;
}

void system_sleeper(std::chrono::milliseconds pause) {
    // sleep_for resumes after interruptions for the rest of the time.
    std::this_thread::sleep_for(pause);
}

std::string effective_user_name() {
    State& s = state();
    if (s.user_name) return s.user_name();
    if (s.installed_user_name) return s.installed_user_name();
    return std::string(kUnknownUserName);
}

Result<std::string> lookup() {
    State& s = state();
    return s.source ? s.source() : system_source();
}

// The first identifier stored wins; a second thread's result is dropped, so the cell is not
// written while readers copy it.
void store(const std::string& id) {
    State& s = state();
    std::lock_guard lock(s.cell_mutex);
    if (s.filled.load(std::memory_order_acquire)) return;
    s.cell = id;
    s.filled.store(true, std::memory_order_release);
}

}  // namespace

// The mutex stays held through the tries and pauses, so the source, sleeper and name hooks must
// not call back into this function or reset. With 8 failures at 50 ms each, waiting callers are
// held for 400 ms of pauses.
void init_machine_uid() {
    State& s = state();
    std::lock_guard lock(s.init_mutex);
    if (s.init_done) return;
    // Set before trying, so a wholly failed run also counts as done and later calls do not repeat
    // it.
    s.init_done = true;
    std::string name = effective_user_name();
    while (!name.empty() && name.back() == '\0') name.pop_back();
    const int attempts = name == "root" ? kAttemptsAsRoot : kAttempts;
    for (int i = 0; i < attempts; ++i) {
        auto id = lookup();
        if (id) {
            store(*id);
            return;
        }
        // The count starts at 0, so eight failed tries log #0 to #7.
        TW_ERROR(log::target::qel_common, "Failed to get machine uid in macOS retry #{}: {}", i, id.error().text);
        (s.sleeper ? s.sleeper : Sleeper(system_sleeper))(kRetryPause);
    }
}

Result<std::string> identifier() {
    init_machine_uid();
    if (auto id = cached()) return *id;
    auto id = lookup();
    if (!id) return id;
    store(*id);
    // Returns the cell rather than `id`, as another thread may have stored its result first.
    return *cached();
}

std::optional<std::string> cached() {
    State& s = state();
    // This acquire pairs with the release in store, making the finished string visible.
    if (!s.filled.load(std::memory_order_acquire)) return std::nullopt;
    return s.cell;
}

void set_source(Source source) {
    state().source = std::move(source);
    reset();
}

UserName install_user_name(UserName user_name) { return std::exchange(state().installed_user_name, std::move(user_name)); }

void set_sleeper(Sleeper sleeper) { state().sleeper = std::move(sleeper); }

void set_user_name(UserName user_name) {
    state().user_name = std::move(user_name);
    reset();
}

void reset() {
    State& s = state();
    // Same lock order as init_machine_uid calling store; the reverse could deadlock.
    std::lock_guard init(s.init_mutex);
    std::lock_guard cell(s.cell_mutex);
    s.init_done = false;
    s.filled.store(false);
    s.cell.clear();
}

}  // namespace qel::machine_uid
