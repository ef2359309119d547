// The signed custom client configuration: reading "custom.txt" beside the executable, checking
// its Ed25519 signature, and filling the application name, option layers and built-in switches.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/captured.hpp"

namespace tarnwick::common {

// The Base64 text of the Ed25519 public key that verifies custom client configurations; a
// build setting (CMake cache variable TW_CUSTOM_CLIENT_PUBLIC_KEY), fixed at build time.
std::string_view builtin_custom_client_public_key();

// The four fixed key lists that decide which layer a setting belongs to.
extern const std::vector<std::string_view> display_keys;
extern const std::vector<std::string_view> local_keys;
extern const std::vector<std::string_view> setting_keys;
extern const std::vector<std::string_view> builtin_keys;

// The local-list switch that routes the user interface's HTTP requests through the service.
inline constexpr std::string_view http_via_service_key = "use-service-http-client";

// '-' form of a list entry -> the entry as written.
using KeyTable = std::map<std::string, std::string, std::less<>>;

struct KeyTables {
    KeyTable display;
    KeyTable local;
    KeyTable setting;
    KeyTable builtin;
};

enum class LayerKind { Default, Override };

// A generic JSON value, members in document order with duplicates kept; of a key given twice
// in one object the later occurrence counts.
using JsonValue = qel::json::CapturedValue;

// Parses one UTF-8 JSON text whose top level is an object; none for anything else (not JSON,
// another top-level kind, trailing content, nesting deeper than the reader's limit).
std::optional<JsonValue> parse_json_object(std::string_view text);

// Inserts `entry` under its '-' form (every '_' replaced by '-').
void add_custom_key(KeyTable& table, std::string_view entry);
KeyTables build_key_tables();

// Applies one settings object to the default or override layers and the built-in switches.
void apply_custom_settings(const JsonValue& value, const KeyTables& tables, LayerKind kind);

// Checks and applies the trimmed content of "custom.txt". The first failed check issues its
// error record and applies nothing. The second form takes the verifying key text (for tests).
void apply_custom_client_config(std::string_view content);
void apply_custom_client_config(std::string_view content, std::string_view public_key_base64);

// Reads exe-directory/../Resources/custom.txt and applies it; a missing executable path,
// directory or file does nothing. Called once, first thing in the service's main function.
void load_custom_client_config();
// The same for a given executable path (for tests); none behaves as an unknown path.
void load_custom_client_config(const std::optional<std::string>& exe_path, std::string_view public_key_base64);

}  // namespace tarnwick::common
