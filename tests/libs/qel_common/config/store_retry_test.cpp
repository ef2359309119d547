// Retries of failed stores: an acknowledged push whose store failed reaches the file on its own
// once the directory recovers, quietly after the first failed retry and without piling up
// temporary files, also when the retry thread could not be started at first.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/local_settings.hpp"
#include "config/store.hpp"
#include "lib/log.hpp"
#include "support/scoped_seam.hpp"
#include "support/secrets_home.hpp"

namespace qel::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short enough that a test sees several retries at once; the cap keeps the pace up.
constexpr auto kTestFirstDelay = 5ms;
constexpr auto kTestDelayCap = 20ms;
// Generous: the retries run on a loaded machine under the sanitizers.
constexpr auto kWaitLimit = 60s;

// Fails the rename over the document file while `failing` is set, as a full disk or a
// read-only directory would (also for root, whom permissions do not stop).
class RenameFaults : public FileLayer {
public:
    RenameFaults() : previous_(set_file_layer(this)) {}
    ~RenameFaults() override { set_file_layer(previous_); }
    RenameFaults(const RenameFaults&) = delete;
    RenameFaults& operator=(const RenameFaults&) = delete;

    std::atomic<bool> failing{false};
    std::atomic<int> failed_renames{0};

    int rename(const char* from, const char* to) override {
        if (!failing.load()) return FileLayer::rename(from, to);
        ++failed_renames;
        errno = ENOSPC;
        return -1;
    }

private:
    FileLayer* previous_;
};

bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Temporary files of stores of `file` (the other documents share its directory).
std::size_t temporaries_of(const fs::path& file) {
    const std::string prefix = file.stem().string() + ".";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.find("_ThreadId(") != std::string::npos) ++count;
    }
    return count;
}

std::size_t store_records(log::CaptureSink& sink, std::string_view suffix) {
    const std::string expected = fmt::format("Failed to store {} config: Failed to write configuration file", suffix);
    std::size_t count = 0;
    for (const auto& record : sink.records()) count += record.message == expected ? 1 : 0;
    return count;
}

// A push of `value` into the document, and the value a fresh load of the file gives.
struct Document {
    std::string_view suffix;
    std::function<void(const std::string&)> push;
    std::function<std::string()> stored;
};

const Document kDocuments[] = {
    {"",
     [](const std::string& value) {
         Config doc = get_config();
         doc.salt = value;
         EXPECT_TRUE(set_config(doc));
     },
     [] { return load_config().salt; }},
    {kConfig2Suffix,
     [](const std::string& value) {
         Config2 doc = get_config2();
         doc.rendezvous_server = value;
         EXPECT_TRUE(set_config2(doc));
     },
     [] { return load_config2().rendezvous_server; }},
    {kLocalSettingsSuffix, [](const std::string& value) { set_local_option("retried", value); },
     [] {
         const auto options = load_local_settings().options;
         const auto it = options.find("retried");
         return it == options.end() ? std::string() : it->second;
     }},
};

class RetriedStores : public test::SecretsHome {
protected:
    void SetUp() override {
        SecretsHome::SetUp();
        (void)get_config();  // the first use may store a new id: not part of what is watched
        detail::set_store_retry_delays(kTestFirstDelay, kTestDelayCap);
    }
};

TEST_F(RetriedStores, AcknowledgedPushReachesTheFileOnceTheStoreRecovers) {
    for (const Document& doc : kDocuments) {
        SCOPED_TRACE(std::string("suffix '") + std::string(doc.suffix) + "'");
        RenameFaults faults;
        log::ScopedCapture capture;
        faults.failing = true;
        doc.push("first");
        EXPECT_TRUE(last_store_failed(doc.suffix));
        // A second push while the store still fails: the retry writes what is held by then.
        doc.push("second");
        ASSERT_TRUE(wait_until([&] { return faults.failed_renames.load() >= 5; }));

        // The two pushes and the first failed retry are logged; later failed retries are not.
        EXPECT_EQ(store_records(capture.sink(), doc.suffix), 3u);
        EXPECT_NE(doc.stored(), "second");

        faults.failing = false;
        ASSERT_TRUE(wait_until([&] { return !last_store_failed(doc.suffix); }));
        EXPECT_EQ(doc.stored(), "second");
        EXPECT_EQ(store_records(capture.sink(), doc.suffix), 3u);
        // Each push keeps its temporary file; each failed retry removed its own.
        EXPECT_EQ(temporaries_of(document_path(doc.suffix)), 2u);

        // After a success, the first failed retry of a new failure is logged again.
        faults.failing = true;
        const int before = faults.failed_renames.load();
        doc.push("third");
        ASSERT_TRUE(wait_until([&] { return faults.failed_renames.load() >= before + 3; }));
        EXPECT_EQ(store_records(capture.sink(), doc.suffix), 5u);
        faults.failing = false;
        ASSERT_TRUE(wait_until([&] { return !last_store_failed(doc.suffix); }));
        EXPECT_EQ(doc.stored(), "third");
    }
}

