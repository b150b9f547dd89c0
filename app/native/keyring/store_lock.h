#pragma once
// The one lock every secret-store operation holds from its first call into a
// store to its last, so operations never interleave.

#include <mutex>

namespace qv::native {

std::mutex& secret_store_lock();

}  // namespace qv::native
