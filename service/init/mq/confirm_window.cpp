/*
 * Keeps deliveries in arrival order in one queue and the sequence numbers of those awaiting a
 * publication in another, so publications can settle in any order while acknowledgement follows
 * delivery order. Confirm, FailAll and Expire each take numbers off the pending queue and pass
 * them to Settle, which runs the completion and records its verdict through Finish. Take then
 * collects hand-backs and releases the finished prefix along with its bytes.
 */
#include "service/init/mq/confirm_window.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::mq {

void ConfirmWindow::AddEnded(std::uint64_t delivery_tag, Disposition disposition, std::size_t bytes) {
  Entry& e = entries_.emplace_back();
  e.delivery_tag = delivery_tag;
  e.bytes = bytes;
  bytes_ += bytes;
  Finish(e, disposition);
}

void ConfirmWindow::AddPublished(std::uint64_t delivery_tag, std::uint64_t pub_tag, std::int64_t deadline_ms,
                                 std::size_t bytes, Completion complete) {
  Entry& e = entries_.emplace_back();
  e.delivery_tag = delivery_tag;
  e.pub_tag = pub_tag;
  e.deadline_ms = deadline_ms;
  e.bytes = bytes;
  e.complete = std::move(complete);
  bytes_ += bytes;
  // A sequence number is base_ plus the index, so it still finds its entry after Take pops from
  // the front: with base_ 3 and one entry held, the number is 3.
  pending_.push_back(base_ + entries_.size() - 1);
}

void ConfirmWindow::Finish(Entry& e, Disposition d) {
  e.state = d == Disposition::kRetry ? State::kRetry : State::kDone;
  // Tags queue in the order they finish, not in delivery order, and may lie behind entries that
  // are still pending.
  if (e.state == State::kRetry && e.acknowledgeable) hand_back_.push_back(e.delivery_tag);
}

void ConfirmWindow::Settle(std::uint64_t seq, const Error& outcome) {
  Entry& e = At(seq);
  Disposition d = Disposition::kDone;
  // Moved out so that whatever the completion captured is freed when Settle returns, not when Take
  // removes the entry.
  Completion complete = std::move(e.complete);
  e.complete = nullptr;
  if (complete) {
    // The completion is the handler's code: whatever escapes it must not end the loop, and the
    // same delivery would fail the same way again, so it counts as handled.
    try {
      d = complete(outcome);
    } catch (const std::exception& ex) {
      logger::Errorf("MQ handler exception: {}", logtext::Clip(ex.what()));
    } catch (...) {
      logger::Errorf("MQ handler exception: {}", "unknown");
    }
  }
  // The entry stayed kPending during the completion, so Take could not have removed it.
  Finish(At(seq), d);
}

std::size_t ConfirmWindow::Confirm(std::uint64_t pub_tag, bool multiple, bool refused) {
  const Error outcome = refused ? Error::New("rabbitmq publication refused by the broker (basic.nack)") : Error{};
  std::size_t settled = 0;
  if (multiple) {
    while (!pending_.empty() && At(pending_.front()).pub_tag <= pub_tag) {
      const std::uint64_t seq = pending_.front();
      // Removed before settling, so the completion already sees this publication as no longer
      // outstanding.
      pending_.pop_front();
      Settle(seq, outcome);
      ++settled;
    }
    return settled;
  }
  // The broker confirms in order almost always: the head first, a search otherwise.
  auto it = std::lower_bound(pending_.begin(), pending_.end(), pub_tag,
                             [this](std::uint64_t seq, std::uint64_t tag) { return At(seq).pub_tag < tag; });
  // An expired or already settled tag ends here, so a late confirmation cannot run a completion
  // twice.
  if (it == pending_.end() || At(*it).pub_tag != pub_tag) return 0;
  const std::uint64_t seq = *it;
  pending_.erase(it);
  Settle(seq, outcome);
  return 1;
}

std::size_t ConfirmWindow::FailAll(const std::string& reason) {
  const Error outcome = Error::New(reason);
  std::size_t settled = 0;
  while (!pending_.empty()) {
    const std::uint64_t seq = pending_.front();
    pending_.pop_front();
    Settle(seq, outcome);
    ++settled;
  }
  return settled;
}

std::size_t ConfirmWindow::Expire(std::int64_t now_ms, const std::string& reason) {
  std::size_t settled = 0;
  while (!pending_.empty() && At(pending_.front()).deadline_ms <= now_ms) {
    const std::uint64_t seq = pending_.front();
    pending_.pop_front();
    Settle(seq, Error::New(reason));
    ++settled;
  }
  return settled;
}

std::int64_t ConfirmWindow::HeadDeadline() const {
  return pending_.empty() ? 0 : At(pending_.front()).deadline_ms;
}

ConfirmWindow::Acknowledgements ConfirmWindow::Take() {
  Acknowledgements out;
  // Swapping empties the member, so a retry stuck behind a pending entry is reported once, though
  // its entry stays held.
  out.hand_back.swap(hand_back_);
  while (!entries_.empty() && entries_.front().state != State::kPending) {
    const Entry& e = entries_.front();
    // A retry does not advance the tag: done 1, retry 2 gives 1, while a done 3 after them gives
    // 3.
    if (e.state == State::kDone && e.acknowledgeable) out.ack_upto = e.delivery_tag;
    bytes_ -= e.bytes;
    entries_.pop_front();
    ++base_;
  }
  return out;
}

void ConfirmWindow::ForgetDeliveries() {
  for (Entry& e : entries_) e.acknowledgeable = false;
  hand_back_.clear();
}

}  // namespace kesto::mq
