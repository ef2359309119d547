// Linux renames without replacing through renameat2.
#include "standin/file_rename.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>

namespace standin {

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

}  // namespace standin
