#include "core/url.h"

#include <array>
#include <cstddef>

namespace qc::core {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// ---- UTF-8 ---------------------------------------------------------------

// The Encoding Standard's UTF-8 decoder. Returns false at the first error
// when `strict`; otherwise each error yields U+FFFD.
bool decode_utf8(std::string_view bytes, std::u32string& out, bool strict) {
  unsigned needed = 0, seen = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        if (strict) return false;
        out.push_back(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      if (strict) return false;
      needed = seen = 0;
      cp = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      --i;  // the byte starts over
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      needed = seen = 0;
      cp = 0;
    }
  }
  if (needed != 0) {
    if (strict) return false;
    out.push_back(kReplacement);
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// ---- character classes ---------------------------------------------------

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
unsigned hex_value(char32_t c) {
  if (ascii_digit(c)) return c - '0';
  return (ascii_lower(c) - 'a') + 10;
}

bool forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(char32_t c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-encode sets.
bool in_c0_set(char32_t c) { return c <= 0x1F || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
}
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '|';
}

void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts ---------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!ascii_digit(at(p))) return std::nullopt;
        while (ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv4 number: failure is nullopt. Values are capped so that huge digit
// strings cannot overflow; anything above 2^32 fails the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : in) {
    const char32_t c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16) {
      if (!ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!ascii_digit(c) || (radix == 8 && c > '7')) return std::nullopt;
      digit = c - '0';
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (parse_ipv4_number(last)) return true;
  if (last.empty()) return false;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

bool has_xn_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> parse_host(std::u32string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) {
    std::string out;
    for (char32_t c : in) {
      if (forbidden_host(c)) return std::nullopt;
      percent_encode(out, c, in_c0_set);
    }
    return out;
  }
  // Domain of a special scheme.
  std::u32string domain;
  decode_utf8(percent_decode(to_utf8(in)), domain, /*strict=*/false);
  bool ascii = true;
  for (char32_t c : domain) ascii = ascii && c < 0x80;
  std::string ascii_domain;
  if (ascii && !has_xn_label(to_utf8(domain))) {
    for (char32_t c : domain) ascii_domain.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    // IDNA mapping is outside what the engine needs (see url.h); U+FFFD is
    // never valid in a domain, so undecodable bytes still fail.
    for (char32_t c : domain) {
      if (c == kReplacement) return std::nullopt;
      append_utf8(ascii_domain, ascii_lower(c));
    }
  }
  if (ascii_domain.empty()) return std::nullopt;
  for (char ch : ascii_domain) {
    if (forbidden_domain(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

// ---- path segments -------------------------------------------------------

bool iequals_ascii(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

bool single_dot(std::u32string_view s) { return s == U"." || iequals_ascii(s, "%2e"); }
bool double_dot(std::u32string_view s) {
  return s == U".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

bool windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// ---- the state machine ---------------------------------------------------

enum class State {
  SchemeStart, Scheme, NoScheme, PathOrAuthority, SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

class Parser {
 public:
  explicit Parser(std::u32string input) : in_(std::move(input)) {}

  std::optional<Url> run() {
    for (pointer_ = 0; pointer_ <= static_cast<long>(in_.size()); ++pointer_) {
      const char32_t c = at(pointer_);
      if (!step(c)) return std::nullopt;
    }
    return std::move(url_);
  }

 private:
  char32_t at(long i) const {
    return (i >= 0 && i < static_cast<long>(in_.size())) ? in_[i] : kEof;
  }
  bool special() const { return special_scheme(url_.scheme); }
  bool special_slash(char32_t c) const { return special() && c == '\\'; }

  void shorten_path() {
    if (url_.path.empty()) return;
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        normalized_windows_drive_letter(url_.path[0])) {
      return;
    }
    url_.path.pop_back();
  }

  bool step(char32_t c) {
    switch (state_) {
      case State::SchemeStart:
        if (ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --pointer_;
        }
        return true;

      case State::Scheme:
        if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme = to_utf8(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(pointer_ + 1) == '/') {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path = true;
            url_.path.assign(1, std::string());
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          pointer_ = -1;
        }
        return true;

      case State::NoScheme:
        return false;  // there is no base URL to resolve against

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer_ + 1) == '/') {
          ++pointer_;
        } else {
          --pointer_;
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        return true;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username, b,
                           in_userinfo_set);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash(c)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          pointer_ -= static_cast<long>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash(c)) {
          --pointer_;
          if (special() && buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        return true;

      case State::Port:
        if (ascii_digit(c)) {
          buffer_.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_slash(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) return false;
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return false;
        }
        return true;

      case State::File:
      case State::FileSlash:
        // Without a base URL both states differ only in where a slash leads.
        if (state_ == State::File) {
          url_.scheme = "file";
          url_.host = std::string();
        }
        if (c == '/' || c == '\\') {
          state_ = state_ == State::File ? State::FileSlash : State::FileHost;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return true;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (windows_drive_letter(buffer_)) {
            state_ = State::Path;  // the buffer is kept for the path state
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        return true;

      case State::Path:
        if (c == kEof || c == '/' || special_slash(c) || c == '?' || c == '#') {
          const bool slash = c == '/' || special_slash(c);
          if (double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
          } else if (!single_dot(buffer_)) {
            if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path.push_back(to_utf8(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
          }
          if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, in_path_set);
          for (char e : encoded) buffer_.push_back(static_cast<unsigned char>(e));
        }
        return true;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (c == ' ') {
          const char32_t next = at(pointer_ + 1);
          url_.path[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url_.path[0], c, in_c0_set);
        }
        return true;

      case State::Query:
        if (c == '#' || c == kEof) {
          for (char32_t b : buffer_) {
            percent_encode(*url_.query, b, special() ? in_special_query_set : in_query_set);
          }
          buffer_.clear();
          if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment, c, in_fragment_set);
        return true;
    }
    return false;
  }

  std::u32string in_;
  long pointer_ = 0;
  State state_ = State::SchemeStart;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

}  // namespace

bool Url::special() const noexcept { return special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input) {
  std::u32string points;
  if (!decode_utf8(input, points, /*strict=*/true)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are removed.
  std::size_t begin = 0, end = points.size();
  while (begin < end && points[begin] <= 0x20) ++begin;
  while (end > begin && points[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = points[i];
    if (c != 0x09 && c != 0x0A && c != 0x0D) cleaned.push_back(c);
  }
  return Parser(std::move(cleaned)).run();
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::u32string points;
  decode_utf8(bytes, points, /*strict=*/false);
  return to_utf8(points);
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& ch : plus_as_space) {
      if (ch == '+') ch = ' ';
    }
    return utf8_decode_lossy(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view sequence = query.substr(start, amp - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(sequence), std::string());
      } else {
        pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace qc::core
