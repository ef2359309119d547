// Application name, organisation, the paths derived from them and the user-environment lookups.
#include "config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace qel::config {

namespace {

// Buffer for the login-name lookup in the user database.
constexpr std::size_t user_record_buffer_size = 16384;
// Fallback buffer for the home-directory lookup when the system gives no size.
constexpr std::size_t home_record_buffer_size = 512;
// gethostname is given one byte less than its buffer, so a name that fills it stays bounded.
constexpr std::size_t host_name_buffer_size = 256;

// These two names are what config_path swaps: project_directories builds the directory under
// Application Support, while the configuration files live under Preferences.
constexpr std::string_view application_support = "Application Support";
constexpr std::string_view preferences = "Preferences";

// The text is filled in without taking its mutex, because no other thread can hold the reference
// before this function returns. Each caller keeps the result in a function-local static, so it
// runs once per text.
LockedText& make_locked(std::string_view initial) {
    auto* text = new LockedText;  // process-wide, lives until exit
    text->value = std::string(initial);
    return *text;
}

// Joins the system's text and the number, so code 2 reads like "No such file or directory (os
// error 2)".
Error os_error(int code) {
    return Error(fmt::format("{} (os error {})", std::system_category().message(code), code));
}

// Scans from left to right and continues after each hit in the source text, so inserted text is
// never searched again. `from` must not be empty: find would then match at `pos` every time and
// the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Working byte by byte is fine for UTF-8, since 0x20 never occurs inside a multi-byte sequence.
// Other white space such as tabs stays.
std::string dashes_for_spaces(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == ' ') c = '-';
    return out;
}

}  // namespace

LockedText& app_name_lock() {
    static LockedText& text = make_locked(default_app_name);
    return text;
}

// Returns a copy so that the caller holds no lock while using the name, and a later set_app_name
// cannot change it underneath.
std::string app_name() {
    auto& lock = app_name_lock();
    std::shared_lock guard(lock.mutex);
    return lock.value;
}

void set_app_name(std::string name) {
    auto& lock = app_name_lock();
    std::unique_lock guard(lock.mutex);
    lock.value = std::move(name);
}

LockedText& organization_lock() {
    static LockedText& text = make_locked(default_organization);
    return text;
}

std::string organization() {
    auto& lock = organization_lock();
    std::shared_lock guard(lock.mutex);
    return lock.value;
}

std::string join_path(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    // With an empty `a` no separator is added, so a relative `b` stays relative instead of turning
    // into a path at the root.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(b);
    return out;
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf reports -1 when the system states no size, and that must not be cast to an unsigned
    // length.
    std::vector<char> buffer(reported < 0 ? home_record_buffer_size : static_cast<std::size_t>(reported));
    passwd entry{};
    passwd* found = nullptr;
    // A missing user is not an error to getpwuid_r: it returns 0 and leaves `found` null, so both
    // are tested. The strings of the entry lie in `buffer`, which is why the result below is a
    // copy.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::string bundle_id(std::string_view organization, std::string_view application) {
    std::string out;
    for (std::string_view part : {organization, application}) {
        if (part.empty()) continue;
        // The dot depends on what has been written, not on the position, so an empty organisation
        // leaves no leading dot. "com.velmora" and "My App" give "com.velmora.My-App".
        if (!out.empty()) out += '.';
        out += dashes_for_spaces(part);
    }
    return out;
}

std::optional<ProjectDirectories> project_directories(std::string_view organization,
                                                      std::string_view application) {
    auto home = home_directory();
    if (!home) return std::nullopt;
    ProjectDirectories dirs;
    dirs.bundle_id = bundle_id(organization, application);
    dirs.cache_dir = join_path(join_path(*home, "Library/Caches"), dirs.bundle_id);
    dirs.config_dir = join_path(join_path(*home, "Library/Application Support"), dirs.bundle_id);
    // Data and configuration share one directory; `runtime_dir` is left unset.
    dirs.data_dir = dirs.config_dir;
    dirs.data_local_dir = dirs.config_dir;
    return dirs;
}

