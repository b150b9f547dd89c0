// The account commands against the Python test service over HTTPS. The
// service seals its envelopes with Python's cryptography library, apart from
// the code under test, and has a switch for every defect the client refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>


#include "app/backend/account/account_commands.h"
#include "app/backend/account/app_payload.h"
#include "app/backend/account/config_envelope.h"
#include "app/backend/account/session_file.h"
#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/tasks/awaiting.h"
#include "netns/netns.h"

namespace qv::app::account {
namespace {

using namespace testing;
using json = nlohmann::json;
using qv::testing::RecordedRequest;
using qv::testing::TestService;
using Headers = std::vector<std::string>;

// True when `s` has `size` characters (any size when 0), each of `allowed`.
bool made_of(const std::string& s, std::string_view allowed, size_t size = 0) {
  // An empty string is always refused. With size 0 only the characters are checked, so
  // made_of("a-b", kUrlSafe) is true and made_of("a-b", kUrlSafe, 4) is false.
  if (s.empty() || (size && s.size() != size)) return false;
  return s.find_first_not_of(allowed) == std::string::npos;
}
// The base64url alphabet, with no padding character.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Letters, digits and '%', but not '-' or '_'. The device-name check therefore accepts only those
// characters.
constexpr std::string_view kHeaderName = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%";

BridgeResponse response_of(const CommandResult& r) {
  // A helper that returns a value cannot use ASSERT. When the result is a CommandError, this check
  // fails and std::get then throws std::bad_variant_access, which gtest reports as a failure of
  // the test.
  EXPECT_TRUE(std::holds_alternative<BridgeResponse>(r));
  return std::get<BridgeResponse>(r);
}

// The request's own headers (what the client adds is not asserted here).
Headers header_names(const RecordedRequest& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    // Drops the transport's own headers, so each test compares only the headers the command chose.
    // They stay in recorded order, and Headers compare as ordered vectors.
    if (name == "Host" || name == "User-Agent" || name == "Accept" || name == "Content-Length") continue;
    out.push_back(name);
  }
  return out;
}

// The device-binding headers, in the order the tests expect them after the platform and token
// headers.
const Headers kDevice = {"x-quorvelin-device-id", "x-quorvelin-config-crypto", "x-quorvelin-config-public-key",
                         "x-quorvelin-config-nonce", "x-quorvelin-device-name"};

Headers join(Headers a, const Headers& b) {
  // a is a copy, so join({"x"}, {"y"}) yields {"x", "y"} and leaves both arguments untouched.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AccountRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores go in before any command runs, so a token written by login lands in
    // protected_store. The stopper is shared so a test can read its call count.
    set_token_stores_for_tests(TokenStores{&protected_store, &legacy_store});
    state.tunnel_stopper = stopper;
  }
  // The stores are fixture members destroyed after TearDown, so the override must be cleared here
  // or a later test would reach freed stores.
  void TearDown() override { set_token_stores_for_tests(std::nullopt); }

  CommandResult sign_in(const std::string& code = "123456") {
    LoginRequest r;
    // Padded on purpose: the request body and the session are expected to carry the trimmed
    // address.
    r.email = "  user@example.com ";
    r.code = code;
    return login(state, r);
  }
  void signed_in() {
    ASSERT_TRUE(response_of(sign_in()).ok);
    // Clears the service's record, so counts asserted after signed_in() cover only the calls the
    // test makes next.
    service.reset();
  }
  ClientSession session() {
    // A copy taken under the session mutex, so each check sees one consistent snapshot.
    std::lock_guard lock(state.session_mutex);
    return state.session;
  }

  // home is declared first, so its directory exists before the service and state are built and is
  // removed only after they are destroyed.
  TempHome home;
  TestService service;
  MemoryStore protected_store;
  MemoryStore legacy_store;
  std::shared_ptr<RecordedStopper> stopper = std::make_shared<RecordedStopper>();
  // Declared after service because the client's settings read the service's origin and CA when it
  // is constructed.
  AppState state{http::ServiceClient(settings_for(service))};
};