TEST_F(RetriedStores, ARetryThatFindsTheDocumentStoredDoesNothing) {
    // The directory recovers and a caller's store succeeds before the first retry is due.
    detail::set_store_retry_delays(200ms, 200ms);
    RenameFaults faults;
    faults.failing = true;
    kDocuments[1].push("pushed");
    faults.failing = false;
    kDocuments[1].push("again");
    EXPECT_FALSE(last_store_failed(kConfig2Suffix));
    const auto written = fs::last_write_time(document_path(kConfig2Suffix));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(fs::last_write_time(document_path(kConfig2Suffix)), written);
    EXPECT_EQ(kDocuments[1].stored(), "again");
}

// The retry thread's starter for the test below: it fails, as when the process has run out of
// threads, until `g_threads_available` is set.
std::atomic<bool> g_threads_available{false};
std::atomic<int> g_start_attempts{0};

std::thread start_when_available(void (*body)()) {
    ++g_start_attempts;
    if (!g_threads_available.load()) throw std::system_error(EAGAIN, std::system_category(), "no thread");
    return std::thread(body);
}

TEST_F(RetriedStores, ARetryThreadThatCouldNotBeStartedIsStartedByALaterStore) {
    struct Case {
        const char* name;
        bool later_store_fails;  // else a caller's store of another document succeeds
    };
    const Case cases[] = {{"a later failed store of the document", true},
                          {"a caller's successful store of another document", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No retry thread runs, and none can be made.
        stop_store_retries();
        detail::reset_store_retries_for_testing();
        detail::set_store_retry_delays(kTestFirstDelay, kTestDelayCap);
        g_threads_available = false;
        g_start_attempts = 0;
        const test::ScopedSeam starter(detail::set_thread_starter_for_testing, &start_when_available);
        RenameFaults faults;
        log::ScopedCapture capture;

        faults.failing = true;
        kDocuments[1].push("first");
        kDocuments[1].push("second");
        // Each failed store tried to start the thread, and said so.
        EXPECT_EQ(g_start_attempts.load(), 2);
        std::size_t spawn_records = 0;
        for (const auto& message : capture.sink().messages()) spawn_records += message.starts_with("failed to spawn thread: ");
        EXPECT_EQ(spawn_records, 2u);
        EXPECT_EQ(faults.failed_renames.load(), 2);  // no thread, so nothing retried

        g_threads_available = true;
        if (c.later_store_fails) {
            kDocuments[1].push("newest");
            faults.failing = false;
        } else {
            faults.failing = false;
            kDocuments[2].push("elsewhere");
        }
        EXPECT_EQ(g_start_attempts.load(), 3);
        ASSERT_TRUE(wait_until([&] { return !last_store_failed(kConfig2Suffix); }));
        EXPECT_EQ(kDocuments[1].stored(), c.later_store_fails ? "newest" : "second");

        // The thread runs now: later failures are retried by it without starting another.
        faults.failing = true;
        kDocuments[1].push("later");
        faults.failing = false;
        ASSERT_TRUE(wait_until([&] { return !last_store_failed(kConfig2Suffix); }));
        EXPECT_EQ(kDocuments[1].stored(), "later");
        EXPECT_EQ(g_start_attempts.load(), 3);
    }
}

TEST_F(RetriedStores, NoRetryRunsAfterTheRetriesAreStopped) {
    RenameFaults faults;
    faults.failing = true;
    kDocuments[1].push("pushed");
    stop_store_retries();
    const int after_stop = faults.failed_renames.load();
    std::this_thread::sleep_for(200ms);  // forty first delays
    EXPECT_EQ(faults.failed_renames.load(), after_stop);
    EXPECT_TRUE(last_store_failed(kConfig2Suffix));
    // A caller's store still writes the document.
    faults.failing = false;
    EXPECT_FALSE(set_config2(get_config2()));
    EXPECT_EQ(kDocuments[1].stored(), "pushed");
}

}  // namespace
}  // namespace qel::config
