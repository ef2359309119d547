// The unsent-bytes query on a local stream socket: what the IPC sender takes as the peer's
// reading progress while a send waits.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "standin/socket_queue.hpp"

namespace {

// The size of the pieces the IPC sender writes once a peer falls behind.
constexpr std::size_t kPiece = 4096;
constexpr int kPieces = 3;

class SocketQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    std::size_t held() {
        std::size_t bytes = 0;
        EXPECT_EQ(standin::unsent_bytes(fds_[0], &bytes), 0) << std::strerror(errno);
        return bytes;
    }
    void read_peer(std::size_t count) {
        std::string buffer(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fds_[1], buffer.data() + got, count - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
    }

    int fds_[2] = {-1, -1};
};

TEST_F(SocketQueue, CountsWhatThePeerHasNotReadAndDropsAsItReads) {
    EXPECT_EQ(held(), 0u);
    const std::string piece(kPiece, 'p');
    for (int i = 0; i < kPieces; ++i) ASSERT_EQ(::write(fds_[0], piece.data(), piece.size()), ssize_t(kPiece));
    const std::size_t written = held();
    EXPECT_GE(written, kPieces * kPiece);
    // A peer that reads nothing is no progress, however often one asks.
    EXPECT_EQ(held(), written);
    EXPECT_EQ(held(), written);

    // A whole piece read counts; partial reads may count earlier, never later.
    read_peer(kPiece);
    const std::size_t after_one = held();
    EXPECT_LT(after_one, written);
    EXPECT_GE(after_one, (kPieces - 1) * kPiece);

    read_peer((kPieces - 1) * kPiece);
    EXPECT_EQ(held(), 0u);
}

TEST_F(SocketQueue, AClosedDescriptorIsAnError) {
    std::size_t bytes = 7;
    const int closed = ::dup(fds_[0]);
    ASSERT_GE(closed, 0);
    ::close(closed);
    errno = 0;
    EXPECT_EQ(standin::unsent_bytes(closed, &bytes), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(bytes, 7u);
}

}  // namespace
