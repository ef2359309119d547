// The times a file system records for a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace standin {

// When the file at `path` (links followed) was created, where the file system records that,
// else when it was last modified; none when the file cannot be examined. Linux reads the
// birth time with statx; macOS keeps it in stat's st_birthtimespec.
std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::string& path);

}  // namespace standin
