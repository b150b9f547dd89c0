/*
 * Compiled-in service settings: the build's macros give the origin and token, and the trust anchor
 * file is embedded in read-only data by the assembler and exposed as a view between two hidden
 * symbols.
 */
#include "app/backend/http/build_settings.h"

#ifndef QV_SERVICE_ORIGIN
#error "QV_SERVICE_ORIGIN must be set by the build"
#endif
#ifndef QV_APP_TOKEN
#error "QV_APP_TOKEN must be set by the build"
#endif
#ifndef QV_TRUST_ANCHORS_FILE
#error "QV_TRUST_ANCHORS_FILE must be set by the build"
#endif

// The trust anchors file is linked in as bytes, followed by one NUL.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global qv_builtin_roots_begin\n"
    ".hidden qv_builtin_roots_begin\n"
    "qv_builtin_roots_begin:\n"
    ".incbin \"" QV_TRUST_ANCHORS_FILE "\"\n"
    ".global qv_builtin_roots_end\n"
    ".hidden qv_builtin_roots_end\n"
    "qv_builtin_roots_end:\n"
    ".byte 0\n"
    ".previous\n");

// The end symbol sits before the appended NUL, so the returned view leaves that byte out.
extern "C" const char qv_builtin_roots_begin[];
extern "C" const char qv_builtin_roots_end[];

namespace qv::app::build {

// sizeof a string literal counts its terminating NUL, hence the minus one.
static_assert(sizeof(QV_APP_TOKEN) - 1 == 29, "the application token has 29 characters");

std::string_view service_origin() { return QV_SERVICE_ORIGIN; }
std::string_view app_token() { return QV_APP_TOKEN; }
std::string_view builtin_roots_pem() {
  return std::string_view(qv_builtin_roots_begin, static_cast<size_t>(qv_builtin_roots_end - qv_builtin_roots_begin));
}

}  // namespace qv::app::build