TEST_F(AccountRoad, SignInOpensTheEnvelopeAndKeepsTheSession) {
  const auto r = response_of(sign_in());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "登录成功");
  ASSERT_TRUE(r.app);
  EXPECT_FALSE(r.app->contains("connection")) << "no display preparation installed: the connection is withheld";
  EXPECT_EQ((*r.app)["user"]["email"], "user@example.com");

  const auto s = session();
  EXPECT_EQ(s.session_token, "token-0001");
  EXPECT_EQ(s.email, "user@example.com");
  ASSERT_TRUE(s.app);
  // The session keeps the whole decrypted payload, connection lines included, while the copy
  // handed back in r.app lacks the connection.
  EXPECT_EQ((*s.app)["connection"]["lines"][0]["connectUri"], "vless://secret@hk.example:443?security=reality");
  EXPECT_EQ(protected_store.token(), "token-0001");
  // The session file holds only the e-mail and the default preferences of a fresh sign-in. The
  // token is kept in protected_store instead.
  EXPECT_EQ(read_file(home.support() / "session.json"),
            "{\n  \"email\": \"user@example.com\",\n  \"selected_line_id\": null,\n  \"country_preference\": \"\",\n"
            "  \"route_mode\": \"rule\",\n  \"strategy_mode\": \"selected\"\n}");
  const std::string log = home.log();
  for (auto line : {"login request started", "login response status=200\n", "device-bound encrypted app config accepted",
                    "login request completed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("status=200 OK"), std::string::npos) << "the service's reason phrase stays out of the log";
  EXPECT_EQ(log.find("token-0001"), std::string::npos) << "the token never reaches the log";

  const auto requests = service.requests_to("/api/app/login-or-register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The comparison is ordered: platform and app token first, then the device headers, then
  // content-type.
  EXPECT_EQ(header_names(requests[0]),
            join({"x-pqs05-platform", "x-pqs05-app-token"}, join(kDevice, {"content-type"})));
  // Keys come out in alphabetical order, and the e-mail is trimmed.
  EXPECT_EQ(requests[0].body, R"({"code":"123456","email":"user@example.com"})");
  EXPECT_EQ(requests[0].header("x-quorvelin-config-crypto"), "rsa-oaep-256+a256gcm/v1");
  // The nonce and device id are generated values, so only their alphabet and length (22 and 43
  // characters) are checked.
  EXPECT_TRUE(made_of(requests[0].header("x-quorvelin-config-nonce"), kUrlSafe, 22));
  EXPECT_TRUE(made_of(requests[0].header("x-quorvelin-device-id"), kUrlSafe, 43));
  EXPECT_TRUE(made_of(requests[0].header("x-quorvelin-device-name"), kHeaderName));
}

TEST_F(AccountRoad, SignInBodies) {
  struct Case {
    std::string email, password, code, trial;
    std::string body;
    std::string retry = "";
  };
  // Traced through the cases: a code wins over a password and trims to "111". The trial token is
  // sent only beside a code. A whitespace-only password still counts and is sent as is. The retry
  // token is trimmed (" tok " becomes "tok") and either stands in for a code or travels beside
  // one.
  const Case cases[] = {
      {"a@b.c", "pw", " 111 ", " trial ", R"({"code":"111","email":"a@b.c","trialOfferToken":"trial"})"},
      {"a@b.c", "   ", "", "trial", R"({"email":"a@b.c","password":"   "})"},
      {"a@b.c", "pw", "", "", R"({"email":"a@b.c","password":"pw"})"},
      {"a@b.c", "", "", "", R"({"deviceLimitRetryToken":"tok","email":"a@b.c"})", " tok "},
      {"a@b.c", "", "111", "", R"({"code":"111","deviceLimitRetryToken":"tok","email":"a@b.c"})", "tok"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so requests_to sees only this case's request.
    service.reset();
    // Aggregate order: e-mail, password, code, trial token, retry token.
    LoginRequest r{c.email, c.password, c.code, c.trial, c.retry};
    EXPECT_TRUE(response_of(login(state, r)).ok);
    const auto requests = service.requests_to("/api/app/login-or-register");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
  }
  // Refused before any request: blank e-mail, or neither password nor code.
  service.reset();
  // A blank retry token does not count as a credential, and a retry token does not rescue a blank
  // e-mail.
  for (auto r : {LoginRequest{"   ", "pw", "1", "", ""}, LoginRequest{"a@b.c", "", "  ", "", ""},
                 LoginRequest{"   ", "", "", "", "tok"}, LoginRequest{"a@b.c", "", "", "", "  "}}) {
    EXPECT_EQ(response_of(login(state, r)).to_json(), BridgeResponse::fail("请输入邮箱和验证码").to_json());
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountRoad, EnvelopeRefusalsLeaveTheSessionAlone) {
  struct Case {
    const char* fault;
    const char* message;  // empty: accepted
  };
  // The 20-second faults pass while the 40-second ones fail, so the tolerated clock skew lies
  // between 20 and 40 seconds. An issue time equal to the expiry is refused outright. The three
  // faults that drop or alter the encrypted connection share one message.
  const Case cases[] = {
      {"wrong_key_id", "配置加密信封与当前设备请求不匹配"},
      {"wrong_platform", "配置加密信封与当前设备请求不匹配"},
      {"wrong_algorithm", "配置加密信封与当前设备请求不匹配"},
      {"issued_future_40s", "配置加密信封已过期或时间无效"},
      {"expired_40s", "配置加密信封已过期或时间无效"},
      {"issued_equals_expires", "配置加密信封已过期或时间无效"},
      {"issued_future_20s", ""},
      {"expired_20s", ""},
      {"missing_issued_at", "配置加密信封缺少 issuedAt"},
      {"aad_edited", "配置加密信封认证失败"},
      {"aad_version_string", "配置加密信封 AAD 绑定不匹配"},
      {"aad_version_2", "配置加密信封 AAD 绑定不匹配"},
      {"aad_not_json", "配置加密信封 AAD 无效"},
      {"missing_iv", "配置加密信封缺少 iv"},
      {"iv_16", "配置加密信封 IV 或认证标签无效"},
      {"noncanonical_base64", "配置加密信封 iv 编码无效"},
      {"tag_flipped", "配置加密信封认证失败"},
      {"short_content_key", "配置内容密钥长度无效"},
      {"plaintext_not_json", "解密后的节点配置不是有效 JSON"},
      {"connection_null", "服务端未返回设备绑定加密配置，已拒绝明文降级"},
      {"plain_connection", "服务端未返回设备绑定加密配置，已拒绝明文降级"},
      {"bad_mode", "服务端未返回设备绑定加密配置，已拒绝明文降级"},
      {"whole_reply", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    {
      std::lock_guard lock(state.session_mutex);
      // Cleared for each case, so a refusal is judged on leaving an empty session empty, not on an
      // earlier success.
      state.session = ClientSession{};
    }
    service.set_state({{"envelope_fault", c.fault}});
    const auto r = response_of(sign_in());
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok) << r.message;
      EXPECT_EQ(session().session_token, "token-0001");
    } else {
      // The whole JSON is compared, so a refusal carries no app or data besides its message.
      EXPECT_EQ(r.to_json(), BridgeResponse::fail(c.message).to_json());
      EXPECT_FALSE(session().session_token);
      EXPECT_FALSE(session().email);
    }
  }
}

TEST_F(AccountRoad, ReplayedNonceIsRefused) {
  ASSERT_TRUE(response_of(sign_in()).ok);
  // The next envelope repeats a nonce the client already used, and the client refuses it with the
  // mismatch message.
  service.set_state({{"envelope_fault", "replayed_nonce"}});
  EXPECT_EQ(response_of(sign_in()).message, "配置加密信封与当前设备请求不匹配");
  const auto requests = service.requests_to("/api/app/login-or-register");
  ASSERT_EQ(requests.size(), 2u);
  // The client drew a fresh nonce for the second request, so the repeated nonce can only come from
  // the service.
  EXPECT_NE(requests[0].header("x-quorvelin-config-nonce"), requests[1].header("x-quorvelin-config-nonce"));
}

// The service reads a device-bound GET and closes the connection the client
// reused, before any answer byte. The request carried a one-time nonce, so it
// must not go out again on a new connection (a service that enforces fresh
// nonces refuses the copy): the call fails as a transport failure, and the
// service saw it once.
TEST_F(AccountRoad, DeviceBoundGetsGoOutOnceWhenTheConnectionDrops) {
  signed_in();
  const std::string token = *session().session_token;
  struct Case {
    const char* path;
    std::function<std::string()> call;  // the message the user sees
    const char* prefix;
  };
  const Case cases[] = {
      {"/api/app/me",
       [&] {
         auto fetched = fetch_app_payload(state.http, token);
         return fetched.ok() ? std::string("fetched") : fetched.message();
       },
       "连接 PQS05 服务失败："},
      {"/api/app/devices", [&] { return response_of(app_devices(state)).message; }, "读取设备列表失败："},
      {"/api/app/catalog", [&] { return response_of(catalog(state)).message; }, "读取节点列表失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service.reset();
    // With this switch the service refuses any nonce it has already seen. A resend on a new
    // connection would then show up as a refusal rather than a transport failure.
    service.set_state({{"refuse_repeated_nonce", true}});
    // A first call leaves its connection in the client's pool.
    const std::string first = c.call();
    // The first call must not fail at transport; its only job is to leave a connection in the
    // pool.
    ASSERT_EQ(first.find(c.prefix), std::string::npos) << first;
    // A one-shot script: the next GET to this path is read, then the connection is closed without
    // an answer.
    service.script({{"method", "GET"}, {"path", c.path}, {"close", true}});
    const std::string message = c.call();
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    const auto requests = service.requests_to(c.path);
    // One request for each call. A third would mean the dropped request had been sent again.
    ASSERT_EQ(requests.size(), 2u) << "the dropped request went out again";
    EXPECT_NE(requests[0].header("x-quorvelin-config-nonce"), requests[1].header("x-quorvelin-config-nonce"));
  }
}

// Sends every new connection to the service's port into a rejecting route,
// inside `ns`: the kernel refuses a connect at once, while whatever is sent
// on a connection made before is dropped without a word. (The loopback's
// own rule moves behind ours, which only this namespace sees.)
void reject_route_to(const qc::testing::NetNamespace& ns, int port) {
  // The local table is added at 10 before rule 0 is deleted, so loopback lookups are never left
  // without a rule. The && chain stops at the first failing step, and the assertion wants exit
  // status 0.
  ASSERT_EQ(ns.run("ip rule add pref 10 lookup local && ip rule del pref 0 && ip rule add pref 5 to 127.0.0.1 "
                   "ipproto tcp dport " + std::to_string(port) + " unreachable"),
            0);
}

// The service behind a rejecting route while the client still holds a
// connection from a moment ago: the account payload goes out on a connection
// of its own, so the refusal shows at once instead of the time-outs meant for
// a service that stays silent.
TEST(AccountBehindARejectingRoute, PayloadFetchFailsAtOnce) {
  // Skips rather than fails where network namespaces cannot be created.
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  qc::testing::NetNamespace ns;
  // Everything runs inside the namespace, so the service's socket and the route change stay in it.
  ns.enter_and_call([&] {
    TempHome home;
    MemoryStore protected_store, legacy_store;
    set_token_stores_for_tests(TokenStores{&protected_store, &legacy_store});
    // Clears the store override on every exit from the lambda, including an ASSERT's early return.
    // Because it is declared after the stores, this happens before they are destroyed.
    struct Restore {
      ~Restore() { set_token_stores_for_tests(std::nullopt); }
    } restore;
    TestService service;
    AppState state{http::ServiceClient(settings_for(service))};
    LoginRequest sign_in;
    sign_in.email = "user@example.com";
    sign_in.code = "123456";
    ASSERT_TRUE(response_of(login(state, sign_in)).ok);
    // A fetch that worked leaves its connection in the client's pool.
    ASSERT_TRUE(fetch_app_payload(state.http, "token-0001").ok());

    // From here on, new connects are refused at once, and bytes sent on the pooled connection are
    // dropped.
    reject_route_to(ns, service.port());
    const auto started = std::chrono::steady_clock::now();
    const auto fetched = fetch_app_payload(state.http, "token-0001");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.message().rfind("连接 PQS05 服务失败：", 0), 0u) << fetched.message();
    EXPECT_EQ(fetched.message().find("timed out"), std::string::npos) << fetched.message();
    // Fifteen seconds is the bound that separates an immediate refusal from waiting out time-outs.
    EXPECT_LT(took, std::chrono::seconds(15)) << "waited for a silent service: " << fetched.message();
  });
}

TEST_F(AccountRoad, DeviceKeyIsCreatedOnceAndKeptAcrossRestarts) {
  ASSERT_TRUE(response_of(sign_in()).ok);
  const fs::path key_file = home.support() / "config-envelope-rsa-v3.pkcs8";
  ASSERT_TRUE(fs::exists(key_file));
  // Once the other bits are masked off, only owner read and write remain, that is, mode 0600.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string key_bytes = read_file(key_file);
  {
    // A restarted application: a new state and client, the same home.
    AppState again{http::ServiceClient(settings_for(service))};
    // Empty password, a code, and no trial or retry token.
    LoginRequest r{"user@example.com", "", "123456", "", ""};
    ASSERT_TRUE(response_of(login(again, r)).ok);
  }
  EXPECT_EQ(read_file(key_file), key_bytes);
  const auto requests = service.requests_to("/api/app/login-or-register");
  ASSERT_EQ(requests.size(), 2u);
  // The same device id and public key after the restart show that the key was loaded from the
  // file, not made again.
  EXPECT_EQ(requests[0].header("x-quorvelin-device-id"), requests[1].header("x-quorvelin-device-id"));
  EXPECT_EQ(requests[0].header("x-quorvelin-config-public-key"), requests[1].header("x-quorvelin-config-public-key"));
  const std::string log = home.log();
  EXPECT_NE(log.find("device key created, id "), std::string::npos);
  // Searching again from just past the first hit finds no second creation line, so the key was
  // created exactly once.
  EXPECT_EQ(log.find("device key created", log.find("device key created") + 1), std::string::npos);

  // A damaged key file is replaced by a new key.
  std::ofstream(key_file, std::ios::binary) << "garbage";
  // Signs in with the original state. The log check below shows that the damaged file was read and
  // a new key was made.
  ASSERT_TRUE(response_of(sign_in()).ok);
  EXPECT_NE(read_file(key_file), "garbage");
  EXPECT_NE(home.log().find("device key file is not a valid PKCS#8 key, re-deriving identity: "), std::string::npos);
}

TEST_F(AccountRoad, SignInTakesOnlyTheMailedCode) {
  // With check_codes, the service accepts only a code it has mailed to that address.
  service.set_state({{"check_codes", true}});
  // No code mailed yet: nothing passes.
  EXPECT_EQ(response_of(sign_in("123456")).to_json(), BridgeResponse::fail("验证码错误").to_json());
  ASSERT_TRUE(response_of(request_register_code(state, PasswordResetRequest{"user@example.com"})).ok);
  const std::string mailed = service.mailed_code("user@example.com");
  ASSERT_EQ(mailed.size(), 6u);
  EXPECT_EQ(mailed.find_first_not_of("0123456789"), std::string::npos) << mailed;
  // Picks a six-digit code that surely differs from the mailed one.
  const std::string wrong = mailed == "000000" ? "000001" : "000000";
  EXPECT_EQ(response_of(sign_in(wrong)).to_json(), BridgeResponse::fail("验证码错误").to_json());
  EXPECT_FALSE(session().session_token);
  // A new request mails a new code to that address only; the mailed one signs in.
  ASSERT_TRUE(response_of(request_register_code(state, PasswordResetRequest{"other@example.com"})).ok);
  // Requesting a code for another address leaves this address's code unchanged.
  EXPECT_EQ(service.mailed_code("user@example.com"), mailed);
  const auto ok = response_of(sign_in(mailed));
  EXPECT_TRUE(ok.ok) << ok.to_json();
  EXPECT_EQ(session().session_token, "token-0001");
}

TEST_F(AccountRoad, SignInRefusals) {
  struct Case {
    int status;
    json body;
    std::string expected;
  };
  // Traced through the cases: for 400 the error member wins over message. The 403 case and the 404
  // registration case pass the service's members through in data. needsRegistration counts only as
  // a boolean, so the string "true" falls to the generic failure, as does a 500 with an empty
  // body.
  const Case cases[] = {
      {400, {{"error", "验证码错误"}, {"message", "m"}}, BridgeResponse::fail("验证码错误").to_json()},
      {403, {{"message", "设备数量已达上限"}, {"deviceLimitExceeded", true}, {"limit", 3}, {"used", 3}},
       R"({"ok":false,"message":"设备数量已达上限","app":null,"data":{"deviceLimitExceeded":true,"limit":3,"used":3}})"},
      {404, {{"needsRegistration", true}},
       R"({"ok":false,"message":"该账号尚未注册","app":null,"data":{"needsRegistration":true}})"},
      {404, {{"needsRegistration", "true"}}, BridgeResponse::fail("登录失败").to_json()},
      {500, json::object(), BridgeResponse::fail("登录失败").to_json()},
  };
  for (const auto& c : cases) {
    service.set_state({{"login_status", c.status}, {"login_body", c.body}});
    EXPECT_EQ(response_of(sign_in()).to_json(), c.expected);
    EXPECT_FALSE(session().session_token);
  }
  // A one-shot answer for the next sign-in: status 200 with a body that is not JSON.
  service.script({{"path", "/api/app/login-or-register"}, {"status", 200}, {"body", "<html>"}});
  const auto r = response_of(sign_in());
  EXPECT_TRUE(r.ok) << "a successful status whose body is not JSON opens as an empty object";
  // The empty object holds no token, so nothing is kept even though the command reports ok.
  EXPECT_FALSE(session().session_token);
  EXPECT_FALSE(protected_store.token());
}

// The device-limit panel's "removed one, sign in again": the retry carries
// the service's token instead of a code and reaches the service, which lets
// it in once a device is gone.
TEST_F(AccountRoad, DeviceLimitRetryCarriesTheTokenToTheService) {
  // The service demands a retry token while the limit is full. removed says whether a device has
  // since been taken off.
  service.set_state({{"device_limit", {{"limit", 3}, {"used", 3}, {"token", "retry-7"}, {"removed", false}}}});
  auto first = response_of(sign_in());
  EXPECT_EQ(first.to_json(), R"({"ok":false,"message":"登录设备已达上限","app":null,"data":)"
                             R"({"deviceLimitExceeded":true,"deviceLimitRetryToken":"retry-7","limit":3,"used":3}})");
  LoginRequest retry{"user@example.com", "", "", "", "retry-7"};
  // The retry goes out even while the limit is still full, and the refusal comes back from the
  // service.
  auto still = response_of(login(state, retry));
  EXPECT_FALSE(still.ok);
  EXPECT_EQ(still.message, "登录设备已达上限") << "the service itself answered, not a local refusal";

  service.set_state({{"device_limit", {{"limit", 3}, {"used", 2}, {"token", "retry-7"}, {"removed", true}}}});
  auto in = response_of(login(state, retry));
  EXPECT_TRUE(in.ok) << in.message;
  EXPECT_EQ(session().session_token, "token-0001");
  const auto requests = service.requests_to("/api/app/login-or-register");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, R"({"deviceLimitRetryToken":"retry-7","email":"user@example.com"})");
  // Both retries send the same token with no code.
  EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST_F(AccountRoad, SignInTransportFailure) {
  // An origin on loopback port 9, where the test expects the connection to fail.
  AppState nowhere{http::ServiceClient([] {
    auto s = http::default_client_settings();
    s.origin = "https://127.0.0.1:9";
    return s;
  }())};
  LoginRequest r{"a@b.c", "", "1", "", ""};
  const auto answer = response_of(login(nowhere, r));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message.rfind("连接 PQS05 服务失败：", 0), 0u) << answer.message;
  // The transport's own reason follows the prefix, so the message is longer than the prefix alone.
  EXPECT_GT(answer.message.size(), std::string("连接 PQS05 服务失败：").size());
}

// A signed-in user whose next sign-in answer cannot be read whole, names a
// member twice or carries a token that is no text keeps the account they had.
TEST_F(AccountRoad, UnreadableSignInAnswersKeepTheStoredSession) {
  struct Case {
    const char* name;
    json fault;  // service switches
  };
  const Case cases[] = {
      {"an answer over 8 MiB", {{"pad_answers_to", (8u << 20) + 1}}},
      {"a token named twice", {{"repeat_member", "sessionToken"}}},
      {"the account named twice", {{"repeat_member", "app"}}},
      {"a token that is a number", {{"session_token", 5}}},
      {"a token that is an object", {{"session_token", {{"value", "token-0002"}}}}},
  };
  signed_in();
  const ClientSession before = session();
  ASSERT_EQ(before.session_token, "token-0001");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    // The switches apply to the next sign-in answer, which arrives while the session from
    // signed_in() is stored.
    service.set_state(c.fault);
    const auto r = response_of(sign_in());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("连接 PQS05 服务失败：", 0), 0u) << r.message;
    // Exactly one request: an unreadable answer is not retried.
    EXPECT_EQ(service.requests_to("/api/app/login-or-register").size(), 1u);
    const ClientSession after = session();
    EXPECT_EQ(after.session_token, "token-0001");
    // The payload, the session token and the stored token all stay as they were before the failed
    // sign-in.
    EXPECT_EQ(after.app, before.app);
    EXPECT_EQ(protected_store.token(), "token-0001");
  }
  // The log names what failed, never a name or byte of the answer.
  const std::string log = home.log();
  EXPECT_NE(log.find("login transport failed: the answer repeats a member\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"sessionToken\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"app\""), std::string::npos) << log;
}

