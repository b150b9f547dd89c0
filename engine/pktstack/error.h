/*
 * Holds a packet-stack failure as a kind plus text. Each kind except AddrNotAvailable has a
 * factory, equality compares kind and text, and a default-built error is Other with empty text.
 */
#pragma once
// The packet stack's I/O-style error: a kind and its text.

#include <cstdint>
#include <string>

namespace qc::pktstack {

struct StackError {
  enum class Kind : uint8_t { InvalidInput, InvalidData, BrokenPipe, AddrNotAvailable, Other };
  Kind kind = Kind::Other;
  std::string message;

  static StackError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static StackError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m)}; }
  static StackError broken_pipe(std::string m) { return {Kind::BrokenPipe, std::move(m)}; }
  static StackError other(std::string m) { return {Kind::Other, std::move(m)}; }
  friend bool operator==(const StackError&, const StackError&) = default;
};

}  // namespace qc::pktstack
