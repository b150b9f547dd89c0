#include "core/secret_string.h"

#include <openssl/crypto.h>

#include <ostream>
#include <utility>

namespace qc::core {

namespace {

void cleanse(std::string& text) noexcept {
  // The whole capacity: earlier, longer contents may still sit past size().
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace

SecretString::SecretString(std::string_view text) : text_(text) {}

SecretString::SecretString(std::string&& text) : text_(text.data(), text.size()) {
  cleanse(text);
}

SecretString::SecretString(const SecretString& other) : text_(other.text_) {}

// After the move the source's inline buffer may still hold a short secret;
// wiping its capacity clears it (a heap buffer has been taken over).
SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept { cleanse(text_); }

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return a.text_.size() == b.text_.size() &&
         CRYPTO_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, const SecretString& secret) {
  (void)secret;
  return out << SecretString::kRedacted;
}

}  // namespace qc::core
