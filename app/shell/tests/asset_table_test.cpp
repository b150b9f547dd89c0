// The embedded asset table against the files it was built from, and what the
// scheme answers for each kind of request.
#include <gtest/gtest.h>
#include <pthread.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/assets/asset_table.h"
#include "app/shell/context_thread.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/scheme_handler.h"

namespace qv::shell {
namespace {

// Reads the whole file as raw bytes, so the comparison with the decompressed asset is exact even
// for binary files.
std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, EveryFileIsStoredAndDecompressesToExactlyItsBytes) {
  AssetTable table = AssetTable::embedded();
  ASSERT_TRUE(table.well_formed());
  size_t files = 0;
  // Walks every regular file under the source asset directory and maps it to its table key: a
  // leading slash plus the relative path with forward slashes, e.g. fonts/font-1.ttf becomes
  // /fonts/font-1.ttf.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(QV_SHELL_ASSET_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + std::filesystem::relative(entry.path(), QV_SHELL_ASSET_DIR).generic_string();
    const EmbeddedAsset *asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read_file(entry.path())) << path;
    EXPECT_STREQ(asset->mime_type, mime_type_for_path(path));
  }
  // Counting files against table entries ensures the table holds nothing beyond the directory's
  // files.
  EXPECT_EQ(files, table.entries().size());
  EXPECT_NE(table.find("/index.html"), nullptr);
}

TEST(EmbeddedAssets, DocumentPolicyAdmitsExactlyItsOwnInlineScripts) {
  AssetTable table = AssetTable::embedded();
  auto html = decompress_asset(*table.find("/index.html"));
  ASSERT_TRUE(html);
  // Every inline <script> body, hashed here independently of the packer.
  std::string expected;
  // Each body starts after the 8 characters of "<script>", so tags with attributes are not
  // counted; pos moves to the closing tag so the next search starts past this body.
  for (size_t pos = 0; (pos = html->find("<script>", pos)) != std::string::npos;) {
    size_t end = html->find("</script>", pos);
    std::string body = html->substr(pos + 8, end - pos - 8);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(body.data()), body.size(), d);
    // Base64 of a 32-byte digest is 44 characters plus the terminator EVP_EncodeBlock writes,
    // which fits in 64.
    unsigned char b64[64];
    EVP_EncodeBlock(b64, d, sizeof d);
    // Hashes are joined with single spaces in document order, so the policy must list them in that
    // same order to match.
    expected += std::string(expected.empty() ? "" : " ") + "'sha256-" + reinterpret_cast<char *>(b64) + "'";
    pos = end;
  }
  ASSERT_FALSE(expected.empty()) << "the document shell preselects the skin inline";
  auto response = resolve_asset_request(table, "quorvelin://app/index.html");
  // The trailing semicolon pins the whole script-src list: any extra source after the hashes would
  // fail the match.
  EXPECT_NE(response.content_security_policy.find("script-src 'self' " + expected + ";"), std::string::npos)
      << response.content_security_policy;
  EXPECT_EQ(response.content_security_policy.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(response.content_security_policy.find("frame-src 'none'"), std::string::npos);
}

