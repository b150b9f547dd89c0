#pragma once
// Fixed-capacity byte ring. Besides FIFO use it can write ahead of its end
// (out-of-order TCP data) and commit those bytes later.
//
// Storage of connection-sized rings is mapped pages of their own, which read
// as zeros like any zero-filled buffer: untouched pages cost nothing while a
// connection is quiet, and they go back to the system when the ring goes
// (freed heap would stay with the process), through a small per-thread cache
// that spares short connections the unmapping (ring_pages.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "netstack/ring_pages.h"

namespace qc::netstack {

namespace detail {

// Zero-filled bytes of a ring: mapped pages from kMappedFrom bytes on (zero
// until first written, paid for only then), otherwise or when mapping fails
// the heap.
class RingStorage {
 public:
  static constexpr size_t kMappedFrom = 16384;

  RingStorage() = default;
  explicit RingStorage(size_t size) {
    if (size >= kMappedFrom) {
      if (uint8_t* pages = ring_pages::acquire(size)) {
        data_ = pages;
        mapped_ = size;
        return;
      }
    }
    if (size) data_ = new uint8_t[size]();
  }
  RingStorage(RingStorage&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        mapped_(std::exchange(other.mapped_, 0)),
        written_(std::exchange(other.written_, 0)) {}
  RingStorage& operator=(RingStorage&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      mapped_ = std::exchange(other.mapped_, 0);
      written_ = std::exchange(other.written_, 0);
    }
    return *this;
  }
  ~RingStorage() { release(); }

  uint8_t* get() const { return data_; }
  // Bytes up to `end` may have been written.
  void note_written(size_t end) { written_ = std::max(written_, end); }

 private:
  void release() {
    if (mapped_) {
      ring_pages::release(data_, mapped_, written_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    mapped_ = 0;
    written_ = 0;
  }

  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;   // the mapping's length; 0 for heap storage
  size_t written_ = 0;  // how far from the start bytes were written
};

}  // namespace detail

class ByteRing {
 public:
  explicit ByteRing(size_t capacity = 0) : buf_(capacity), cap_(capacity) {}

  size_t capacity() const { return cap_; }
  size_t size() const { return len_; }
  size_t free() const { return cap_ - len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == cap_; }

  // Appends as much of `data` as fits; returns the count.
  size_t push(std::span<const uint8_t> data) {
    const size_t n = std::min(data.size(), free());
    write_at(0, data.first(n));
    len_ += n;
    return n;
  }
  // Copies `data` to `offset` bytes past the end without committing it.
  // The caller keeps offset + size within free().
  void write_at(size_t offset, std::span<const uint8_t> data) {
    size_t pos = wrap(head_ + len_ + offset);
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(data.size() - done, cap_ - pos);
      std::memcpy(buf_.get() + pos, data.data() + done, n);
      buf_.note_written(pos + n);
      done += n;
      pos = 0;
    }
  }
  void commit(size_t n) { len_ += n; }

  // Copies up to out.size() bytes from `offset` into the ring's content, without consuming.
  size_t peek(size_t offset, std::span<uint8_t> out) const {
    if (offset >= len_) return 0;
    const size_t n = std::min(out.size(), len_ - offset);
    size_t pos = wrap(head_ + offset);
    size_t done = 0;
    while (done < n) {
      const size_t k = std::min(n - done, cap_ - pos);
      std::memcpy(out.data() + done, buf_.get() + pos, k);
      done += k;
      pos = 0;
    }
    return n;
  }
  // The content from `offset`, up to `max` bytes, as at most two contiguous pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> slices(size_t offset, size_t max) const {
    if (offset >= len_) return {};
    const size_t n = std::min(max, len_ - offset);
    const size_t pos = wrap(head_ + offset);
    const size_t first = std::min(n, cap_ - pos);
    return {{buf_.get() + pos, first}, {buf_.get(), n - first}};
  }
  size_t pop(std::span<uint8_t> out) {
    const size_t n = peek(0, out);
    consume(n);
    return n;
  }
  void consume(size_t n) {
    n = std::min(n, len_);
    head_ = wrap(head_ + n);
    len_ -= n;  // head_ is not rewound when empty: bytes written ahead of the end stay in place
  }

 private:
  size_t wrap(size_t i) const { return i >= cap_ ? i - cap_ : i; }
  detail::RingStorage buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace qc::netstack
