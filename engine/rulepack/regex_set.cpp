/*
 * Wraps an RE2::Set so one scan reports every matching pattern by index, and that index is the
 * pattern's position in the list given to compile. When the set's scan reports an error, match
 * falls back to single RE2 objects, which are built lazily from the kept patterns.
 */
#include "rulepack/regex_set.h"

#include <re2/re2.h>
#include <re2/set.h>

namespace qc::rulepack {

struct RegexSet::Impl {
  explicit Impl(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

namespace {

RE2::Options set_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes, not UTF-8 code points
  o.set_case_sensitive(false);
  o.set_max_mem(RegexSet::kMaxCompiledBytes);
  o.set_log_errors(false);
  o.set_never_capture(true);
  return o;
}

}  // namespace

RegexSet::RegexSet(std::unique_ptr<Impl> impl, std::vector<std::string> patterns)
    : impl_(std::move(impl)), patterns_(std::move(patterns)) {}

RegexSet::~RegexSet() = default;

Expected<std::unique_ptr<RegexSet>, RulePackError> RegexSet::compile(std::vector<std::string> patterns) {
  // An empty list gets no Impl, so match returns without adding any hits.
  if (patterns.empty()) return std::unique_ptr<RegexSet>(new RegexSet(nullptr, {}));
  auto impl = std::make_unique<Impl>(set_options());
  for (const std::string& p : patterns) {
    if (impl->set.Add(p, nullptr) < 0) return unexpected(RulePackError::InvalidRegex);
  }
  if (!impl->set.Compile()) return unexpected(RulePackError::InvalidRegex);
  return std::unique_ptr<RegexSet>(new RegexSet(std::move(impl), std::move(patterns)));
}

void RegexSet::match(std::string_view text, std::vector<int>& hits) const {
  if (!impl_) return;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) return;
  // A false result with kNoError means no pattern matched. Any other error kind discards the
  // partial hits and retries one pattern at a time.
  if (info.kind == RE2::Set::kNoError) return;
  hits.clear();
  match_one_by_one(text, hits);
}

void RegexSet::match_one_by_one(std::string_view text, std::vector<int>& hits) const {
  // call_once makes the lazy compile hold up under concurrent const callers. Patterns that fail to
  // compile on their own are skipped through ok().
  std::call_once(singles_once_, [this] {
    RE2::Options o = set_options();
    singles_.reserve(patterns_.size());
    for (const std::string& p : patterns_) singles_.push_back(std::make_unique<RE2>(p, o));
  });
  const re2::StringPiece piece(text.data(), text.size());
  for (std::size_t i = 0; i < singles_.size(); ++i)
    if (singles_[i]->ok() && RE2::PartialMatch(piece, *singles_[i])) hits.push_back(static_cast<int>(i));
}

}  // namespace qc::rulepack