std::filesystem::path config_path(std::string_view name) {
    // organization() has released its lock by the time the application name's lock is taken, so
    // the two are never held together. The second lock stays held while the directories are built,
    // so nothing called from here may ask for app_name().
    const std::string org = organization();
    auto& app = app_name_lock();
    std::shared_lock guard(app.mutex);
    auto dirs = project_directories(org, app.value);
    if (!dirs) return {};
    std::string dir = std::move(dirs->config_dir);
    // Turns .../Library/Application Support/com.velmora.Tarnwick into
    // .../Library/Preferences/com.velmora.Tarnwick. A path that is not valid UTF-8 is not
    // rewritten and keeps its Application Support directory.
    if (!utf8_error(dir)) dir = replace_all(dir, application_support, preferences);
    return join_path(dir, name);
}

std::filesystem::path config_file_path(std::string_view suffix) {
    // app_name() gives back its read lock before config_path takes the same one; one thread must
    // not lock a shared_mutex twice.
    const std::string path = config_path(app_name() + std::string(suffix)).native();
    // Without this check a missing home directory would yield ".toml", a file in the working
    // directory.
    if (path.empty()) return {};
    // The file name keeps its full text and gains ".toml": an extension x (after the last '.'
    // of a name not starting there) becomes x + ".toml", and any other name has ".toml"
    // appended, so both come down to appending. Replacing the extension, as generic path
    // helpers do, would turn My.App into My.toml.
    return path + ".toml";
}

std::filesystem::path log_dir() {
    auto home = home_directory();
    if (!home) return {};
    return join_path(*home, "Library/Logs/" + app_name());
}

// The service channel must match in full, the input channels only by prefix: "_uinput_x" is
// protected, "_uinput" and "_service2" are not.
bool is_protected_postfix(std::string_view postfix) {
    return postfix == service_postfix || postfix.starts_with(uinput_postfix_prefix);
}

std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
    // The user id is left out here, so processes running as different users arrive at the same
    // directory.
    if (is_protected_postfix(postfix)) return "/tmp/" + app_name() + "-service";
    return "/tmp/" + app_name() + "-" + std::to_string(uid);
}

std::string ipc_path(std::string_view postfix) {
    // For user 501 an empty postfix gives /tmp/Tarnwick-501/ipc, and "_service" gives
    // /tmp/Tarnwick-service/ipc_service.
    return join_path(ipc_dir(geteuid(), postfix), "ipc" + std::string(postfix));
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto bad = utf8::first_invalid(bytes);
    if (!bad) return std::nullopt;
    if (bad->truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", bad->index);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->length, bad->index);
}

Result<std::string> lookup_user_name() {
    std::vector<char> buffer(user_record_buffer_size);
    passwd entry{};
    passwd* found = nullptr;
    // Asks for the effective user, whereas home_directory asks for the real one. The error code is
    // the return value, not errno.
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return os_error(rc);
    if (found == nullptr || found->pw_name == nullptr) return Error("Null record");
    std::string name(found->pw_name);
    if (name.empty()) return Error("Empty record");
    return name;
}

Error lookup_error(std::string_view bytes, std::string_view decoding_error) {
    std::string escaped;
    for (unsigned char c : bytes) {
        // Backslash and quote are written in hex too, so the quoted text can be read back without
        // ambiguity: the bytes a, 0xFF and a quote become a\xff\x22.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
            escaped += static_cast<char>(c);
        else
            escaped += fmt::format("\\x{:02x}", c);
    }
    return Error(fmt::format("{}: \"{}\"", decoding_error, escaped));
}

Result<std::string> lookup_user_name_text() {
    auto name = lookup_user_name();
    if (!name) return name;
    // The raw bytes go into the error, so an undecodable name can still be identified from the
    // message.
    if (auto bad = utf8_error(*name)) return lookup_error(*name, *bad);
    return name;
}

namespace detail {

Result<std::string> host_name_from_buffer(std::string_view buffer) {
    const std::size_t nul = buffer.find('\0');
    // Without a NUL, `nul` is npos and substr takes the whole buffer.
    std::string name(buffer.substr(0, nul));
    if (utf8_error(name)) return Error("Hostname not valid UTF-8");
    return name;
}

}  // namespace detail

Result<std::string> lookup_host_name() {
    char buffer[host_name_buffer_size] = {};
    if (gethostname(buffer, host_name_buffer_size - 1) == -1) return os_error(errno);
    return detail::host_name_from_buffer(std::string_view(buffer, host_name_buffer_size - 1));
}

}  // namespace qel::config