TEST(SchemeRequests, AnswersByPathHostAndStoredStream) {
  AssetTable embedded = AssetTable::embedded();
  struct Case {
    const char *uri;
    int status;
    const char *mime;
  } cases[] = {
      {"quorvelin://app/index.html", 200, "text/html"},
      {"quorvelin://app/", 200, "text/html"},
      {"quorvelin://app", 200, "text/html"},
      {"quorvelin://app/index.html?x=1#top", 200, "text/html"},
      {"quorvelin://app/INDEX.HTML", 404, "text/plain"},
      {"quorvelin://app/missing.js", 404, "text/plain"},
      {"quorvelin://app/../index.html", 200, "text/html"},  // dot segments removed by the URI parser
      {"quorvelin://app/index.html%00.js", 404, "text/plain"},
      {"quorvelin://other/index.html", 404, "text/plain"},
      {"http://app/index.html", 404, "text/plain"},
      {"not a uri", 404, "text/plain"},
  };
  // Lookup is case-sensitive and ignores query and fragment; with no path at all the request still
  // serves the document. Only text/html answers carry a policy, so 404 bodies have none.
  for (const auto &c : cases) {
    auto r = resolve_asset_request(embedded, c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.mime_type, c.mime) << c.uri;
    EXPECT_EQ(r.content_security_policy.empty(), std::string(c.mime) != "text/html") << c.uri;
  }

  // A stored stream that is cut short or decodes to another size answers 500.
  const EmbeddedAsset &real = *embedded.find("/index.html");
  // Each entry reuses the real document's compressed bytes but misstates a size: half the stream,
  // or an expected length one byte off either way. Keys are listed in sorted order, as the table's
  // well-formedness check requires.
  EmbeddedAsset broken[] = {
      {"/cut.html", "text/html", real.data, real.size / 2, real.original_size, ""},
      {"/long.html", "text/html", real.data, real.size, real.original_size - 1, ""},
      {"/short.html", "text/html", real.data, real.size, real.original_size + 1, ""},
  };
  AssetTable table(broken);
  for (const char *uri : {"quorvelin://app/cut.html", "quorvelin://app/long.html", "quorvelin://app/short.html"}) {
    EXPECT_EQ(resolve_asset_request(table, uri).status, 500) << uri;
  }
}

TEST(SchemeRequests, MimeTypesByExtension) {
  struct Case {
    const char *path;
    const char *mime;
  } cases[] = {{"/index.html", "text/html"},   {"/assets/index-x.js", "text/javascript"},
               {"/a/b.CSS", "text/css"},      {"/fonts/font-1.ttf", "font/ttf"},
               {"/node-flags/gb.svg", "image/svg+xml"}, {"/node-flags/LICENSE.md", "text/markdown"},
               {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"}};
  // Extensions match case-insensitively and only in the last path segment, so /dir.js/file has
  // none; an unknown or absent extension gives application/octet-stream.
  for (const auto &c : cases) EXPECT_STREQ(mime_type_for_path(c.path), c.mime) << c.path;
}

TEST(NavigationOrigins, OnlyTheOwnOriginMatches) {
  std::vector<std::string> origins = {"quorvelin://app"};
  struct Case {
    const char *uri;
    bool allowed;
  } cases[] = {{"quorvelin://app/index.html", true}, {"quorvelin://app", true},
               {"quorvelin://app/", true},           {"quorvelin://app.evil/x", false},
               {"quorvelin://app@evil/x", false},    {"quorvelin://application/", false},
               {"http://app/", false},               {"data:text/html,x", false},
               {"about:blank", false},               {"", false}};
  // Matching is by exact origin, not by prefix: a longer host, a host behind userinfo, another
  // scheme and empty or opaque URIs all fail.
  for (const auto &c : cases) EXPECT_EQ(uri_has_origin(c.uri, origins), c.allowed) << c.uri;
}

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

TEST(ContextThread, RunsOnAnEightMebibyteStackAndReportsItsFault) {
  size_t stack = 0;
  std::string fault;
  // The function runs on the context thread, so the stack size read inside it is that thread's
  // own.
  auto outcome = run_on_context_thread(
      [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // Deep enough to need more than a default 8 MiB-limited main thread
        // would leave after start-up, but well inside the context thread's stack.
        volatile char buffer[6 << 20];
        buffer[0] = 1;
        buffer[sizeof buffer - 1] = buffer[0];
      },
      &fault);
  EXPECT_EQ(outcome, ContextThreadOutcome::kDone);
  EXPECT_GE(stack, kContextStackBytes);

  // An exception thrown inside becomes kFaulted, with its what() text copied into fault.
  outcome = run_on_context_thread([] { throw std::runtime_error("asset table unusable"); }, &fault);
  EXPECT_EQ(outcome, ContextThreadOutcome::kFaulted);
  EXPECT_EQ(fault, "asset table unusable");
  EXPECT_EQ(kContextFaultExitStatus, 101);
}

}  // namespace
}  // namespace qv::shell
