/*
 * Keeps a per-device RSA-3072 key in an app file and uses it to bind configuration requests and
 * open their sealed replies. prepare_app_config_request loads or creates the key under a
 * process-wide mutex, derives a binding (a key id from the SHA-256 of the public key, the public
 * key itself and a fresh 16-byte nonce) and adds it to the request headers. The caller keeps that
 * binding and later hands the reply and the binding to unwrap_app_config_response. That function
 * finds envelopes at the top level, at connection or at app.connection, and opens each with
 * decrypt_connection. decrypt_connection checks identity, nonce, validity period and authenticated
 * data, unwraps an AES key with RSA-OAEP-SHA256 and decrypts with AES-256-GCM.
 */
#include "app/backend/account/config_envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "app/backend/account/base64.h"
#include "app/backend/account/credential_storage.h"
#include "app/backend/account/device_name.h"
#include "app/backend/bridge/strict_json.h"
#include "app/backend/files/client_files.h"

namespace qv::app::account {
namespace {

using json = nlohmann::json;

// Reports the oldest queued error, then empties the queue so later calls do not report stale ones.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Shared ownership with EVP_PKEY_free as the deleter, so the key is freed when the last binding
// holding it goes away.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

std::string sha256(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  // The raw 32-byte digest, not hex; callers base64url-encode it.
  return std::string(reinterpret_cast<char*>(out), len);
}

// A PKCS#8 RSA key, or the parser's error text.
Opened<std::shared_ptr<EVP_PKEY>> parse_pkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return {std::nullopt, openssl_error()};
  // Compared against the full DER length, so a key followed by extra bytes is refused even though
  // it parses.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return {std::nullopt, openssl_error()};
  auto owned = own(key);
  // Refused only after `owned` has taken the key, so the key is still freed.
  if (!whole) return {std::nullopt, "trailing bytes after the key"};
  if (!EVP_PKEY_is_a(key, "RSA")) return {std::nullopt, "not an RSA key"};
  return {owned, {}};
}

Opened<std::string> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {std::nullopt, openssl_error()};
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return {std::nullopt, openssl_error()};
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  // The buffer holds private key bytes, so it is wiped as it is freed.
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return {der, {}};
}

enum class Persisted { saved, already_there, failed };

// Writes the key file: replacing it, or (`only_if_absent`) creating it only
// where none exists yet.
Persisted persist(const ConfigEncryptionBinding& binding, const std::filesystem::path& path, const std::string& source,
                  bool only_if_absent) {
  auto der = pkcs8_of(binding.key.get());
  if (!der.value) {
    append_client_log("device key " + source + " but could not be encoded: " + der.error);
    return Persisted::failed;
  }
  // Only the first 12 characters of the key id ever reach the log.
  const std::string id12 = binding.key_id.substr(0, 12);
  KeyFileCreate written;
  if (only_if_absent) {
    written = create_key_file(path, *der.value);
  } else {
    written.error = save_key_file(path, *der.value);
    // A replacing save counts as created whenever it reports no error.
    written.created = written.error.empty();
  }
  // Wiped on every outcome, before any return.
  OPENSSL_cleanse(der.value->data(), der.value->size());
  if (written.created) {
    append_client_log("device key " + source + ", id " + id12 + " saved to app file");
    return Persisted::saved;
  }
  // No error but not created: create_key_file found a file already in place.
  if (written.error.empty()) return Persisted::already_there;
  append_client_log("device key " + source + ", id " + id12 + " NOT persisted (identity valid for this run only): " +
                    written.error);
  return Persisted::failed;
}

std::optional<uint64_t> system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the epoch gives no time, and decrypt_connection then fails.
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps at the maximum instead of wrapping, so a time near the limit still compares correctly
  // in the skew checks.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

const std::string kDowngrade = "服务端未返回设备绑定加密配置，已拒绝明文降级";

std::string missing(const std::string& name) { return "配置加密信封缺少 " + name; }

// Needs both a mode equal to kEnvelopeMode and an object under encryption; anything else is not
// treated as an envelope.
bool is_envelope(const json& v) {
  if (!v.is_object()) return false;
  auto mode = v.find("mode");
  auto enc = v.find("encryption");
  return mode != v.end() && mode->is_string() && mode->get<std::string>() == kEnvelopeMode && enc != v.end() &&
         enc->is_object();
}

