#pragma once
// The exit country a connection asks for: empty (no preference, the fastest
// line) or two letters "A"-"Z". Every reader of a requested country in the
// daemon goes through CountryCode::parse, so the daemon, the engine's options
// and the exit check see the same value; the application reads the user's
// text by its own rule and makes the code with from_code.

#include <optional>
#include <string>
#include <string_view>

namespace qv::helper {

// Removes the tab and the Unicode space separators (Zs) at both ends; line
// breaks stay. Invalid UTF-8 is left as it is.
std::string trim_blanks(std::string_view text);

// "a"-"z" become "A"-"Z"; every other byte stays.
std::string ascii_upper(std::string_view text);

class CountryCode {
 public:
  // No preference.
  CountryCode() = default;

  // Blanks (the tab and the Unicode space separators) trimmed at both ends,
  // "a"-"z" upper-cased by the ASCII rule (no "ß" -> "SS"); line breaks are
  // no blanks. Answers nullopt unless the result is empty or two letters
  // "A"-"Z".
  static std::optional<CountryCode> parse(std::string_view text);

  // Exactly "" or two letters "A"-"Z"; nothing is trimmed or folded.
  static std::optional<CountryCode> from_code(std::string_view text);

  // The trimmed, upper-cased text parse() decides on. A request that is no
  // code is handed on in this form: the engine refuses it in its own words,
  // and the exit check never finds it equal to a real exit.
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
