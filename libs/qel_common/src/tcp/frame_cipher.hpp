// Per-frame encryption of the framed streams: a secret box per frame body whose nonce is the
// frame's number in its direction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bytes_codec/bytes.hpp"
#include "lib/result.hpp"

namespace qel::tcp {

// Key length of the secret box (XSalsa20-Poly1305).
inline constexpr std::size_t kFrameKeyBytes = 32;
// Authentication tag in front of every encrypted body.
inline constexpr std::size_t kFrameTagBytes = 16;
// Bodies shorter than this travel in the clear even on an encrypting stream.
inline constexpr std::size_t kSmallestEncryptedBody = 2;

inline constexpr std::string_view kDecryptionError = "decryption error";

using FrameKey = std::array<std::uint8_t, kFrameKeyBytes>;

// Both ends count the frames of each direction alike; no frame carries its counter. The nonce
// is the counter after its increment as 8 little-endian bytes, then 16 zero bytes.
class FrameCipher {
public:
    explicit FrameCipher(const FrameKey& key, std::uint64_t send_counter = 0, std::uint64_t recv_counter = 0);
    FrameCipher(const FrameCipher&) = delete;
    FrameCipher& operator=(const FrameCipher&) = delete;
    FrameCipher(FrameCipher&& other) noexcept;
    FrameCipher& operator=(FrameCipher&& other) noexcept;
    // Wipes the key.
    ~FrameCipher();

    // The encrypted body: tag then ciphertext, 16 bytes longer than `plain`.
    std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain);

    // Replaces `frame` by its plain body. Bodies under 2 bytes pass unchanged and do not count;
    // every other body advances the receive counter, whether it opens or fails with
    // "decryption error" (the frame is then left as it was).
    Result<void> decrypt(bytes_codec::Bytes& frame);

    std::uint64_t send_counter() const { return send_counter_; }
    std::uint64_t recv_counter() const { return recv_counter_; }

private:
    FrameKey key_{};
    std::uint64_t send_counter_ = 0;
    std::uint64_t recv_counter_ = 0;
};

}  // namespace qel::tcp
