#pragma once
// Error codes of the runtime kit, usable as boost::system::error_code.

#include <boost/system/error_code.hpp>

namespace qc::kit {

enum class KitError {
  Closed = 1,  // the other side of a watch, channel or task set is gone
};

const boost::system::error_category& kit_category() noexcept;

inline boost::system::error_code make_error_code(KitError error) noexcept {
  return {static_cast<int>(error), kit_category()};
}

}  // namespace qc::kit

template <>
struct boost::system::is_error_code_enum<qc::kit::KitError> : std::true_type {};
