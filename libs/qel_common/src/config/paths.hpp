// The application's identity (application name and organisation) and every path derived from
// it: configuration directory and files, log directory, IPC socket directories and paths;
// plus the home-directory, login-name and host-name lookups.
//
// Paths are byte strings with '/' as separator, derived anew on every call; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace qel::config {

inline constexpr std::string_view default_app_name = "Tarnwick";
inline constexpr std::string_view default_organization = "com.velmora";

// The service's own protected channel, and the prefix of the protected input channels.
inline constexpr std::string_view service_postfix = "_service";
inline constexpr std::string_view uinput_postfix_prefix = "_uinput_";

// A process-wide text behind its own reader-writer lock.
struct LockedText {
    mutable std::shared_mutex mutex;
    std::string value;
};

// The lock holding the application name, created on first use with "Tarnwick". Only the
// custom client configuration (at start-up) and tests write it, under the exclusive lock.
LockedText& app_name_lock();
// A copy of the application name, taken under the read lock.
std::string app_name();
// Replaces the application name under the write lock.
void set_app_name(std::string name);

// The organisation ("com.velmora"), behind its own lock; nothing changes it.
LockedText& organization_lock();
std::string organization();

// Joins `b` onto `a`: an absolute `b` replaces `a`; otherwise a '/' goes between them unless
// `a` is empty or already ends in '/'. Joining an empty `b` leaves `a` with a trailing '/'.
std::string join_path(std::string_view a, std::string_view b);

// "HOME" when set and not empty, else the user database's home of the real user id.
std::optional<std::string> home_directory();

// Organisation and application with spaces written as '-', the empty ones dropped, joined
// with '.'.
std::string bundle_id(std::string_view organization, std::string_view application);

struct ProjectDirectories {
    std::string bundle_id;
    std::string cache_dir;
    std::string config_dir;
    std::string data_dir;
    std::string data_local_dir;
    std::optional<std::string> runtime_dir;  // always absent here
};

// Absent without a home directory.
std::optional<ProjectDirectories> project_directories(std::string_view organization,
                                                      std::string_view application);

// home/Library/Preferences/<bundle id>/<name>; the empty path without a home directory.
std::filesystem::path config_path(std::string_view name);
// The configuration file of a document: config_path(app_name + suffix) with ".toml" after the
// full file name (Tarnwick2.toml, My.App.toml); the empty path without a home directory.
std::filesystem::path config_file_path(std::string_view suffix);
// home/Library/Logs/<application name>; the empty path without a home directory.
std::filesystem::path log_dir();

// "_service", and every postfix beginning with "_uinput_", name protected channels.
bool is_protected_postfix(std::string_view postfix);
// "/tmp/<app>-service" for protected postfixes, otherwise "/tmp/<app>-<uid>".
std::string ipc_dir(std::uint32_t uid, std::string_view postfix);
// ipc_dir(effective uid, postfix) joined with "ipc" + postfix.
std::string ipc_path(std::string_view postfix);

// The login name of the effective user as bytes: the system's error, "Null record" (no entry
// or no name) or "Empty record".
Result<std::string> lookup_user_name();
// The error for login-name bytes that are not valid UTF-8; it carries the bytes (escaped) and
// the decoding error.
Error lookup_error(std::string_view bytes, std::string_view decoding_error);
// lookup_user_name decoded as UTF-8, failing through lookup_error.
Result<std::string> lookup_user_name_text();

// The host name: the system's error or "Hostname not valid UTF-8".
Result<std::string> lookup_host_name();

// Where the bytes are not valid UTF-8, a description of the first bad sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

namespace detail {
// The host name held in a gethostname buffer of 255 bytes: the bytes before the first NUL,
// all of them when there is none.
Result<std::string> host_name_from_buffer(std::string_view buffer);
}  // namespace detail

}  // namespace qel::config