TEST_F(AccountRoad, SignOutStopsTheTunnelThenForgetsEverything) {
  signed_in();
  const auto r = response_of(block_on(logout(state)));
  EXPECT_EQ(r.to_json(), R"({"ok":true,"message":"已退出登录","app":null,"data":null})");
  // The tunnel is stopped exactly once; the next test shows this comes before any request.
  EXPECT_EQ(stopper->calls, 1);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/app/logout");
  // Sent with the stored token as a bearer credential and an empty JSON object as body.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-0001");
  EXPECT_EQ(header_names(requests[0]),
            join({"authorization", "x-pqs05-platform", "x-pqs05-app-token", "x-pqs05-app-version"},
                 join(kDevice, {"content-type"})));
  EXPECT_EQ(requests[0].body, "{}");
  const auto s = session();
  EXPECT_FALSE(s.session_token);
  EXPECT_FALSE(s.email);
  // The stored route mode is reset too, not only the token and e-mail.
  EXPECT_EQ(s.route_mode.stored, "");
  EXPECT_FALSE(protected_store.token());
  // The session file is deleted, not emptied.
  EXPECT_FALSE(fs::exists(home.support() / "session.json"));

  // Signed out already: nothing is sent, still success; the service's failure is ignored.
  service.reset();
  // With no session nothing is sent, yet sign-out still reports success.
  EXPECT_TRUE(response_of(block_on(logout(state))).ok);
  EXPECT_TRUE(service.requests().empty());
  signed_in();
  service.script({{"path", "/api/app/logout"}, {"status", 500}, {"json", {{"error", "x"}}}});
  // A 500 from the service does not undo the local sign-out.
  EXPECT_TRUE(response_of(block_on(logout(state))).ok);
}

