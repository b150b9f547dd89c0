/*
 * Tracks one connection's update sequence: begin supersedes any other current ticket, and finish
 * clears only a matching one.
 */
#include "update/update_ticket.h"

namespace qc::update {

std::uint64_t TicketBook::begin(const SharedTicket& ticket) {
  ++sequence_;
  if (current_ && current_ != ticket) current_->supersede();
  current_ = ticket;
  return sequence_;
}

void TicketBook::finish(const SharedTicket& ticket) noexcept {
  if (current_ == ticket) current_.reset();
}

}  // namespace qc::update
