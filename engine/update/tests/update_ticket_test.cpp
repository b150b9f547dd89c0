/*
 * Tests the ticket book and ticket states. Each begin numbers its ticket and supersedes the
 * current one. Finishing matches by identity, so an older ticket finishing leaves the newer one
 * current. A ticket reads as cancelled once either the caller's token or its own token is
 * cancelled.
 */
#include <gtest/gtest.h>

#include "update/update_ticket.h"

namespace qc::update {
namespace {

TEST(UpdateTicket, NewerBeginSupersedesOlderAndFinishIsByIdentity) {
  TicketBook book;
  auto first = std::make_shared<UpdateTicket>();
  auto second = std::make_shared<UpdateTicket>();
  EXPECT_EQ(book.begin(first), 1u);
  EXPECT_EQ(first->state(), TicketState::in_progress);
  EXPECT_EQ(book.begin(second), 2u);
  // Supersession also cancels the token, but reads as superseded.
  EXPECT_EQ(first->state(), TicketState::superseded);
  EXPECT_TRUE(first->token().is_cancelled());
  EXPECT_EQ(second->state(), TicketState::in_progress);
  book.finish(first);  // the older one finishing leaves the newer current
  EXPECT_EQ(book.current(), second);
  book.finish(second);
  EXPECT_FALSE(book.current());
  // The sequence counts begins and finishing does not lower it: two begins leave it at 2.
  EXPECT_EQ(book.sequence(), 2u);
}

TEST(UpdateTicket, CallerTokenCancels) {
  contract::CancellationToken caller;
  UpdateTicket ticket(caller);
  EXPECT_EQ(ticket.state(), TicketState::in_progress);
  caller.cancel();
  EXPECT_EQ(ticket.state(), TicketState::cancelled);
  UpdateTicket own;
  own.token().cancel();
  EXPECT_EQ(own.state(), TicketState::cancelled);
}

}  // namespace
}  // namespace qc::update
