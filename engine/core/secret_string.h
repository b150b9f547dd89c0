#pragma once
// Text that holds a secret (authentication strings, obfuscation passwords,
// user ids). Diagnostic output only ever shows "[REDACTED]"; the bytes are
// wiped when the value is destroyed or overwritten.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qc::core {

class SecretString {
 public:
  static constexpr std::string_view kRedacted = "[REDACTED]";

  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes the text and wipes the caller's copy.
  explicit SecretString(std::string&& text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The secret itself, for the code that has to use it.
  std::string_view expose() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  // Always "[REDACTED]", whatever the content.
  std::string debug_string() const { return std::string(kRedacted); }

  // Constant-time comparison of the contents.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  void wipe() noexcept;

  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const SecretString& secret);

}  // namespace qc::core
