// Fuzzes the frame cipher with a sender and a receiver that share a key and start counters.
// Oracles: opening what was sealed gives the body back; a sealed body with one byte changed is
// refused, left as it was and still counted, so the next frame opens; bodies under two bytes
// pass unchanged and are not counted; foreign bytes never open: from 2 bytes on they fail with
// "decryption error", stay as they were and advance the receive counter by one.
//
// Input: a 32-byte key (zero-padded), one byte of start counter, then records. A record whose
// first byte has its high bit clear is a sealed frame: that length byte, a tamper byte and that
// many body bytes. The tamper byte's high bit asks for a change of the sealed body at position
// (tamper & 0x7F) modulo its size, by XOR with 0x01 << (tamper % 8). A record whose first byte
// has its high bit set is a foreign frame: (byte & 0x7F) bytes that reach the receiver as they
// are, in place of the sender's next frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bytes_codec/bytes.hpp"
#include "fuzz_check.hpp"
#include "tcp/frame_cipher.hpp"

namespace {

using fuzz::check;
using qel::bytes_codec::Bytes;
using qel::tcp::FrameCipher;
using qel::tcp::FrameKey;
using qel::tcp::kDecryptionError;
using qel::tcp::kFrameTagBytes;
using qel::tcp::kSmallestEncryptedBody;

// What any frame shorter than two bytes must do: pass unchanged, with no counter moved.
void check_small_passes(FrameCipher& receiver, std::span<const std::uint8_t> body) {
    const std::uint64_t before = receiver.recv_counter();
    Bytes frame(body);
    check(receiver.decrypt(frame).ok());
    check(frame.view() == Bytes(body).view());
    check(receiver.recv_counter() == before);
}

// Bytes that were never sealed under the key: under two bytes they pass like any small body;
// from two bytes on they fail with "decryption error", stay as they were and are counted.
void check_foreign(FrameCipher& receiver, std::span<const std::uint8_t> body) {
    if (body.size() < kSmallestEncryptedBody) {
        check_small_passes(receiver, body);
        return;
    }
    const std::uint64_t before = receiver.recv_counter();
    Bytes frame(body);
    const auto opened = receiver.decrypt(frame);
    check(!opened.ok() && opened.error().text == kDecryptionError);
    check(frame.view() == Bytes(body).view());
    check(receiver.recv_counter() == before + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameKey key{};
    const std::size_t key_bytes = std::min(size, key.size());
    std::copy_n(data, key_bytes, key.begin());
    std::span<const std::uint8_t> rest(data + key_bytes, size - key_bytes);
    if (rest.empty()) return 0;
    // Counters near the top also show that the count wraps alike on both ends.
    const std::uint64_t start = rest[0] & 0x80 ? ~std::uint64_t{0} - (rest[0] & 0x7F) : rest[0];
    rest = rest.subspan(1);

    FrameCipher sender(key, start, 0);
    FrameCipher receiver(key, 0, start);
    FrameCipher stranger(FrameKey{}, 0, start);
    const bool same_key = key == FrameKey{};

    while (!rest.empty()) {
        if (rest[0] & 0x80) {
            const std::size_t length = std::min<std::size_t>(rest[0] & 0x7F, rest.size() - 1);
            check_foreign(receiver, rest.subspan(1, length));
            // Counted on arrival, it took the number of the sender's frame it replaced.
            if (length >= kSmallestEncryptedBody) (void)sender.encrypt({});
            rest = rest.subspan(1 + length);
            continue;
        }
        if (rest.size() < 2) break;
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 2);
        const std::uint8_t tamper = rest[1];
        const auto body = rest.subspan(2, length);
        rest = rest.subspan(2 + length);

        if (body.size() < kSmallestEncryptedBody) check_small_passes(receiver, body);

        std::vector<std::uint8_t> sealed = sender.encrypt(body);
        check(sealed.size() == body.size() + kFrameTagBytes);
        const bool changed = tamper & 0x80;
        if (changed) sealed[(tamper & 0x7F) % sealed.size()] ^= static_cast<std::uint8_t>(1U << (tamper % 8));
        const Bytes sent{std::span<const std::uint8_t>(sealed)};

        // The same bytes under another key never open (unless the key is that one).
        if (!same_key) {
            Bytes foreign = sent;
            check(!stranger.decrypt(foreign).ok() && foreign.view() == sent.view());
        }
        const std::uint64_t before = receiver.recv_counter();
        Bytes frame = sent;
        const auto opened = receiver.decrypt(frame);
        if (changed) {
            check(!opened.ok() && opened.error().text == kDecryptionError);
            check(frame.view() == sent.view());
        } else {
            check(opened.ok() && frame.view() == Bytes(body).view());
        }
        check(receiver.recv_counter() == before + 1 && receiver.recv_counter() == sender.send_counter());
    }
    return 0;
}