// A member that must be a non-empty string.
std::optional<std::string> text_field(const json& enc, const char* name) {
  auto it = enc.find(name);
  if (it == enc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> number_field(const json& enc, const char* name) {
  auto it = enc.find(name);
  // Only unsigned integers count; a negative or fractional value is treated as missing.
  if (it == enc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// decode_field: a non-empty standard base64 string.
Opened<std::string> decode_field(const json& enc, const char* name) {
  auto text = text_field(enc, name);
  if (!text) return {std::nullopt, missing(name)};
  auto bytes = base64_decode_strict(*text);
  if (!bytes) return {std::nullopt, std::string("配置加密信封 ") + name + " 编码无效"};
  return {std::move(*bytes), {}};
}

}  // namespace

Opened<ConfigEncryptionBinding> binding_from_key(std::shared_ptr<EVP_PKEY> key) {
  unsigned char* buf = nullptr;
  const int len = i2d_PUBKEY(key.get(), &buf);
  if (len <= 0) return {std::nullopt, "导出 macOS 配置加密公钥失败：" + openssl_error()};
  const std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {std::nullopt, "生成配置请求随机数失败：" + openssl_error()};
  ConfigEncryptionBinding b;
  b.key = std::move(key);
  // Base64url of the SHA-256 of the DER public key: 43 characters, the same on every run for a
  // given key.
  b.key_id = base64url_encode_unpadded(sha256(der));
  b.public_key_base64 = base64_encode(der);
  // A new nonce for each binding, so each prepared request gets its own.
  b.request_nonce = base64url_encode_unpadded(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
  return {std::move(b), {}};
}

Opened<ConfigEncryptionBinding> prepare_app_config_request(http::Request& request) {
  // Requests that start together (the first sign-in sends more than one)
  // must agree on one device key: finding or creating it is one step at a
  // time within the process, and the file itself is only ever created where
  // none exists, so another process's key wins over ours.
  static std::mutex device_key_serial;
  std::unique_lock lock(device_key_serial);

  const auto dir = app_support_dir();
  if (!dir.ok()) return {std::nullopt, dir.error};
  const auto path = dir.dir / std::string(kKeyFileName);
  std::optional<ConfigEncryptionBinding> binding;

  // Three outcomes: bytes read, no file (no bytes and an empty error), or a read error.
  const auto file = load_key_file(path);
  if (file.bytes) {
    auto key = parse_pkcs8(*file.bytes);
    if (key.value) {
      auto b = binding_from_key(*key.value);
      if (!b.value) return b;
      binding = std::move(b.value);
    } else {
      // An unparsable file leads to a new key below, which replaces the file.
      append_client_log("device key file is not a valid PKCS#8 key, re-deriving identity: " + key.error);
    }
  } else if (!file.error.empty()) {
    append_client_log("device key file read failed: " + file.error);
  }
  // Earlier key generations (a keychain item, a keychain key) have no Linux
  // predecessor: both lookups answer absent here.

  if (!binding) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072));
    if (!raw) return {std::nullopt, "创建 macOS 配置密钥失败：" + openssl_error()};
    auto b = binding_from_key(own(raw));
    if (!b.value) return b;
    // A damaged or unreadable file is replaced; a missing one is created.
    const bool absent = !file.bytes && file.error.empty();
    // Only already_there triggers a reload; saved and failed both keep the new key for this run.
    if (persist(*b.value, path, "created", absent) == Persisted::already_there) {
      // Another process created the key first: its key is the device's.
      const auto theirs = load_key_file(path);
      // If their file cannot be read or parsed, our own key is kept for this run.
      auto key = theirs.bytes ? parse_pkcs8(*theirs.bytes) : Opened<std::shared_ptr<EVP_PKEY>>{};
      if (key.value) {
        auto winner = binding_from_key(*key.value);
        if (!winner.value) return winner;
        b = std::move(winner);
      }
    }
    binding = std::move(b.value);
  }
  // Released before the headers are added; only finding or creating the key needs serialising.
  lock.unlock();

  request.headers.push_back({"x-quorvelin-device-id", binding->key_id});
  request.headers.push_back({"x-quorvelin-config-crypto", std::string(kEnvelopeAlgorithm)});
  request.headers.push_back({"x-quorvelin-config-public-key", binding->public_key_base64});
  request.headers.push_back({"x-quorvelin-config-nonce", binding->request_nonce});
  // The device name is added only when one is cached.
  if (const auto& name = cached_device_name_header(); !name.empty()) {
    request.headers.push_back({"x-quorvelin-device-name", name});
  }
  // The nonce is good for one request: the library must never send it twice.
  request.send_once = true;
  return {std::move(binding), {}};
}

Opened<json> decrypt_connection(const ConfigEncryptionBinding& binding, const json& envelope,
                                const std::function<std::optional<uint64_t>()>& now_ms) {
  // 1. The envelope itself.
  if (!is_envelope(envelope)) return {std::nullopt, kDowngrade};
  const json& enc = envelope.at("encryption");
  // 2. Identity members.
  std::string fields[4];
  // fields holds algorithm, keyId, requestNonce and platform, in that order, for the checks below.
  const char* names[4] = {"algorithm", "keyId", "requestNonce", "platform"};
  for (int i = 0; i < 4; ++i) {
    auto v = text_field(enc, names[i]);
    if (!v) return {std::nullopt, missing(names[i])};
    fields[i] = *v;
  }
  // 3. Bound to this request.
  if (fields[0] != kEnvelopeAlgorithm || fields[1] != binding.key_id || fields[2] != binding.request_nonce ||
      fields[3] != "macos") {
    return {std::nullopt, "配置加密信封与当前设备请求不匹配"};
  }
  // 4. Validity period.
  const auto issued = number_field(enc, "issuedAt");
  if (!issued) return {std::nullopt, missing("issuedAt")};
  const auto expires = number_field(enc, "expiresAt");
  if (!expires) return {std::nullopt, missing("expiresAt")};
  // 5. The clock.
  const auto now = now_ms ? now_ms() : system_now_ms();
  if (!now) return {std::nullopt, "系统时间无效"};
  // 6. Within the period, 30 s of skew allowed either way.
  if (!(*issued < *expires) || *issued > saturating_add(*now, 30000) || *now > saturating_add(*expires, 30000)) {
    return {std::nullopt, "配置加密信封已过期或时间无效"};
  }
  // 7-9. Authenticated data, bound member by member.
  auto aad = decode_field(enc, "aad");
  if (!aad.value) return {std::nullopt, aad.error};
  // The AAD must itself be strict JSON whose members repeat the envelope's values; a mismatch in
  // any one fails.
  const auto aad_doc = parse_strict_json(*aad.value);
  if (!aad_doc) return {std::nullopt, "配置加密信封 AAD 无效"};
  const auto text_eq = [&](const char* key, const std::string& want) {
    auto it = aad_doc->find(key);
    return it != aad_doc->end() && it->is_string() && it->get<std::string>() == want;
  };
  const auto num_eq = [&](const char* key, uint64_t want) {
    auto it = aad_doc->find(key);
    return it != aad_doc->end() && it->is_number_unsigned() && it->get<uint64_t>() == want;
  };
  // version must be the unsigned number 1.
  if (!aad_doc->is_object() || !num_eq("version", 1) || !text_eq("algorithm", fields[0]) ||
      !text_eq("keyId", fields[1]) || !text_eq("requestNonce", fields[2]) || !text_eq("platform", fields[3]) ||
      !num_eq("issuedAt", *issued) || !num_eq("expiresAt", *expires)) {
    return {std::nullopt, "配置加密信封 AAD 绑定不匹配"};
  }
  // 10-12. The content key.
  auto wrapped = decode_field(enc, "wrappedKey");
  if (!wrapped.value) return {std::nullopt, wrapped.error};
  std::string content_key;
  {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(binding.key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    size_t out_len = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1;
    const auto* in = reinterpret_cast<const unsigned char*>(wrapped.value->data());
    // The first call only sizes the output; the second call decrypts into it.
    ok = ok && EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, wrapped.value->size()) == 1;
    if (ok) {
      content_key.resize(out_len);
      ok = EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(content_key.data()), &out_len, in,
                            wrapped.value->size()) == 1;
      content_key.resize(ok ? out_len : 0);
    }
    // The error queue is cleared on both paths, and every unwrap failure gives the same message.
    ERR_clear_error();
    if (!ok) return {std::nullopt, "当前 Mac 无法解封配置内容密钥"};
  }
  // Wipe's destructor runs on every return after this point, clearing the content key.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{content_key};
  // 32 bytes is the AES-256 key length.
  if (content_key.size() != 32) return {std::nullopt, "配置内容密钥长度无效"};
  // 13-15. Nonce, tag, ciphertext.
  auto iv = decode_field(enc, "iv");
  if (!iv.value) return {std::nullopt, iv.error};
  auto tag = decode_field(enc, "tag");
  if (!tag.value) return {std::nullopt, tag.error};
  // GCM here requires a 12-byte nonce and a 16-byte tag.
  if (iv.value->size() != 12 || tag.value->size() != 16) return {std::nullopt, "配置加密信封 IV 或认证标签无效"};
  auto ciphertext = decode_field(enc, "ciphertext");
  if (!ciphertext.value) return {std::nullopt, ciphertext.error};
  // 16-17. AES-256-GCM over the aad bytes exactly as received.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* key = reinterpret_cast<const unsigned char*>(content_key.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key,
                                 reinterpret_cast<const unsigned char*>(iv.value->data())) != 1) {
    ERR_clear_error();
    return {std::nullopt, "无法初始化配置解密器"};
  }
  // 16 spare bytes beyond the ciphertext length; the final resize trims the string to what was
  // written.
  std::string plaintext(ciphertext.value->size() + 16, '\0');
  int len = 0, total = 0;
  // The first update, with no output buffer, authenticates the AAD bytes exactly as decoded, not
  // the re-serialised document.
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.value->data()),
                              static_cast<int>(aad.value->size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &len,
                              reinterpret_cast<const unsigned char*>(ciphertext.value->data()),
                              static_cast<int>(ciphertext.value->size())) == 1;
  total = len;
  // The tag is set before the final call; a tag mismatch makes the final call fail, and no
  // plaintext is returned.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.value->data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + total, &len) == 1;
  ERR_clear_error();
  if (!ok) return {std::nullopt, "配置加密信封认证失败"};
  plaintext.resize(static_cast<size_t>(total + len));
  // 18. The plaintext is JSON.
  auto parsed = parse_strict_json(plaintext);
  // The decrypted bytes are wiped once parsed, whether or not parsing succeeded.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!parsed) return {std::nullopt, "解密后的节点配置不是有效 JSON"};
  return {std::move(*parsed), {}};
}

