/*
 * Gives KitError its error category, so kit errors convert to boost::system::error_code with a
 * name and message text.
 */
#include "kit/errors.h"

#include <string>

namespace qc::kit {
namespace {

class KitCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qc.kit"; }
  std::string message(int value) const override {
    switch (static_cast<KitError>(value)) {
      case KitError::Closed: return "the other side is gone";
    }
    return "unknown kit error";
  }
};

}  // namespace

const boost::system::error_category& kit_category() noexcept {
  // A function-local static yields one category object, and error codes compare their categories
  // by identity.
  static const KitCategory category;
  return category;
}

}  // namespace qc::kit
