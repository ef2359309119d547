// Secret-box encryption of frame bodies with counter nonces.
#include "tcp/frame_cipher.hpp"

#include <sodium.h>

#include "bytes_codec/bytes.hpp"
#include "lib/sodium_once.hpp"

namespace qel::tcp {

// Seals and opens frame bodies with libsodium's secret box, deriving each nonce from a counter
// instead of sending it. encrypt and decrypt advance separate counters before use, so from a start
// of 0 the first frame has number 1. Both ends must handle the same frames in the same order, or
// the tag check fails. Moving a cipher hands over the key and wipes the source, which must not be
// used again.
static_assert(kFrameKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(kFrameTagBytes == crypto_secretbox_MACBYTES);

namespace {

using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;

// Lowest byte first: counter 258 gives the bytes 2, 1 and then zeros.
Nonce nonce_for(std::uint64_t counter) {
    Nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

}  // namespace

FrameCipher::FrameCipher(const FrameKey& key, std::uint64_t send_counter, std::uint64_t recv_counter)
    : key_(key), send_counter_(send_counter), recv_counter_(recv_counter) {
    ensure_sodium();
}

FrameCipher::FrameCipher(FrameCipher&& other) noexcept
    : key_(other.key_), send_counter_(other.send_counter_), recv_counter_(other.recv_counter_) {
    sodium_memzero(other.key_.data(), other.key_.size());
}

FrameCipher& FrameCipher::operator=(FrameCipher&& other) noexcept {
    // On a self-move the wipe below would destroy the only copy of the key.
    if (this != &other) {
        key_ = other.key_;
        send_counter_ = other.send_counter_;
        recv_counter_ = other.recv_counter_;
        sodium_memzero(other.key_.data(), other.key_.size());
    }
    return *this;
}

FrameCipher::~FrameCipher() { sodium_memzero(key_.data(), key_.size()); }

std::vector<std::uint8_t> FrameCipher::encrypt(std::span<const std::uint8_t> plain) {
    ++send_counter_;  // wraps at 2^64
    const Nonce nonce = nonce_for(send_counter_);
    // Bodies of any length are sealed: an empty one becomes 16 bytes and a single byte 17, so the
    // receiver does not take them for short clear bodies.
    std::vector<std::uint8_t> out(plain.size() + kFrameTagBytes);
    static const std::uint8_t nothing = 0;
    // An empty span may have a null data pointer, so a real address stands in.
    const std::uint8_t* message = plain.empty() ? &nothing : plain.data();
    crypto_secretbox_easy(out.data(), message, plain.size(), nonce.data(), key_.data());
    return out;
}

Result<void> FrameCipher::decrypt(bytes_codec::Bytes& frame) {
    if (frame.size() < kSmallestEncryptedBody) return ok();
    ++recv_counter_;  // stands whatever the opening gives
    // A body of 2 to 15 bytes cannot hold a tag, yet it has been counted.
    if (frame.size() < kFrameTagBytes) return Error(std::string(kDecryptionError));
    const Nonce nonce = nonce_for(recv_counter_);
    const std::size_t plain_size = frame.size() - kFrameTagBytes;
    if (plain_size == 0) {
        std::uint8_t sink = 0;
        if (crypto_secretbox_open_easy(&sink, frame.data(), frame.size(), nonce.data(), key_.data()) != 0) {
            return Error(std::string(kDecryptionError));
        }
        frame = bytes_codec::Bytes();
        return ok();
    }
    // Opening into a separate buffer keeps the caller's frame intact when the tag does not match.
    bytes_codec::ByteBuffer plain(plain_size);
    if (crypto_secretbox_open_easy(plain.spare().data(), frame.data(), frame.size(), nonce.data(),
                                   key_.data()) != 0) {
        return Error(std::string(kDecryptionError));
    }
    plain.commit(plain_size);
    frame = plain.split_to(plain_size);
    return ok();
}

}  // namespace qel::tcp
