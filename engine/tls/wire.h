/*
 * WireReader walks a borrowed byte span with a cursor; each primitive read either consumes its
 * whole field and returns true, or returns false and leaves the cursor unchanged, so callers chain
 * reads with && and stop at the first short field. WireWriter appends big-endian fields to a
 * caller-owned vector. A length-prefixed body is built by calling open() to reserve zeroed prefix
 * bytes, appending the body, then calling close() with the returned mark to write the body's
 * length into the prefix.
 */
#pragma once
// Bounds-checked reading and length-prefixed writing of TLS wire structures.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/big_endian.h"

namespace qc::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = kit::load_be16(&data_[pos_]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (left() < 3) return false;
    v = kit::load_be24(&data_[pos_]);
    pos_ += 3;
    return true;
  }
  bool bytes(size_t n, ByteView& out) {
    if (left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool vec8(ByteView& out) {
    uint8_t n;
    // If the prefix reads but the body is short, the prefix stays consumed and only the body read
    // is refused.
    return u8(n) && bytes(n, out);
  }
  bool vec16(ByteView& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(ByteView& out) {
    uint32_t n;
    return u24(n) && bytes(n, out);
  }
  size_t left() const { return data_.size() - pos_; }
  bool done() const { return pos_ == data_.size(); }
  size_t position() const { return pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u24(uint32_t v) {
    out_.push_back(uint8_t(v >> 16));
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Opens a length prefix of `width` bytes; close() fills it in.
  size_t open(int width) {
    size_t at = out_.size();
    out_.insert(out_.end(), size_t(width), 0);
    // The mark packs the prefix offset into the low 56 bits and the width into the top byte; width
    // 2 at offset 10 gives 10 | (2 << 56).
    return at | (size_t(width) << 56);
  }
  void close(size_t mark) {
    size_t width = mark >> 56, at = mark & ((size_t(1) << 56) - 1);
    // The length runs from just after the prefix to the current end, so nested prefixes must be
    // closed innermost first.
    size_t len = out_.size() - at - width;
    // The length is written big-endian; a length of 300 in a 2-byte prefix becomes 0x01, 0x2C.
    for (size_t i = 0; i < width; ++i) out_[at + i] = uint8_t(len >> (8 * (width - 1 - i)));
  }
  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

}  // namespace qc::tls
