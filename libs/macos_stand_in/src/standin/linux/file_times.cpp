// Linux file times through statx, which reports a birth time where the file system keeps one.
#include "standin/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace standin {

std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::string& path) {
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
    const struct statx_timestamp ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace standin
