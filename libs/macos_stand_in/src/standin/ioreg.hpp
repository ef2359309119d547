// Stand-in for the platform UUID that macOS prints with `ioreg`: the parser of the tool's
// output and a runner for it (kept for a macOS backend), and this system's machine id in the
// same upper-case UUID form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::ioreg {

// Where the tool lives on macOS, and its fixed arguments.
inline constexpr std::string_view kToolPath = "/usr/sbin/ioreg";
inline const std::vector<std::string> kToolArguments{"-rd1", "-c", "IOPlatformExpertDevice"};
inline constexpr std::string_view kNoMatch =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// The identifier, or the text of the failure.
struct Lookup {
    bool ok = false;
    std::string value;  // the identifier when ok, else the error text
};

// The value after "=" on the first line that contains "IOPlatformUUID", with double quotes and
// white space trimmed from both ends; nullopt when no such line exists.
std::optional<std::string> parse_platform_uuid(std::string_view output);

// Runs `absolute_path` with `arguments` (never through a shell or PATH) and returns its
// standard output, or the failure.
Lookup run_and_capture(const std::string& absolute_path, const std::vector<std::string>& arguments);

// The tool's output parsed; the macOS road.
Lookup platform_uuid_from_tool(const std::string& tool_path = std::string(kToolPath));

// A machine id (32 hex digits, optional surrounding white space) in upper-case UUID form (the
// Linux form; defined in the Linux folder).
Lookup machine_id_as_uuid(std::string_view machine_id);

// This platform's identifier (defined in the platform folder): on macOS the tool's answer; on
// Linux /etc/machine-id, else /var/lib/dbus/machine-id, as a UUID; else the kNoMatch failure.
Lookup platform_uuid();

}  // namespace standin::ioreg
