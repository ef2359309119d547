// The custom client configuration: file reading, signature and format checks, and applying.
#include "common/custom_client.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/builtin_settings.hpp"
#include "config/custom_client_strings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "json/reader.hpp"
#include "lib/log.hpp"
#include "lib/utf8_text.hpp"
#include "lib/log_targets.hpp"
#include "standin/peer_credentials.hpp"

#ifndef TW_CUSTOM_CLIENT_PUBLIC_KEY
#error "TW_CUSTOM_CLIENT_PUBLIC_KEY must be defined by the build"
#endif

namespace tarnwick::common {

namespace {

namespace target = qel::log::target;

// Ed25519 public keys are 32 bytes.
constexpr std::size_t public_key_bytes = crypto_sign_PUBLICKEYBYTES;

// One layer map and the reader-writer lock that guards it: the option layers and the
// built-in switches share this shape.
struct LayerRef {
    // Holds references only and takes no lock itself: the caller locks `mutex` before touching
    // `map`, and the layer must outlive this record.
    std::shared_mutex& mutex;
    std::map<std::string, std::string, std::less<>>& map;
};

// Accepts any type with `mutex` and `map` members. The parameter is a plain reference, so a
// temporary layer does not compile.
template <class Layer>
LayerRef ref(Layer& layer) {
    return {layer.mutex, layer.map};
}

// ---------------------------------------------------------------------------------------------
// Text helpers

// Decodes one UTF-8 sequence at `s[i]`; none when it is malformed.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
    // The caller guarantees that `i` lies inside the text. The result is the code point and the
    // number of bytes it took.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return std::pair<char32_t, std::size_t>{c, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the length and the top bits, and each following byte adds six more. E3
    // 80 80 starts with 3, goes to 0xC0 and ends as 0x3000, the ideographic space.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return std::nullopt;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 A0 would decode to 0x20,
    // but two bytes must give at least 0x80, so it does not pass as a space.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, len};
}

// Zero-width characters are not in the set. A byte order mark (U+FEFF) at the start of the file
// therefore stays, and the Base64 step refuses the text.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto d = decode_utf8(s, start);
        if (!d || !is_unicode_space(d->first)) break;
        start += d->second;
    }
    std::size_t end = s.size();
    // Works backwards one character at a time. Stopping at `start` means text made only of white
    // space ends as an empty view.
    while (end > start) {
        // Steps back over continuation bytes to the lead byte, because a character can only be
        // decoded from its first byte.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        auto d = decode_utf8(s, begin);
        // The decoded character must end exactly at `end`; otherwise the bytes there are not one
        // whole character and trimming stops.
        if (!d || begin + d->second != end || !is_unicode_space(d->first)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

// The key tables are indexed by this spelling, so a configuration key matches only when it is
// written with dashes.
std::string dash_form(std::string_view key) {
    std::string out(key);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string underscore_form(std::string_view key) {
    std::string out = dash_form(key);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

// Strict standard Base64 (padded, no white space, zero leftover bits); none on any fault.
std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters give three bytes; the extra 3 covers the rounding and keeps the buffer
    // non-empty for empty text. "QUJD" gets 6 bytes of room and is cut to the 3 of "ABC".
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium may stop at the first foreign character and still report
    // success. Comparing `end` with the end of the text is what refuses trailing characters, line
    // breaks included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// An empty file gives an empty string; none means that opening or reading failed. The descriptor
// is closed on each path after a successful open.
std::optional<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has taken nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // What was read so far is dropped, so a caller never sees part of a file as if it were
            // the whole.
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// An application name that stays one plain path component in every path derived from it.
bool is_safe_app_name(std::string_view name) {
    // A slash would add a path component, a zero byte would end the path early in system calls,
    // and the two dot names would lead to the directory itself or its parent.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name != "." && name != "..";
}

// The members of an object by key, in byte order of the keys; of a key given twice the later
// occurrence wins.
std::map<std::string, const JsonValue*> members_by_key(const JsonValue& object) {
    // The values point into `object`, which must stay alive and unchanged while the map is in use.
    std::map<std::string, const JsonValue*> out;
    for (const auto& member : object.members()) out[member.key] = &member.value;
    return out;
}

bool is_text(const JsonValue& v) { return v.kind() == JsonValue::Kind::Text; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key lists

const std::vector<std::string_view> display_keys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel",
    "swap-left-right-mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};

// Keys that go to the local layer. "touch-mode" is also a display key, and the display table is
// searched first, so that key is stored in the display layer.
const std::vector<std::string_view> local_keys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs", "use-texture-render",
    "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel", "remoteMenubarState",
    "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible", "peer-card-ui-type",
    "current-ab-name", "disable-floating-window", "floating-window-size", "floating-window-untouchable",
    "floating-window-transparency", "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service", "allow-remote-cm-modification",
    "allow-auto-record-outgoing", "video-save-directory", "enable-udp-punch", "enable-ipv6-punch", "touch-mode",
    "show-virtual-mouse", "show-virtual-joystick", http_via_service_key, "allow-ask-for-note",
};

const std::vector<std::string_view> setting_keys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "allow-auto-disconnect",
    "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming", "enable-abr",
    "allow-remove-wallpaper", "allow-always-software-render", "allow-linux-headless", "enable-hwcodec",
    "approve-mode", "verification-method", "temporary-password-length", "proxy-url", "proxy-username",
    "proxy-password", "custom-rendezvous-server", "api-server", "key", "allow-websocket",
    "preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
    "preset-address-book-password", "preset-address-book-note", "preset-device-username", "preset-device-name",
    "preset-note", "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "relay-server", "ice-servers", "disable-udp", "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions", "allow-auto-update",
};

// Keys of the built-in switches. This layer has no default and override variants: both kinds of
// settings write to the same map.
const std::vector<std::string_view> builtin_keys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-security-settings", "hide-network-settings", "hide-server-settings",
    "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings", "hide-stop-service",
    "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-https-21114", "allow-hostname-as-id",
    "register-device", "hide-powered-by-me", "main-window-always-on-top", "file-transfer-max-files",
    "disable-change-permanent-password", "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "allow-command-line-settings-when-settings-disabled",
};

std::string_view builtin_custom_client_public_key() { return TW_CUSTOM_CLIENT_PUBLIC_KEY; }

std::optional<JsonValue> parse_json_object(std::string_view text) {
    // The reader takes its input as UTF-8 as given, so the bytes are checked first.
    if (!qel::utf8::is_valid(text)) return std::nullopt;
    qel::json::Reader reader(text);
    auto value = reader.capture();
    // Only an object passes, so a bare list or text gives none, and the reader must also finish
    // without error after the value. `finish` is called only when a value of the right kind was
    // captured.
    if (!value || value->kind() != JsonValue::Kind::Map || !reader.finish()) return std::nullopt;
    return std::move(value).value();
}

// The index is the dash spelling and the value is the spelling used for storing: "view_only" is
// found as "view-only" and stored as "view_only".
void add_custom_key(KeyTable& table, std::string_view entry) { table[dash_form(entry)] = std::string(entry); }

KeyTables build_key_tables() {
    KeyTables tables;
    for (auto entry : display_keys) add_custom_key(tables.display, entry);
    for (auto entry : local_keys) add_custom_key(tables.local, entry);
    for (auto entry : setting_keys) add_custom_key(tables.setting, entry);
    for (auto entry : builtin_keys) add_custom_key(tables.builtin, entry);
    return tables;
}

// Writes one settings block into the layers. A key found in a table goes to that table's layer
// alone; an unknown key goes to all four. `kind` picks the default or override variant of the
// first three layers.
void apply_custom_settings(const JsonValue& value, const KeyTables& tables, LayerKind kind) {
    const bool defaults = kind == LayerKind::Default;
    namespace config = qel::config;
    LayerRef display = ref(defaults ? config::default_display_settings() : config::override_display_settings());
    LayerRef local = ref(defaults ? config::default_local_settings() : config::override_local_settings());
    LayerRef main = ref(defaults ? config::default_settings() : config::override_settings());
    LayerRef builtin = ref(config::builtin_settings());
    // Taken in this order and released in the reverse one.
    std::unique_lock display_lock(display.mutex);
    std::unique_lock local_lock(local.mutex);
    std::unique_lock main_lock(main.mutex);
    // All four locks are held until the function returns, so a reader that locks a layer never
    // sees half of a block. Other code that takes several of them at once must keep this order, or
    // the two could deadlock.
    std::unique_lock builtin_lock(builtin.mutex);

    // A block that is not an object changes nothing and is not reported.
    if (value.kind() != JsonValue::Kind::Map || value.members().empty()) return;
    for (const auto& [key, member] : members_by_key(value)) {
        // Values are not converted: a member given as true or 5 is skipped, while "Y" or "5" in
        // quotes is stored.
        if (!is_text(*member)) continue;
        const std::string& text = member->as_text();
        // The order decides when a key stands in more than one table, because the search stops at
        // the first match.
        const std::pair<const KeyTable*, LayerRef*> routes[] = {
            {&tables.display, &display}, {&tables.local, &local}, {&tables.setting, &main}, {&tables.builtin, &builtin}};
        bool stored = false;
        for (const auto& [table, layer] : routes) {
            // The key is looked up exactly as written. "view-only" matches the display table,
            // whereas "view_only" matches no entry and takes the path for unknown keys below.
            auto it = table->find(key);
            if (it == table->end()) continue;
            layer->map[it->second] = text;
            stored = true;
            break;
        }
        if (stored) continue;
        const std::string dash = dash_form(key);
        const std::string underscore = underscore_form(key);
        // Since the owner of the key is not known, each layer gets it under both spellings:
        // "foo_bar" is stored as "foo_bar" and "foo-bar". A key without a separator makes one
        // entry per layer.
        for (LayerRef* layer : {&display, &local, &main, &builtin}) {
            layer->map[underscore] = text;
            layer->map[dash] = text;
        }
    }
}

void apply_custom_client_config(std::string_view content) {
    apply_custom_client_config(content, builtin_custom_client_public_key());
}

// Decodes the text, checks its signature and parses the signed JSON. Nothing is applied until all
// three succeed; each failure is logged and leaves the settings as they were. After that the app
// name, the defaults, the overrides and the remaining texts are applied in turn.
void apply_custom_client_config(std::string_view content, std::string_view public_key_base64) {
    // Must come before the signature check. It returns 1 when the library was already initialised,
    // so only a negative result is a failure and repeated calls do no harm.
    if (sodium_init() < 0) {
        TW_ERROR(target::common, "Failed to dec custom client config");
        return;
    }
    const std::optional<std::string> signed_message = decode_base64(content);
    if (!signed_message) {
        TW_ERROR(target::common, "Failed to decode custom client config");
        return;
    }
    const std::optional<std::string> public_key = decode_base64(public_key_base64);
    // The signature check takes a bare pointer and reads 32 bytes from it, so a key of another
    // length has to be stopped here.
    if (!public_key || public_key->size() != public_key_bytes) {
        TW_ERROR(target::common, "Failed to parse public key of custom client");
        return;
    }
    // The opened message is 64 bytes shorter than the signed one, so this size always suffices:
    // 100 signed bytes hold a message of 36. The minimum of 1 keeps the buffer non-empty when the
    // decoded text is empty.
    std::string message(std::max<std::size_t>(signed_message->size(), 1), '\0');
    unsigned long long message_len = 0;
    // Fails on a wrong signature and also on input shorter than a signature, such as an empty
    // decoded text. The message may be used only after this returns 0.
    if (crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len,
                         reinterpret_cast<const unsigned char*>(signed_message->data()), signed_message->size(),
                         reinterpret_cast<const unsigned char*>(public_key->data())) != 0) {
        TW_ERROR(target::common, "Failed to dec custom client config");
        return;
    }
    // Cuts off the unused tail of the buffer, so that the parser sees the signed text and no
    // padding zeros.
    message.resize(static_cast<std::size_t>(message_len));
    const std::optional<JsonValue> document = parse_json_object(message);
    if (!document) {
        TW_ERROR(target::common, "Failed to parse custom client config");
        return;
    }

    // The map points into `document`, which lives until the function ends. Each section is erased
    // once handled, so that the final loop meets only the remaining members.
    std::map<std::string, const JsonValue*> top = members_by_key(*document);
    if (auto it = top.find("app-name"); it != top.end()) {
        const JsonValue& name = *it->second;
        if (is_text(name)) {
            if (is_safe_app_name(name.as_text())) {
                qel::config::set_app_name(name.as_text());
            } else {
                // A refused name does not stop the rest of the configuration from being applied.
                TW_ERROR(target::common, "Refused app-name of custom client config: not a plain file name");
            }
        }
        // Erased even when the name was refused or was not text; otherwise a refused name would
        // still be stored among the strings below.
        top.erase(it);
    }
    const KeyTables tables = build_key_tables();
    if (auto it = top.find("default-settings"); it != top.end()) {
        apply_custom_settings(*it->second, tables, LayerKind::Default);
        top.erase(it);
    }
    // Has to follow the defaults, because both write to the shared built-in layer. If "hide-tray"
    // is "N" in the defaults and "Y" here, the built-in map ends with "Y".
    if (auto it = top.find("override-settings"); it != top.end()) {
        apply_custom_settings(*it->second, tables, LayerKind::Override);
        top.erase(it);
    }
    auto& strings = qel::config::custom_client_strings();
    // The remaining texts are stored under their keys as written, with no change of dashes or
    // underscores; numbers, lists and objects are skipped.
    for (const auto& [key, value] : top) {
        if (!is_text(*value)) continue;
        // The lock is taken anew for each member, so a concurrent reader may see some of these
        // strings before the others.
        std::unique_lock lock(strings.mutex);
        strings.map[key] = value->as_text();
    }
}

void load_custom_client_config() {
    std::optional<std::string> exe;
    // The path counts only when the query reports no error and the text is not empty. Otherwise
    // `exe` stays none, and the call below returns without doing anything.
    if (std::string path; !standin::current_executable_path(path) && !path.empty()) exe = std::move(path);
    load_custom_client_config(exe, builtin_custom_client_public_key());
}

void load_custom_client_config(const std::optional<std::string>& exe_path, std::string_view public_key_base64) {
    if (!exe_path) return;
    // "/opt/app/bin/tool" leads to "/opt/app/bin/../Resources/custom.txt". A path without a slash
    // names no directory and is ignored without a log line.
    const std::size_t slash = exe_path->rfind('/');
    if (slash == std::string::npos) return;
    // The directory is the path without its last component, joined with the rest as texts.
    std::string path = exe_path->substr(0, slash);
    // An executable directly under the root, such as "/tool", leaves an empty directory text.
    // Without this line the result would become a relative path only by accident of the next step,
    // so the root is set explicitly.
    if (path.empty()) path = "/";
    if (path.back() != '/') path += '/';
    path += "../Resources/custom.txt";

    struct stat st {};
    // Having no such file is the ordinary case and is not logged. Any other failure of this call
    // goes on to the read, which then reports the error if it fails as well.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
    const std::optional<std::string> content = read_whole_file(path);
    // The encoding is checked before trimming, since trim_unicode expects valid UTF-8.
    if (!content || !qel::utf8::is_valid(*content)) {
        TW_ERROR(target::common, "Failed to read custom client config");
        return;
    }
    // The strict Base64 decoder refuses white space, so a line break at the end of the file has to
    // be removed first.
    apply_custom_client_config(trim_unicode(*content), public_key_base64);
}

}  // namespace tarnwick::common
