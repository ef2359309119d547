// Fuzz target of the rendezvous message decoder: arbitrary bytes either fail cleanly or decode to
// a message whose encoding decodes back to the same message and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rendezvous/messages.hpp"

using qel::rendezvous::RendezvousMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = RendezvousMessage::parse_from_bytes(std::span<const std::uint8_t>(data, size));
    if (!message.ok()) {
        if (message.error().text.empty()) std::abort();
        return 0;
    }
    auto first = message->write_to_bytes();
    if (!first.ok()) std::abort();
    // Canonical writing never makes the encoding longer than the input.
    if (first->size() > size) std::abort();
    auto again = RendezvousMessage::parse_from_bytes(*first);
    if (!again.ok() || !(*again == *message)) std::abort();
    auto second = again->write_to_bytes();
    if (!second.ok() || *second != *first) std::abort();
    return 0;
}
