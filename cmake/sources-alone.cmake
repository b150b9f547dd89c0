# Sources compiled on their own even when QV_BATCH_SOURCES batches the rest
# of their target: their file-local names (helpers, aliases, types in unnamed
# namespaces) clash with those of a source batched with them. A source that
# compiles alone but not in its batch (a name defined twice, a call become
# ambiguous, a namespace found instead of another) goes here. Paths from the
# repository root.
set(QV_SOURCES_ALONE
  app/backend/connection/ai_egress.cpp
  engine/core/profile.cpp
  engine/core/tests/profile_test.cpp
  engine/kit/tests/big_endian_test.cpp
  engine/rulepack/metadata.cpp
  engine/runtime/start_config_reader.cpp
  engine/tls/tests/hello_retry_test.cpp
  engine/vless/tests/request_test.cpp
  engine/vless/tests/xudp_test.cpp
  helper/platform/linux/tests/dns_e2e_test.cpp
)