Opened<json> unwrap_app_config_response(const json& reply, const ConfigEncryptionBinding& binding) {
  json result;
  if (is_envelope(reply)) {
    auto opened = decrypt_connection(binding, reply);
    if (!opened.value) return opened;
    result = std::move(*opened.value);
  } else {
    result = reply;
    // A connection that is present but not an envelope fails with kDowngrade, so a plaintext
    // connection makes the whole reply fail.
    if (result.is_object() && result.contains("connection")) {
      auto opened = decrypt_connection(binding, result["connection"]);
      if (!opened.value) return opened;
      result["connection"] = std::move(*opened.value);
    }
    if (result.is_object() && result.contains("app") && result["app"].is_object() &&
        result["app"].contains("connection")) {
      auto opened = decrypt_connection(binding, result["app"]["connection"]);
      if (!opened.value) return opened;
      result["app"]["connection"] = std::move(*opened.value);
    }
  }
  // Only logs; a reply with no connection at all still succeeds, without a log line.
  const bool has_connection = result.is_object() && (result.contains("connection") ||
                                                     (result.contains("app") && result["app"].is_object() &&
                                                      result["app"].contains("connection")));
  if (has_connection) append_client_log("device-bound encrypted app config accepted");
  return {std::move(result), {}};
}

}  // namespace qv::app::account
