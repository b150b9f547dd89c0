// Everything the back end reads from outside bytes: the page's argument
// documents and their records, the session and settings files, strict base64
// and the configuration envelope of a service reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/backend/account/base64.h"
#include "app/backend/account/config_envelope.h"
#include "app/backend/account/session_file.h"
#include "app/backend/bridge/records.h"
#include "app/backend/files/client_settings.h"

#include <openssl/evp.h>

namespace {

const qv::app::account::ConfigEncryptionBinding& binding() {
  static const auto b = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    return *qv::app::account::binding_from_key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)).value;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qv::app::parse_json_recording_repeats(text, qv::app::KeyOrder::kKeep)) {
    if (doc->value.is_object() && doc->value.contains("payload")) {
      qv::app::read_login_request(*doc, "/payload");
      qv::app::read_register_request(*doc, "/payload");
      qv::app::read_password_reset_confirm_request(*doc, "/payload");
      qv::app::read_app_order_request(*doc, "/payload");
    }
    if (!doc->has_repeated_keys()) {
      qv::app::account::unwrap_app_config_response(doc->value, binding());
    }
  }
  qv::app::account::parse_persisted_session(text);
  qv::app::parse_client_settings(text);
  qv::app::account::base64_decode_strict(text);
  return 0;
}
