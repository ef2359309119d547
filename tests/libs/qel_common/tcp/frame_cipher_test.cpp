// Frame cipher: counter nonces, the clear small bodies, failures that still count, round trips.
#include "tcp/frame_cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>

#include "support/result_matchers.hpp"

namespace qel::tcp {
namespace {

using ::qel::test::IsError;

// A fixed pattern of 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still fits a byte. Ciphers
// built separately from it share the same key.
FrameKey test_key() {
    FrameKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

bytes_codec::Bytes bytes_of(const std::vector<std::uint8_t>& v) { return bytes_codec::Bytes(v); }

// The counter goes up before it is used, so a new cipher seals its first frame under 1, not 0. An
// empty body is sealed as well and uses up a count.
TEST(FrameCipher, FirstFrameUsesNonceOneAndAnEmptyBodyIsTheTagAlone) {
    FrameCipher cipher(test_key());
    const std::string plain = "frame body";
    auto sealed = cipher.encrypt({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    EXPECT_EQ(cipher.send_counter(), 1u);
    ASSERT_EQ(sealed.size(), plain.size() + kFrameTagBytes);

    // The count stands in the first byte and the rest of the nonce is zero.
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    nonce[0] = 1;
    std::string opened(plain.size(), '\0');
    const FrameKey key = test_key();
    // Opening with libsodium directly, not with decrypt, pins the layout on the wire: a mistake
    // made alike in both directions of the cipher would pass a round trip.
    ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<std::uint8_t*>(opened.data()), sealed.data(),
                                         sealed.size(), nonce.data(), key.data()),
              0);
    EXPECT_EQ(opened, plain);

    EXPECT_EQ(cipher.encrypt({}).size(), kFrameTagBytes);
    EXPECT_EQ(cipher.send_counter(), 2u);
}

TEST(FrameCipher, DecryptCountsEveryBodyOfTwoBytesOrMore) {
    struct Case {
        std::size_t size;
        bool passes;             // returned unchanged with success
        std::uint64_t counter;   // recv_counter afterwards
    };
    // Sizes 0 and 1 pass as clear bodies and leave the count alone. From 2 on a frame counts even
    // when it cannot hold a tag: 15 is one byte short of the 16-byte tag, 16 is a tag with no
    // body, and 40 has a tag that does not match.
    const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, false, 1}, {15, false, 1}, {16, false, 1}, {40, false, 1}};
    for (const Case& c : cases) {
        FrameCipher cipher(test_key());
        const std::vector<std::uint8_t> raw(c.size, 0xAB);
        auto frame = bytes_of(raw);
        auto result = cipher.decrypt(frame);
        EXPECT_EQ(result.ok(), c.passes) << c.size;
        if (!result.ok()) {
            EXPECT_EQ(result.error().text, kDecryptionError);
        }
        EXPECT_EQ(frame.to_vector(), raw) << "the frame is left as it was";
        EXPECT_EQ(cipher.recv_counter(), c.counter) << c.size;
    }
}

TEST(FrameCipher, AFailedFrameDoesNotStopTheNextOne) {
    FrameCipher sender(test_key());
    FrameCipher receiver(test_key());
    auto first = sender.encrypt(std::vector<std::uint8_t>{1, 2, 3});
    // The tag comes first, so the last byte belongs to the encrypted body; one flipped bit there
    // makes the tag check fail.
    first.back() ^= 1;  // damaged in transit
    auto second = sender.encrypt(std::vector<std::uint8_t>{4, 5});
    auto empty = sender.encrypt({});

    auto frame = bytes_of(first);
    EXPECT_THAT(receiver.decrypt(frame), IsError());
    // The sender sealed this frame under count 2. It opens only because the failed frame before it
    // moved the receiver on to 1.
    frame = bytes_of(second);
    ASSERT_OK(receiver.decrypt(frame));
    EXPECT_EQ(frame.to_vector(), (std::vector<std::uint8_t>{4, 5}));
    // On the wire this is 16 bytes of tag, so it is decrypted and counted, unlike a frame of no
    // bytes.
    frame = bytes_of(empty);
    ASSERT_OK(receiver.decrypt(frame));
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(receiver.recv_counter(), 3u);
}

TEST(FrameCipher, CountersWrapAndMustAgree) {
    const auto top = std::numeric_limits<std::uint64_t>::max();
    // The second argument is the starting send count and the third the receive count. Both ends
    // step from 2^64 - 1 to 0 and so agree on the nonce.
    FrameCipher sender(test_key(), top);
    FrameCipher receiver(test_key(), 0, top);
    auto frame = bytes_of(sender.encrypt(std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(sender.send_counter(), 0u);
    ASSERT_OK(receiver.decrypt(frame));
    EXPECT_EQ(frame.to_vector(), (std::vector<std::uint8_t>{9, 9, 9}));

    // A receiver whose count differs from the sender's cannot open the frame.
    FrameCipher behind(test_key(), 0, 5);
    // The sender goes from 0 to 1 for this frame, while the receiver goes from 5 to 6.
    auto again = bytes_of(sender.encrypt(std::vector<std::uint8_t>{1, 1}));
    EXPECT_THAT(behind.decrypt(again), IsError());
}

}  // namespace
}  // namespace qel::tcp
