// Storage management of the shared-slice byte buffer.
#include "bytes_codec/bytes.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

namespace qel::bytes_codec {

namespace {

// Alignment of the start of the spare region after the buffer moves its bytes.
constexpr std::size_t spare_alignment = 64;

// Storage starts on a cache line, so that the aligned spare region is aligned in memory too.
struct AlignedDelete {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{spare_alignment}); }
};

std::shared_ptr<std::uint8_t[]> allocate(std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(::operator new[](n, std::align_val_t{spare_alignment}));
    return std::shared_ptr<std::uint8_t[]>(p, AlignedDelete{});
}

}  // namespace

Bytes::Bytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    if (bytes.empty()) return;
    store_ = allocate(bytes.size());
    std::memcpy(store_.get(), bytes.data(), bytes.size());
}

Bytes::Bytes(std::string_view bytes)
    : Bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size())) {}

void ByteBuffer::reserve(std::size_t additional) {
    if (spare_capacity() >= additional) return;
    const std::size_t len = size();
    // The readable bytes are placed so that the spare region starts on a cache line: copies
    // into it (socket reads, appends) then run at full speed.
    const std::size_t pad = (spare_alignment - len % spare_alignment) % spare_alignment;
    const bool unique = store_ && store_.use_count() == 1;
    // Moving the readable bytes forward pays off only when at least as many bytes were
    // consumed as are still readable; otherwise repeated small reserves would keep moving them.
    if (unique && head_ >= len + pad && capacity_ - len - pad >= additional) {
        if (len > 0) std::memmove(store_.get() + pad, store_.get() + head_, len);
        head_ = pad;
        tail_ = pad + len;
        return;
    }
    if (additional > std::numeric_limits<std::size_t>::max() - len - pad) throw std::bad_alloc();
    const std::size_t needed = pad + len + additional;
    // Storage that split-off slices still share is replaced by storage of the same size when
    // that is enough; only a real lack of room doubles it. Doubling on every replacement would
    // let the buffer grow without bound while its owner keeps one frame at a time.
    std::size_t new_capacity = capacity_;
    if (new_capacity < needed) {
        const std::size_t doubled =
            capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity_ * 2;
        new_capacity = std::max(needed, doubled);
    }
    auto fresh = allocate(new_capacity);
    if (len > 0) std::memcpy(fresh.get() + pad, store_.get() + head_, len);
    // Slices split off earlier keep the old storage alive through their own references.
    store_ = std::move(fresh);
    capacity_ = new_capacity;
    head_ = pad;
    tail_ = pad + len;
}

void ByteBuffer::commit(std::size_t n) {
    assert(n <= spare_capacity());
    tail_ += n;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(store_.get() + tail_, bytes.data(), bytes.size());
    tail_ += bytes.size();
}

void ByteBuffer::append_byte(std::uint8_t b) {
    reserve(1);
    store_[tail_++] = b;
}

void ByteBuffer::consume(std::size_t n) {
    assert(n <= size());
    head_ += n;
    if (head_ == tail_ && store_ && store_.use_count() == 1) head_ = tail_ = 0;
}

Bytes ByteBuffer::split_to(std::size_t n) {
    assert(n <= size());
    if (n == 0) return {};
    Bytes slice(store_, head_, n);
    head_ += n;
    return slice;
}

}  // namespace qel::bytes_codec
