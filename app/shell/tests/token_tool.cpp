// Test helper run as the test user on that user's session bus: reads or
// writes the session-token item in the Secret Service exactly as the
// application does. Usage: token_tool read | clear | write <token>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/backend/account/credential_storage.h"
#include "app/native/keyring/secret_store.h"

int main(int argc, char **argv) {
  auto &store = qv::native::secret_service_store();
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
    auto result = store.read(qv::app::account::kSessionTokenItem);
    if (auto *error = std::get_if<qv::native::StoreError>(&result)) {
      std::fprintf(stderr, "%s\n", error->display().c_str());
      return 2;
    }
    const auto &value = std::get<std::optional<std::string>>(result);
    std::printf("%s", value ? value->c_str() : "<none>");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "clear") == 0) {
    if (auto error = store.remove(qv::app::account::kSessionTokenItem)) {
      std::fprintf(stderr, "%s\n", error->display().c_str());
      return 2;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
    if (auto error = store.write(qv::app::account::kSessionTokenItem, argv[2])) {
      std::fprintf(stderr, "%s\n", error->display().c_str());
      return 2;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: token_tool read | clear | write <token>\n");
  return 64;
}
