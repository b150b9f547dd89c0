/*
 * Drives every qc_ entry point from plain C11 through libquorcore.so:
 * NULL, oversized and invalid UTF-8 inputs, descriptor ownership on failed
 * starts, and freeing of every returned string.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorcore.h"

/* Counts failed checks; main turns any failure into exit status 1. */
static int failures = 0;

/* Records the failure and keeps going, so one run reports every failed check. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                        \
    }                                                                    \
  } while (0)

/* The exact bytes the engine produces, with keys sorted and no spaces; compared with strcmp. */
static const char kInvalidConfiguration[] =
    "{\"error\":{\"code\":\"invalid_configuration\",\"message\":\"QuorCore runtime configuration is "
    "invalid\"},\"ok\":false}";
static const char kInvalidHandle[] =
    "{\"error\":{\"code\":\"invalid_handle\",\"message\":\"QuorCore runtime handle is invalid\"},"
    "\"ok\":false}";

/* Builds a NUL-terminated run of len copies of c, to probe length limits; the caller frees it. */
static char *filled(size_t len, char c) {
  char *text = malloc(len + 1);
  memset(text, c, len);
  text[len] = '\0';
  return text;
}

/* fcntl with F_GETFD fails with -1 on a closed descriptor, which is how ownership is observed. */
static int descriptor_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

/* Gives a real open descriptor to hand to a start; the peer is closed because only this end is
   needed. */
static int fresh_descriptor(void) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return -1;
  close(pair[1]);
  return pair[0];
}

/* Frees the document whether or not it matched, so every returned string goes back through
   qc_string_free. */
static void expect_document(char *doc, const char *expected) {
  CHECK(doc != NULL);
  if (doc != NULL && strcmp(doc, expected) != 0) {
    fprintf(stderr, "  got:      %s\n  expected: %s\n", doc, expected);
    failures++;
  }
  qc_string_free(doc);
}

/* Substring match on the "code" field only, for documents whose message or other fields may vary. */
static void expect_code(char *doc, const char *code) {
  CHECK(doc != NULL);
  if (doc != NULL) {
    char needle[128];
    snprintf(needle, sizeof needle, "\"code\":\"%s\"", code);
    if (strstr(doc, needle) == NULL) {
      fprintf(stderr, "  %s lacks %s\n", doc, needle);
      failures++;
    }
  }
  qc_string_free(doc);
}

static void test_static_documents(void) {
  CHECK(qc_abi_version() == 1);
  char *capabilities = qc_capabilities_json();
  CHECK(capabilities != NULL && capabilities[0] == '{');
  qc_string_free(capabilities);
  /* Freeing NULL must be accepted. */
  qc_string_free(NULL);
}

static void test_endpoint_limits(void) {
  expect_code(qc_parse_endpoint_json(NULL), "invalid_uri");
  expect_code(qc_parse_endpoint_json(""), "invalid_uri");
  expect_code(qc_parse_endpoint_json("\xff\xfe"), "invalid_uri");
  /* Exactly 8192 bytes is inside the inclusive limit, so the error must come from the parser
     instead. */
  char *at_limit = filled(8192, 'a');
  char *doc = qc_parse_endpoint_json(at_limit);
  CHECK(doc != NULL && strstr(doc, "uri_too_long") == NULL); /* reaches the parser */
  qc_string_free(doc);
  free(at_limit);
  char *over = filled(8193, 'a');
  expect_code(qc_parse_endpoint_json(over), "uri_too_long");
  free(over);
}

static void test_plan_inputs(void) {
  /* One byte over the profile and options limits of 65536 and 16384. */
  char *profile_over = filled(65537, 'x');
  char *options_over = filled(16385, 'x');
  expect_document(qc_runtime_connection_plan_json(NULL, "", "{}"), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json("", "", "{}"), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json("x", NULL, "{}"), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json("x", "", NULL), kInvalidConfiguration);
  /* An empty options string is refused (minimum length 1), while an empty smart pool means no
     pool. */
  expect_document(qc_runtime_connection_plan_json("x", "", ""), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json(profile_over, "", "{}"), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json("x", "", options_over), kInvalidConfiguration);
  expect_document(qc_runtime_connection_plan_json("\xc3\x28", "", "{}"), kInvalidConfiguration);
  expect_document(qc_runtime_profile_plan_json(NULL, ""), kInvalidConfiguration);
  expect_document(qc_runtime_profile_plan_json("x", NULL), kInvalidConfiguration);
  /* Well-formed inputs that are not a usable profile still answer a document. */
  char *doc = qc_runtime_connection_plan_json("not a profile", "", "{}");
  CHECK(doc != NULL && strstr(doc, "\"ok\":false") != NULL);
  qc_string_free(doc);
  doc = qc_runtime_profile_plan_json("not a profile", "");
  CHECK(doc != NULL && strstr(doc, "\"ok\":false") != NULL);
  qc_string_free(doc);
  free(profile_over);
  free(options_over);
}

