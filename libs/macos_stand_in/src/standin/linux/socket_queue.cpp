// Linux form of the unsent-bytes query: the SIOCOUTQ ioctl.
#include "standin/socket_queue.hpp"

#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace standin {

int unsent_bytes(int fd, std::size_t* held) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    if (queued < 0) {
        errno = EINVAL;
        return -1;
    }
    *held = static_cast<std::size_t>(queued);
    return 0;
}

}  // namespace standin
