// Renaming a file without ever replacing what is at the new name.
#pragma once

#include <string>

namespace standin {

// Moves `from` to `to` in one step, failing with EEXIST when `to` exists. 0, or the errno
// value; EINVAL or ENOSYS when the file system cannot rename without replacing. Linux has
// renameat2 with RENAME_NOREPLACE; macOS has renamex_np with RENAME_EXCL.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace standin