TEST_F(AccountRoad, SignOutKeepsEverythingWhenTheTunnelCannotStop) {
  signed_in();
  stopper->failure = "VPN 停止失败";
  const auto r = block_on(logout(state));
  // The stopper's failure surfaces as a CommandError carrying its text, not as a failed
  // BridgeResponse.
  ASSERT_TRUE(std::holds_alternative<CommandError>(r));
  EXPECT_EQ(std::get<CommandError>(r).text, "VPN 停止失败");
  // No request went out, and the token, store and file remain. The tunnel stop therefore comes
  // before every other step of sign-out.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(session().session_token, "token-0001");
  EXPECT_EQ(protected_store.token(), "token-0001");
  EXPECT_TRUE(fs::exists(home.support() / "session.json"));
}

TEST_F(AccountRoad, SignUpAndPasswordReset) {
  {
    std::lock_guard lock(state.session_mutex);
    // Set before registering, to show that registration keeps the chosen route mode.
    state.session.route_mode.stored = "global";
  }
  const auto reg = response_of(register_account(state, RegisterRequest{" new@example.com ", "  ", " 42 ", ""}));
  EXPECT_EQ(reg.message, "注册成功");
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(session().route_mode.stored, "global");
  EXPECT_EQ(session().email, "new@example.com");
  auto requests = service.requests_to("/api/app/register");
  ASSERT_EQ(requests.size(), 1u);
  // E-mail and code are trimmed, the whitespace-only password is sent untouched, and an empty
  // trial token is still sent.
  EXPECT_EQ(requests[0].body, R"({"code":"42","email":"new@example.com","password":"  ","trialOfferToken":""})");
  EXPECT_EQ(header_names(requests[0]), join({"x-pqs05-platform", "x-pqs05-app-token"}, join(kDevice, {"content-type"})));

  const auto reset = response_of(
      confirm_password_reset(state, PasswordResetConfirmRequest{"new@example.com", "77", " new pass "}));
  EXPECT_EQ(reset.message, "密码已重置");
  requests = service.requests_to("/api/app/password-reset/confirm");
  ASSERT_EQ(requests.size(), 1u);
  // The new password keeps its surrounding spaces.
  EXPECT_EQ(requests[0].body, R"({"code":"77","email":"new@example.com","newPassword":" new pass "})");

  service.script({{"path", "/api/app/register-code/request"}, {"json", {{"sent", true}, {"debugCode", "123456"}}}});
  const auto code = response_of(request_register_code(state, PasswordResetRequest{" a@b.c "}));
  // The service's debugCode is dropped; only sent reaches the page.
  EXPECT_EQ(code.to_json(), R"({"ok":true,"message":"验证码已发送，请查看邮箱","app":null,"data":{"sent":true}})");
  EXPECT_TRUE(response_of(request_password_reset(state, PasswordResetRequest{"a@b.c"})).ok);
  const auto code_requests = service.requests_to("/api/app/register-code/request");
  const auto reset_requests = service.requests_to("/api/app/password-reset/request");
  ASSERT_EQ(code_requests.size(), 1u);
  ASSERT_EQ(reset_requests.size(), 1u);
  EXPECT_EQ(header_names(code_requests[0]), (Headers{"x-pqs05-platform", "x-pqs05-app-token", "content-type"}));
  // The password-reset request carries neither platform nor device headers.
  EXPECT_EQ(header_names(reset_requests[0]), (Headers{"content-type"}));
  EXPECT_EQ(code_requests[0].body, R"({"email":"a@b.c"})");

  // Local refusals send nothing.
  service.reset();
  // An empty password is refused here, whereas a whitespace-only one was accepted above.
  EXPECT_EQ(response_of(register_account(state, RegisterRequest{"a", "", "1", ""})).message, "请输入邮箱、密码和验证码");
  EXPECT_EQ(response_of(request_register_code(state, PasswordResetRequest{"  "})).message, "请输入注册邮箱");
  EXPECT_EQ(response_of(confirm_password_reset(state, PasswordResetConfirmRequest{"a", " ", "x"})).message,
            "请输入邮箱、验证码和新密码");
  EXPECT_TRUE(service.requests().empty());
  // An error member that is not a string is passed over, and the message member is shown instead.
  service.script({{"path", "/api/app/register"}, {"status", 409}, {"json", {{"error", {{"x", 1}}}, {"message", "已注册"}}}});
  EXPECT_EQ(response_of(register_account(state, RegisterRequest{"a", "p", "1", ""})).message, "已注册");
  service.script({{"path", "/api/app/password-reset/request"}, {"status", 502}, {"body", "<html>"}});
  // A 502 with an HTML body yields the generic message.
  EXPECT_EQ(response_of(request_password_reset(state, PasswordResetRequest{"a"})).message, "发送验证码失败");
}

