#pragma once
// The exit country a connection asks for: empty (no preference, the fastest
// line) or two letters "A"-"Z". Every reader of a requested country goes
// through CountryCode::parse, so the daemon, the engine's options and the exit
// check see the same value.

#include <optional>
#include <string>
#include <string_view>

namespace qv::helper {

class CountryCode {
 public:
  // No preference.
  CountryCode() = default;

  // White space (Unicode White_Space: blanks, tabs and line breaks) trimmed
  // at both ends, "a"-"z" upper-cased by the ASCII rule (no "ß" -> "SS").
  // Answers nullopt unless the result is empty or two letters "A"-"Z".
  static std::optional<CountryCode> parse(std::string_view text);

  // The trimmed, upper-cased text parse() decides on; a request that is not a
  // code is handed on in this form, so its refusal reads the same everywhere.
  static std::string normalise(std::string_view text);

  bool empty() const { return code_.empty(); }
  // "" or two upper-case letters.
  const std::string& text() const { return code_; }

  friend bool operator==(const CountryCode&, const CountryCode&) = default;

 private:
  explicit CountryCode(std::string code) : code_(std::move(code)) {}
  std::string code_;
};

}  // namespace qv::helper
