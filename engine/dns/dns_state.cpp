/*
 * Keeps two bounded maps: names to fake IPv4 addresses, and learnt real addresses to names with
 * expiry. Fake addresses are evicted in allocation order. Each learnt answer carries a sequence
 * number, and both the FIFO queue and the expiry heap refer to it by address and number. Queue or
 * heap records whose number no longer matches the map entry are stale and ignored. Every public
 * call first sweeps expired answers at the given instant.
 */
#include "dns/dns_state.h"

#include <algorithm>

namespace qc::dns {
namespace {

// Used as the heap comparator so that std heap functions, which build a max-heap, keep the
// earliest expiry at the front.
bool later(const auto& a, const auto& b) { return a.at > b.at; }

}  // namespace

bool DnsState::live(const Record& record) const {
  const auto it = answers_.find(record.address);
  // An entry overwritten by insert_or_assign gets a new seq, so older queue and heap records for
  // the same address fail this check.
  return it != answers_.end() && it->second.seq == record.seq;
}

void DnsState::sweep(Instant now) {
  while (!expiry_heap_.empty() && expiry_heap_.front().at <= now) {
    // pop_heap moves the earliest expiry to the back, where it is read and removed.
    std::pop_heap(expiry_heap_.begin(), expiry_heap_.end(), [](const Expiry& a, const Expiry& b) { return later(a, b); });
    const Record record = expiry_heap_.back().record;
    expiry_heap_.pop_back();
    // A stale record is dropped without touching the map, so a refreshed answer is not removed by
    // its old expiry.
    if (live(record)) answers_.erase(record.address);
  }
}

void DnsState::compact_if_needed() {
  // With kMaxAnswers at 16,384, compaction starts once a queue holds more than 32,768 records.
  if (answer_order_.size() > 2 * kMaxAnswers) {
    std::erase_if(answer_order_, [this](const Record& r) { return !live(r); });
  }
  if (expiry_heap_.size() > 2 * kMaxAnswers) {
    std::erase_if(expiry_heap_, [this](const Expiry& e) { return !live(e.record); });
    // erase_if breaks the heap order, so the heap is rebuilt.
    std::make_heap(expiry_heap_.begin(), expiry_heap_.end(), [](const Expiry& a, const Expiry& b) { return later(a, b); });
  }
}

Expected<boost::asio::ip::address_v4, DnsError> DnsState::fake_ip_for(const std::string& name, Instant now) {
  sweep(now);
  if (const auto it = fake_by_name_.find(name); it != fake_by_name_.end())
    return boost::asio::ip::address_v4(it->second);
  // Names are evicted oldest first until there is room; name_order_ gets each name once, when it
  // is allocated.
  while (fake_by_name_.size() >= kMaxFakeNames && !name_order_.empty()) {
    const std::string oldest = std::move(name_order_.front());
    name_order_.pop_front();
    if (const auto it = fake_by_name_.find(oldest); it != fake_by_name_.end()) {
      name_by_fake_.erase(it->second);
      fake_by_name_.erase(it);
    }
  }
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t tries = 0; tries < kFakeCount; ++tries) {
    const std::uint32_t candidate = kFakeBase + next_fake_ % kFakeCount;
    ++next_fake_;
    if (!name_by_fake_.contains(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return unexpected(DnsError::FakeIpExhausted);
  name_by_fake_.emplace(*chosen, name);
  name_order_.push_back(name);
  fake_by_name_.emplace(name, *chosen);
  return boost::asio::ip::address_v4(*chosen);
}

void DnsState::remember(const std::string& name, const std::vector<AddressAnswer>& answers, Instant now) {
  sweep(now);
  for (const AddressAnswer& answer : answers) {
    // Evicts the oldest learnt answers until there is room; stale queue records are popped without
    // erasing anything.
    while (answers_.size() >= kMaxAnswers && !answer_order_.empty()) {
      const Record oldest = answer_order_.front();
      answer_order_.pop_front();
      if (live(oldest)) answers_.erase(oldest.address);
    }
    // For example, a TTL of 0 is kept 1 s and a TTL of 3,600 is kept 600 s.
    const std::uint32_t ttl = std::clamp(answer.ttl, kMinAnswerTtl, kMaxAnswerTtl);
    const Instant expiry = now + std::chrono::seconds(ttl);
    const std::uint64_t seq = ++next_seq_;
    // A repeated address takes the new name and expiry; its earlier records become stale through
    // the new seq.
    answers_.insert_or_assign(answer.address, Answer{name, expiry, seq});
    answer_order_.push_back({answer.address, seq});
    expiry_heap_.push_back({expiry, {answer.address, seq}});
    std::push_heap(expiry_heap_.begin(), expiry_heap_.end(), [](const Expiry& a, const Expiry& b) { return later(a, b); });
    compact_if_needed();
  }
}

std::optional<std::string> DnsState::domain_for(const boost::asio::ip::address& address, Instant now) {
  sweep(now);
  if (address.is_v4()) {
    // Fake mappings have no expiry and win over a learnt answer for the same IPv4 address.
    if (const auto it = name_by_fake_.find(address.to_v4().to_uint()); it != name_by_fake_.end()) return it->second;
  }
  if (const auto it = answers_.find(address); it != answers_.end()) return it->second.name;
  return std::nullopt;
}

}  // namespace qc::dns