TEST_F(AccountRoad, CatalogIsNotOpened) {
  signed_in();
  const auto r = response_of(catalog(state));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "节点列表已读取");
  const auto requests = service.requests_to("/api/app/catalog");
  ASSERT_EQ(requests.size(), 1u);
  // A GET with the platform, app token and device headers, but with no authorization or
  // content-type.
  EXPECT_EQ(header_names(requests[0]), join({"x-pqs05-platform", "x-pqs05-app-token"}, kDevice));
  // The catalog's data comes back as the service sent it and is read straight from r.data.
  EXPECT_EQ(r.data->at("commerce")["plans"][0]["id"], "pro");
}

TEST_F(AccountRoad, Devices) {
  EXPECT_EQ(response_of(app_devices(state)).message, "尚未登录");
  EXPECT_EQ(response_of(remove_device(state, "abcd1234")).message, "尚未登录");
  // Id checks run before the sign-in check. While signed out, 3 and 33 characters, '-', space,
  // '/', a non-ASCII letter and the empty id are all refused as invalid, whereas the 8-character
  // id above got the not-signed-in message.
  for (auto id : {"abc", "a23456789012345678901234567890123", "ab-cd", "ab cd", "ab/cd", "\xC3\x84" "bcd", ""}) {
    EXPECT_EQ(response_of(remove_device(state, id)).message, "设备标识无效") << id;
  }
  EXPECT_TRUE(service.requests().empty());
  signed_in();
  const auto list = response_of(app_devices(state));
  EXPECT_EQ(list.message, "设备列表已更新");
  EXPECT_EQ(list.data->at("limit"), 3);
  // Surrounding whitespace is trimmed and letters are lowercased, giving abcd1234 in the path.
  const auto removed = response_of(remove_device(state, "  ABCD1234\t"));
  EXPECT_EQ(removed.to_json(), R"({"ok":true,"message":"设备已移除","app":null,"data":{"alreadyRemoved":false}})");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Device calls carry authorization and the app version ahead of the device headers.
  const Headers expected = join({"authorization", "x-pqs05-platform", "x-pqs05-app-token", "x-pqs05-app-version"}, kDevice);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/app/devices");
  EXPECT_EQ(header_names(requests[0]), expected);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/api/app/devices/abcd1234");
  EXPECT_EQ(header_names(requests[1]), expected);
  service.script({{"path", "/api/app/devices"}, {"status", 500}, {"body", "oops"}});
  // A 500 with a plain-text body gives the generic failure.
  EXPECT_EQ(response_of(app_devices(state)).message, "读取设备列表失败");
}