static void test_start_failures_close_descriptor(void) {
  /* The entry point must overwrite this placeholder; expect_document then frees whatever it holds. */
  char *error = (char *)"sentinel";
  int fd = fresh_descriptor();
  CHECK(fd >= 0);
  CHECK(qc_runtime_start_connection_fd(NULL, "", "{}", fd, NULL, NULL, &error) == 0);
  CHECK(!descriptor_is_open(fd));
  expect_document(error, kInvalidConfiguration);

  fd = fresh_descriptor();
  /* With a NULL out-parameter, the start still fails and still closes the descriptor. */
  CHECK(qc_runtime_start_profile_fd("x", NULL, fd, NULL, NULL, NULL) == 0); /* NULL out-parameter */
  CHECK(!descriptor_is_open(fd));

  fd = fresh_descriptor();
  error = NULL;
  CHECK(qc_runtime_start_fd("", fd, NULL, NULL, &error) == 0);
  CHECK(!descriptor_is_open(fd));
  expect_document(error, kInvalidConfiguration);

  error = NULL;
  /* A negative descriptor is refused, and there is nothing to close. */
  CHECK(qc_runtime_start_fd("{}", -1, NULL, NULL, &error) == 0);
  expect_document(error, kInvalidConfiguration);

  /* An unknown cancellation id fails the start and still closes the descriptor. */
  fd = fresh_descriptor();
  error = NULL;
  /* 987654321 was never issued by qc_start_cancellation_new. */
  CHECK(qc_runtime_start_connection_fd_cancellable("x", "", "{}", fd, NULL, NULL, 987654321, &error) == 0);
  CHECK(!descriptor_is_open(fd));
  CHECK(error != NULL);
  qc_string_free(error);

  /* A malformed profile is refused and the descriptor closed. */
  fd = fresh_descriptor();
  error = NULL;
  CHECK(qc_runtime_start_connection_fd("garbage", "", "{}", fd, NULL, NULL, &error) == 0);
  CHECK(!descriptor_is_open(fd));
  CHECK(error != NULL && strstr(error, "\"ok\":false") != NULL);
  qc_string_free(error);
}

static void test_handles_and_cancellations(void) {
  expect_document(qc_runtime_status_json(0), kInvalidHandle);
  expect_document(qc_runtime_status_json(424242), kInvalidHandle);
  CHECK(!qc_runtime_set_route_mode(424242, "rule"));
  CHECK(!qc_runtime_set_route_mode(424242, NULL));
  CHECK(!qc_runtime_network_changed(424242));
  CHECK(!qc_runtime_stop(424242));
  /* NULL options are refused before the handle is looked up, so the answer is
     invalid_configuration, not invalid_handle. */
  expect_document(qc_runtime_update_connection(424242, "x", "", NULL, 0), kInvalidConfiguration);
  expect_code(qc_runtime_update_connection(424242, "x", "", "{}", 0), "invalid_handle");

  uint64_t id = qc_start_cancellation_new();
  CHECK(id != 0);
  CHECK(qc_start_cancellation_cancel(id));
  /* Cancelling an id twice still reports true. */
  CHECK(qc_start_cancellation_cancel(id)); /* cancelling again is harmless */
  qc_start_cancellation_release(id);
  /* After release the id is unknown, so cancel reports false. */
  CHECK(!qc_start_cancellation_cancel(id));
  qc_start_cancellation_release(id); /* unknown ids are ignored */
}

static void test_rule_package_inputs(void) {
  CHECK(!qc_rule_package_validate(NULL));
  CHECK(!qc_rule_package_validate(""));
  CHECK(!qc_rule_package_validate("\xff"));
  CHECK(!qc_rule_package_validate("/nonexistent/quorvelin/rules.qvr"));
}

int main(void) {
  test_static_documents();
  test_endpoint_limits();
  test_plan_inputs();
  test_start_failures_close_descriptor();
  test_handles_and_cancellations();
  test_rule_package_inputs();
  /* Non-zero exit if any check failed. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
