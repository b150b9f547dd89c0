#pragma once
// The fake-address map and the learnt real addresses of one connection.
// Not locked: the DNS engine guards it with its state lock. Instants are
// passed in so the expiry rules can be tested without waiting.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/dns_error.h"
#include "dns/dns_message.h"
#include "kit/expected.h"

namespace qc::dns {

class DnsState {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  static constexpr std::size_t kMaxFakeNames = 65'536;
  static constexpr std::size_t kMaxAnswers = 16'384;
  // 198.18.0.1 to 198.19.255.254: the /15 without its first and last address.
  static constexpr std::uint32_t kFakeBase = 0xC6120001;  // 198.18.0.1
  static constexpr std::uint32_t kFakeCount = 131'070;
  static constexpr std::uint32_t kMinAnswerTtl = 1;
  static constexpr std::uint32_t kMaxAnswerTtl = 600;

  // The name's fake address, allocating the next free one for a new name
  // (oldest name evicted at the bound). The name is not validated here.
  Expected<boost::asio::ip::address_v4, DnsError> fake_ip_for(const std::string& name, Instant now);

  // Remembers each answer under name until now + clamp(ttl, 1, 600) s.
  void remember(const std::string& name, const std::vector<AddressAnswer>& answers, Instant now);

  // A fake mapping first (IPv4 only), then the learnt answers.
  std::optional<std::string> domain_for(const boost::asio::ip::address& address, Instant now);

  std::size_t fake_count() const noexcept { return fake_by_name_.size(); }
  std::size_t answer_count() const noexcept { return answers_.size(); }
  std::uint32_t next_fake() const noexcept { return next_fake_; }
  // Queue lengths, for the tests of their bounds.
  std::size_t answer_order_records() const noexcept { return answer_order_.size(); }
  std::size_t expiry_records() const noexcept { return expiry_heap_.size(); }

 private:
  struct Answer {
    std::string name;
    Instant expiry;
    std::uint64_t seq = 0;  // the insertion that set this entry
  };
  struct Record {
    boost::asio::ip::address address;
    std::uint64_t seq = 0;
  };
  struct Expiry {
    Instant at;
    Record record;
  };

  // Removes the answers whose expiry is not after now, in expiry order; it
  // touches only what has expired (no pass over every entry).
  void sweep(Instant now);
  bool live(const Record& record) const;
  // Drops records whose entry has been replaced or removed, once a queue
  // holds twice as many records as the map can hold entries.
  void compact_if_needed();

  std::unordered_map<std::string, std::uint32_t> fake_by_name_;
  std::unordered_map<std::uint32_t, std::string> name_by_fake_;
  std::deque<std::string> name_order_;
  std::unordered_map<boost::asio::ip::address, Answer> answers_;
  std::deque<Record> answer_order_;
  std::vector<Expiry> expiry_heap_;  // min-heap on `at`
  std::uint32_t next_fake_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace qc::dns