TEST_F(AccountRoad, Orders) {
  EXPECT_EQ(response_of(create_app_order(state, AppOrderRequest{})).message, "尚未登录");
  EXPECT_EQ(response_of(app_order_status(state, "1")).message, "尚未登录");
  signed_in();
  AppOrderRequest order;
  order.billing_cycle = "monthly";
  order.plan_id = "pro";
  // Quantity 0 goes out as 1, and an empty payment method goes out as usdt_trc20.
  order.quantity = 0;
  EXPECT_EQ(response_of(create_app_order(state, order)).message, "USDT 订单已创建");
  order.payment_method = "alipay";
  order.quantity = 3;
  // The reply message is the same for both orders, whatever the payment method.
  EXPECT_EQ(response_of(create_app_order(state, order)).message, "USDT 订单已创建");
  const auto created = service.requests_to("/api/app/orders");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].body,
            R"({"billingCycle":"monthly","dedicatedProductId":"","paymentMethod":"usdt_trc20","planId":"pro","quantity":1,"source":"self_app_macos"})");
  EXPECT_EQ(created[1].body,
            R"({"billingCycle":"monthly","dedicatedProductId":"","paymentMethod":"alipay","planId":"pro","quantity":3,"source":"self_app_macos"})");
  EXPECT_EQ(header_names(created[0]),
            (Headers{"authorization", "x-pqs05-platform", "x-pqs05-app-token", "Idempotency-Key", "content-type"}));
  // "macos-" followed by 22 base64url characters, drawn afresh for each order.
  const std::string key = created[0].header("Idempotency-Key");
  EXPECT_EQ(key.rfind("macos-", 0), 0u);
  EXPECT_TRUE(made_of(key.substr(6), kUrlSafe, 22));
  EXPECT_NE(created[0].header("Idempotency-Key"), created[1].header("Idempotency-Key"));

  struct Case {
    const char* id;
    const char* path;
  };
  // Traced through the cases: '/', '?', '=', '#' and '.' are percent-encoded, so ".." cannot climb
  // the path. '%' becomes %25, so an already-encoded id is encoded again.
  const Case cases[] = {
      {"ord-1", "/api/app/orders/ord-1"},          {"a/b", "/api/app/orders/a%2Fb"},
      {"x?y=1", "/api/app/orders/x%3Fy%3D1"},      {"#frag", "/api/app/orders/%23frag"},
      {"..", "/api/app/orders/%2E%2E"},            {"%2e%2e", "/api/app/orders/%252e%252e"},
      {"../../me", "/api/app/orders/%2E%2E%2F%2E%2E%2Fme"},
  };
  for (const auto& c : cases) {
    service.reset();
    // A fresh sign-in after each reset. Its own reset leaves only the status request in the
    // record.
    signed_in();
    const auto r = response_of(app_order_status(state, c.id));
    EXPECT_EQ(r.message, "订单状态已同步") << c.id;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(header_names(requests[0]), join({"authorization", "x-pqs05-platform", "x-pqs05-app-token"}, kDevice));
  }
  // A paid order carries the account: it is opened, adopted and prepared for the page.
  {
    std::lock_guard lock(state.session_mutex);
    // The stored payload is dropped, so the test shows that the paid order supplies a new one.
    state.session.app.reset();
  }
  service.set_state({{"order_status", "paid"}});
  const auto paid = response_of(app_order_status(state, "ord-1"));
  ASSERT_TRUE(paid.ok) << paid.message;
  EXPECT_EQ(paid.data->at("order")["status"], "paid");
  // The copy for the page lacks the connection, while the session's copy has it, with jp-1 as its
  // second line.
  EXPECT_FALSE(paid.data->at("app").contains("connection"));
  ASSERT_TRUE(session().app);
  EXPECT_EQ((*session().app)["connection"]["lines"][1]["id"], "jp-1");
}

TEST_F(AccountRoad, InstallationReport) {
  signed_in();
  EXPECT_EQ(response_of(record_installation(state)).to_json(),
            R"({"ok":true,"message":"安装首启已记录","app":null,"data":{"ok":true}})");
  // A second report also succeeds, and both requests reach the service.
  EXPECT_TRUE(response_of(record_installation(state)).ok);
  const auto requests = service.requests_to("/api/app/installations");
  ASSERT_EQ(requests.size(), 2u);
  // Sent without authorization or device headers, with an empty JSON object as body.
  EXPECT_EQ(header_names(requests[0]), (Headers{"x-pqs05-platform", "x-pqs05-app-token", "content-type"}));
  EXPECT_EQ(requests[0].body, "{}");
  service.script({{"path", "/api/app/installations"}, {"status", 200}, {"body", "not json"}});
  // A 200 whose body is not JSON still succeeds, with data as an empty object.
  EXPECT_EQ(response_of(record_installation(state)).to_json(),
            R"({"ok":true,"message":"安装首启已记录","app":null,"data":{}})");
}

}  // namespace
}  // namespace qv::app::account
