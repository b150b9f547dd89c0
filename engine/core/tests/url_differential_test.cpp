// Differential check of the URL parser against the URL Standard's reference
// implementation (npm "whatwg-url", run under Node) on a generated corpus of
// mutated endpoint URIs.

#include "core/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qc::core {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSeeds = {
    "vless://3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d@edge.example.com:443?security=reality&"
    "encryption=none&flow=xtls-rprx-vision&type=tcp&sni=www.example.org&fp=chrome&"
    "pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ&sid=0a1b&spx=%2Fpath#Tokyo%20%231",
    "vless://3f1b2c4d5e6f4a7b8c9d0e1f2a3b4c5d@[2001:db8::7]:8443/?security=reality&"
    "flow=xtls-rprx-vision&sni=cdn.example&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ",
    "hysteria2://user:p%40ss@hy.example.net:8443/?sni=hy.example.net&obfs=salamander&"
    "obfs-password=s3cret&pinSHA256=ab:cd&insecure=0#%E6%9D%B1%E4%BA%AC",
    "hy2://token@203.0.113.9?sni=a.example&insecure=false",
    "HYSTERIA2://auth@[::ffff:192.0.2.1]:443#label",
};

const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.com", "0x7f.1", "127.1", "0177.0.0.1", "4294967295", "4294967296",
    "1.2.3.4.", "1.2.3.4.5", "0x", "foo.0x", "1..2", "09.1", "[::ffff:1.2.3.4]",
    "[1:2:3:4:5:6:7:8]", "[::]", "[1::2::3]", "[0:0:0:0:0:0:0:0]", "[1:0:0:2:0:0:0:3]",
    "[::1.2.3]", "[::1.2.3.4.5]", "[1:2:3:4:5:6:7:1.2.3.4]", "[FEDC:BA98::]", "[:1]", "[1:]",
    "[12345::]", "[::01.2.3.4]", "exa%20mple", "ex ample", "ex\tample", "b\xC3\xBC" "cher.de",
    "%zz", "[", "]", "a]b", "a[b]", "a<b", "a^b", "a|b", "a%00b", "xn--nxasmq6b", "",
    "h%C3%A9", "a.b.c.d.e", "999.1.1.1", "0xffffffff", "0xg", "\xE4\xB8\xAD.example",
};

const std::vector<std::string> kPieces = {
    "%41", "%zz", "%", "%2e", "%2E%2e", "%00", "%C3%A9", "%FF", "%2F", "/", "/.", "/..",
    "/a/..", "//", "\\", "?", "#", "@", "@@", ":", "::", "[", "]", "&", "=", "+", "&&",
    "a=b", "SNI=x", "sni=", " ", "\t", "\n", "\r", "\x01", "\x7F", "\xC2\x85", "\xC2\xA0",
    "\xE3\x80\x80", "\xEF\xBB\xBF", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\"",
    "<", ">", "`", "{", "}", "^", "|", "'", "%40", ":443", ":0", ":65535", ":65536",
    ":00443", ":443,8443", ":20000-20010", ":-1", ":a", ".", "..", "%2e%2E", "/%2e/",
};

const std::vector<std::string> kSchemes = {
    "vless", "VLESS", "Vless", "hysteria2", "Hy2", "hy2", "http", "https", "ws", "file",
    "ftp", "vle ss", "1vless", "", "v+l.e-ss", "hy2:", "hysteria2:/",
};

// Other shapes the parser must get right even though the engine refuses
// their schemes: the outcome decides between two refusals.
const std::vector<std::string> kExtras = {
    "file:///C|/a/../b", "file://localhost/x", "file:c:\\a", "file://h\\x/y", "http:\\\\h\\a",
    "https://u:p@h:443/a/./b/%2e%2E/c?x='y#z", "ftp://h:21/", "ws://[::1]:80", "http://h:0x1/",
    "vless:opaque path ?q", "vless:a b#c", "vless:/..//x", "hy2://a@h?a=1&a=2#%zz", "http://a@b@c/",
    "http://:@h/", "vless://:@h/", "wss://H.EXAMPLE./", "http://1.2.3.0x10/", "http://0..0x300/",
};

// Code-point boundaries of a UTF-8 string, so mutations never split one.
std::vector<std::size_t> boundaries(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
  };
  const int rounds = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int r = 0; r < rounds; ++r) {
    const auto cuts = boundaries(s);
    const std::size_t at = cuts[std::uniform_int_distribution<std::size_t>(0, cuts.size() - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:  // insert a piece
        s.insert(at, pick(kPieces));
        break;
      case 1: {  // delete one code point
        auto it = std::upper_bound(cuts.begin(), cuts.end(), at);
        if (it != cuts.end()) s.erase(at, *it - at);
        break;
      }
      case 2: {  // replace the host
        const std::size_t start = s.find('@') != std::string::npos ? s.find('@') + 1
                                  : s.find("//") != std::string::npos ? s.find("//") + 2
                                                                       : 0;
        std::size_t end = s.find_first_of(":/?#", start);
        if (end != std::string::npos && s[start] == '[') end = s.find_first_of("/?#", start);
        if (end == std::string::npos) end = s.size();
        const std::size_t colon = s.rfind(':', end);
        if (s[start] == '[' && colon != std::string::npos && colon > start &&
            s.find(']', start) < colon) {
          end = colon;
        }
        s.replace(start, end - start, pick(kHosts));
        break;
      }
      case 3: {  // replace the scheme
        const std::size_t colon = s.find(':');
        if (colon != std::string::npos) s.replace(0, colon, pick(kSchemes));
        break;
      }
      case 4: {  // replace a run of ASCII with a piece
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
        std::size_t end = at;
        while (end < s.size() && end - at < len && static_cast<unsigned char>(s[end]) < 0x80) ++end;
        s.replace(at, end - at, pick(kPieces));
        break;
      }
      default:  // surround with white space or controls
        s = pick({" ", "\t", "\x01", "", "\xC2\xA0"}) + s + pick({" ", "\n", "\x1F", ""});
        break;
    }
  }
  return s;
}

