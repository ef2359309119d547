// Fuzz target for the STUN answer reader: any datagram is read without a fault, and an
// answer it accepts stays accepted when its transaction id is the one asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/stun.hpp"

using namespace tarnwick::common::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    // Ask with the datagram's own transaction id so the attributes are reached, and with
    // another one, which may only ever give "not ours" or a decoding error.
    TransactionId own{};
    if (size >= kHeaderSize) {
        for (std::size_t i = 0; i < own.size(); ++i) own[i] = data[8 + i];
    }
    TransactionId other = own;
    other[0] ^= 0x5A;

    const auto mine = decode_binding_answer(datagram, own);
    const auto foreign = decode_binding_answer(datagram, other);
    if (foreign.ok() && foreign->has_value()) std::abort();
    if (mine.ok() && mine->has_value() && !mine->value().v6 && mine->value().ip[4] != 0) std::abort();
    return 0;
}
