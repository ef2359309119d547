// The configuration file store: the one load and the one atomic store of every document.
//
// `load_document` never fails (a missing file gives the default document silently, any other
// failure the default document and an error record); `store_document` replaces the file whole
// through a temporary file in the same directory and a rename, and only logs its failures.
// Callers serialise the stores of one document. A document whose last store failed is stored
// again on its own, by one retry thread of the store, with a back-off until a store succeeds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <toml++/toml.h>

#include "config/toml_fields.hpp"
#include "config/toml_writer.hpp"
#include "lib/result.hpp"

namespace qel::config {

enum class ConfigFileErrorKind {
    TomlReadFailed,
    DirectoryCreateFailed,
    OpenForReadFailed,
    NoParentDirectory,
    TomlWriteFailed,
    WriteFailed,
    ReadFailed,
    OpenForWriteFailed,
    SetModeFailed,
};

// The error of a load or store. Its text is the fixed text of its kind; the system's own error
// is not part of it.
struct ConfigFileError {
    ConfigFileErrorKind kind;
    std::string detail;  // only for NoParentDirectory: the quoted path

    std::string text() const;
};

// The file system calls of the store, with the system's calling convention (-1 and errno).
// Tests replace it to inject faults at every step.
class FileLayer {
public:
    virtual ~FileLayer() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, std::size_t size);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int stat(const char* path, struct stat* out);
    // Nanoseconds since the Unix epoch, or nullopt when the clock reads a time before it.
    virtual std::optional<unsigned __int128> now_ns();
};

FileLayer& file_layer();
// Installs `layer` (nullptr: the system's); returns the one it replaced. Not for concurrent use.
FileLayer* set_file_layer(FileLayer* layer);

// The number of the calling thread within the process: unique per thread, never reused.
std::uint64_t thread_number();

// The temporary name of a store for the document file `path`: the file's extension replaced by
// pid "_ThreadId(" n ")_" and the time in nanoseconds (or `attempt` when the clock reads a time
// before the epoch).
std::string temporary_path(const std::string& path, std::uint64_t attempt);

// The path of the document file for a suffix (the application name, the suffix, ".toml").
std::string document_path(std::string_view suffix);

// True when the last store in this process of the document of `suffix` (the file at its path)
// failed. A setter then stores the document again even when the new value equals the held one,
// and the retry thread stores it on its own, so a value that was acknowledged but never reached
// the file is not lost; only a successful store clears it.
bool last_store_failed(std::string_view suffix);

// Stores the document as it is held now, under the document's write lock, when its last store
// failed (and nothing when it did not). Each document that the store writes names one.
using StoreRetry = void (*)();

// First wait before a failed store is retried: a moment for the disk or directory to recover.
inline constexpr std::chrono::milliseconds kFirstStoreRetryDelay{1000};
// Longest wait between retries (the delay doubles up to it): a disk that stays full costs one
// attempt a minute.
inline constexpr std::chrono::milliseconds kStoreRetryDelayCap{60'000};

// Ends the retries of failed stores: a retry under way finishes, none starts afterwards. Also
// run when the process exits normally.
void stop_store_retries();

// Leftovers older than this may be removed: no store takes anywhere near as long.
inline constexpr std::chrono::minutes kLeftoverTemporaryAge{10};

// Removes temporary files that interrupted stores of the document file `path` left in its
// directory: names of exactly the temporary-name form for that file, regular files (links are
// not followed) owned by the effective user, last changed more than `kLeftoverTemporaryAge`
// ago, whose writing process no longer exists. Nothing else is touched. Gives the number removed.
std::size_t remove_leftover_temporaries(const std::string& path);

namespace detail {

// Runs `remove_leftover_temporaries` for the document file `path` once per process.
void remove_leftover_temporaries_once(const std::string& path);

using TableReader = std::function<Result<void>(const toml::table&)>;
using TextRenderer = std::function<Result<std::string>()>;

// Reads and parses the file at `path` and hands its top-level table to `read`. Returns true
// when `read` succeeded; false (logged unless the file is missing) otherwise.
bool load_table_at(const std::string& path, const TableReader& read);

// Stores the rendered text at `path`; failures are logged with `suffix`. A failure schedules
// `retry` (when there is one) until a store at `path` succeeds; while the retry thread cannot
// be started, each later store (of any document, failed or not) tries to start it again. Returns the error for tests;
// callers of the store ignore it.
std::optional<ConfigFileError> store_text_at(const std::string& path, std::string_view suffix,
                                             const TextRenderer& render, StoreRetry retry = nullptr);

// Tests only: the back-off of the retries (first delay, cap) in place of the named constants.
void set_store_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds cap);

// Tests only: waits for a retry under way, then forgets every failed store and pending retry
// and restores the default delays, as in a fresh process.
void reset_store_retries_for_testing();

// Starts `body` on a new thread and gives it; throws std::system_error when no thread can be made.
using ThreadStarter = std::thread (*)(void (*body)());
// Replaces how the retry thread is started (nullptr: a std::thread); tests only.
void set_thread_starter_for_testing(ThreadStarter starter);

}  // namespace detail

template <class Doc>
Doc load_document_at(const std::string& path) {
    Doc doc{};
    detail::load_table_at(path, [&](const toml::table& table) -> Result<void> {
        auto read = TomlRecord<Doc>::read(table);
        if (!read) return read.error();
        doc = std::move(*read);
        return ok();
    });
    return doc;
}

// Loads the document of `suffix`; the first load in the process also clears away the
// temporary files that interrupted stores left behind.
template <class Doc>
Doc load_document(std::string_view suffix) {
    const std::string path = document_path(suffix);
    detail::remove_leftover_temporaries_once(path);
    return load_document_at<Doc>(path);
}

template <class Doc>
void store_document_at(const Doc& doc, const std::string& path, std::string_view suffix,
                       StoreRetry retry = nullptr) {
    (void)detail::store_text_at(
        path, suffix, [&]() { return write_toml(TomlRecord<Doc>::write(doc)); }, retry);
}

// Stores the document of `suffix`; while its last store failed, `retry` is run on its own.
template <class Doc>
void store_document(const Doc& doc, std::string_view suffix, StoreRetry retry) {
    store_document_at(doc, document_path(suffix), suffix, retry);
}

}  // namespace qel::config