std::vector<std::string> corpus() {
  std::mt19937 rng(20261214);
  std::vector<std::string> inputs = kSeeds;
  for (const auto& host : kHosts) {
    inputs.push_back("vless://u@" + host + ":443/?a=b#c");
    inputs.push_back("http://" + host + "/");
  }
  for (const auto& extra : kExtras) {
    inputs.push_back(extra);
    for (int i = 0; i < 20; ++i) inputs.push_back(mutate(extra, rng));
  }
  while (inputs.size() < 5000) {
    inputs.push_back(mutate(kSeeds[inputs.size() % kSeeds.size()], rng));
  }
  return inputs;
}

// Hosts of special schemes that need IDNA mapping are outside the parser's
// scope (see url.h); those inputs are only checked for not crashing.
bool idna_case(const std::string& input, const nlohmann::json& oracle, const std::optional<Url>& ours) {
  Url reference;
  if (oracle.is_object()) reference.scheme = oracle["scheme"].get<std::string>();
  const bool special = reference.special() || (ours && ours->special());
  if (!special) return false;
  if (input.find('%') != std::string::npos) return true;
  for (unsigned char c : input) {
    if (c >= 0x80) return true;
  }
  std::string lower = input;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("xn--") != std::string::npos;
}

// The reference walks the user-information buffer by UTF-16 unit while
// counting code points, so a character above U+FFFF there comes out as its
// encoding plus U+FFFD and the last character is lost. The standard (and our
// parser) encode the code point itself; such inputs are left out.
bool reference_astral_userinfo_defect(const std::string& input, const nlohmann::json& oracle) {
  if (!oracle.is_object() || input.find("\xEF\xBF\xBD") != std::string::npos) return false;
  const bool astral = std::any_of(input.begin(), input.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0xF0;
  });
  const auto has_fffd = [&](const char* key) {
    return oracle[key].get<std::string>().find("%EF%BF%BD") != std::string::npos;
  };
  return astral && (has_fffd("username") || has_fffd("password"));
}

nlohmann::json describe(const Url& url) {
  nlohmann::json pairs = nlohmann::json::array();
  if (url.query) {
    for (auto& [name, value] : form_urlencoded_pairs(*url.query)) pairs.push_back({name, value});
  }
  return {
      {"scheme", url.scheme},
      {"username", url.username},
      {"password", url.password},
      {"host", url.host ? nlohmann::json(*url.host) : nlohmann::json()},
      {"port", url.port ? nlohmann::json(*url.port) : nlohmann::json()},
      {"opaque", url.opaque_path},
      {"pathname", url.pathname()},
      {"query", url.query ? nlohmann::json(*url.query) : nlohmann::json()},
      {"fragment", url.fragment ? nlohmann::json(*url.fragment) : nlohmann::json()},
      {"href", url.href()},
      {"pairs", pairs},
  };
}

TEST(UrlDifferential, AgreesWithReferenceImplementation) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QV_SOURCE_DIR is not set";
  const fs::path tool = fs::path(source) / "tests/tools/whatwg-url-oracle";
  ASSERT_TRUE(fs::exists(tool / "node_modules/whatwg-url"))
      << "the reference URL parser is missing; run scripts/install-deps.sh";

  const auto inputs = corpus();
  const fs::path dir = fs::temp_directory_path() / ("qv-url-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in_file = dir / "corpus.jsonl";
  {
    std::ofstream out(in_file, std::ios::binary);
    for (const auto& input : inputs) out << nlohmann::json(input).dump() << '\n';
  }
  const std::string command = "node '" + (tool / "oracle.js").string() + "' '" + in_file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  fs::remove_all(dir);
  ASSERT_EQ(status, 0) << "node failed";

  std::vector<nlohmann::json> answers;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) answers.push_back(nlohmann::json::parse(output.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(answers.size(), inputs.size());

  std::size_t compared = 0, failures_agreed = 0, mismatches = 0, reference_defects = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse_url(inputs[i]);
    if (idna_case(inputs[i], answers[i], ours)) continue;
    if (reference_astral_userinfo_defect(inputs[i], answers[i])) {
      ++reference_defects;
      continue;
    }
    ++compared;
    const nlohmann::json mine = ours ? describe(*ours) : nlohmann::json();
    if (mine != answers[i]) {
      if (++mismatches <= 20) {
        ADD_FAILURE() << "input " << nlohmann::json(inputs[i]).dump() << "\n  reference: "
                      << answers[i].dump() << "\n  ours:      " << mine.dump();
      }
    } else if (!ours) {
      ++failures_agreed;
    }
  }
  std::printf("compared %zu (failures agreed %zu), reference defects skipped %zu\n", compared,
              failures_agreed, reference_defects);
  EXPECT_EQ(mismatches, 0u);
  // The corpus must exercise both outcomes broadly.
  EXPECT_GT(compared, 4000u);
  EXPECT_GT(failures_agreed, 300u);
  EXPECT_GT(compared - failures_agreed, 2000u);
  EXPECT_LT(reference_defects, 100u);
}

}  // namespace
}  // namespace qc::core
