#pragma once
// Fixed-capacity byte ring. Besides FIFO use it can write ahead of its end
// (out-of-order TCP data) and commit those bytes later.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qc::netstack {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity = 0) : buf_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr), cap_(capacity) {}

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
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace qc::netstack
