// Byte buffers of the framed readers and writers: a growable buffer that hands out frames as
// shared slices of its storage, so that splitting a frame off its front copies no body bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::bytes_codec {

// An immutable slice of bytes that shares the storage it was split from; cheap to copy.
class Bytes {
public:
    Bytes() = default;
    // Copies the given bytes into storage of their own.
    explicit Bytes(std::span<const std::uint8_t> bytes);
    explicit Bytes(std::string_view bytes);

    const std::uint8_t* data() const { return store_ ? store_.get() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(data()), size_};
    }
    std::vector<std::uint8_t> to_vector() const { return {data(), data() + size_}; }
    std::string to_string() const { return std::string(view()); }

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

private:
    friend class ByteBuffer;
    Bytes(std::shared_ptr<std::uint8_t[]> store, std::size_t offset, std::size_t size)
        : store_(std::move(store)), offset_(offset), size_(size) {}

    std::shared_ptr<std::uint8_t[]> store_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

// A growable byte buffer with a readable region (the bytes buffered so far) followed by spare
// capacity that socket reads fill. Bytes split off the front stay valid for as long as any
// `Bytes` holds them; the buffer then moves on to fresh storage when it must grow.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }

    // The readable bytes.
    const std::uint8_t* data() const { return store_ ? store_.get() + head_ : nullptr; }
    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    std::span<const std::uint8_t> readable() const { return {data(), size()}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

    // Room for more bytes behind the readable ones without growing.
    std::size_t spare_capacity() const { return capacity_ - tail_; }
    // Makes sure at least `additional` bytes of spare capacity exist; grows only when the
    // spare capacity is smaller. Never moves bytes that split-off slices still share.
    void reserve(std::size_t additional);
    // The spare capacity as writable bytes; `commit(n)` then makes the first n of them readable.
    std::span<std::uint8_t> spare() { return {store_ ? store_.get() + tail_ : nullptr, spare_capacity()}; }
    void commit(std::size_t n);

    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view bytes) {
        append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }
    void append_byte(std::uint8_t b);

    // Drops the first n readable bytes (n <= size()).
    void consume(std::size_t n);
    // Takes the first n readable bytes (n <= size()) out as a slice, without copying them.
    Bytes split_to(std::size_t n);
    void clear() { consume(size()); }

private:
    std::shared_ptr<std::uint8_t[]> store_;
    std::size_t capacity_ = 0;  // size of store_
    std::size_t head_ = 0;      // start of the readable bytes
    std::size_t tail_ = 0;      // end of the readable bytes
};

}  // namespace qel::bytes_codec
