/*
 * Turns an exception_ptr into capped text. It rethrows the fault, catches the thrown kinds that
 * carry a message, then cuts the text by UTF-8 characters.
 */
#include "kit/panic_message.h"

namespace qc::kit {

std::string cut_to_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cutting at the start byte of character limit+1 keeps whole characters: with limit 2 and
      // "aé b", the cut falls at byte 3, giving "aé".
      if (characters == limit) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

std::string panic_message(std::exception_ptr fault) {
  std::string text = "unknown panic";
  if (fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& error) {
      text = error.what();
    } catch (const std::string& error) {
      text = error;
    } catch (const char* error) {
      text = error ? error : "unknown panic";
    } catch (...) {
    }
  }
  return cut_to_characters(text, kPanicMessageLimit);
}

}  // namespace qc::kit
