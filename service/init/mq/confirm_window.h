#pragma once
// What one RabbitMQ subscription has in flight, kept by its event loop (rabbit.h): the
// deliveries it has taken, in delivery order, and the publications of their conversions awaiting
// the broker's confirmation, in publication order. Not thread-safe: one loop owns it.
//
// A delivery is finished once it ended without a publication, or once its publication was
// settled — confirmed (basic.ack), refused (basic.nack), failed with its channel or connection,
// or past its deadline — and its completion has said how it ended. Take() then tells the loop
// what to send the broker: the deliveries to hand back (kRetry), one by one and first, and the
// last delivery tag of the longest finished prefix, to acknowledge with `multiple` (which must
// come after the hand-backs: it would acknowledge them too otherwise).
//
// Publication tags are the channel's confirm numbers: they count from 1 on every opening of the
// channel and increase in the order of AddPublished. A channel closed by the broker fails every
// outstanding publication (FailAll) before the next opening numbers from 1 again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "service/init/mq/mq.h"
#include "service/util/errors/error.h"

namespace kesto::mq {

class ConfirmWindow {
 public:
  using Completion = std::function<Disposition(const Error&)>;

  // A delivery that ended without a publication (`bytes`: what it counts against the bound).
  void AddEnded(std::uint64_t delivery_tag, Disposition disposition, std::size_t bytes);
  // A delivery whose conversion went out as publication `pub_tag`, to be settled by
  // `deadline_ms` (steady milliseconds); `complete` runs once, when it is settled.
  void AddPublished(std::uint64_t delivery_tag, std::uint64_t pub_tag, std::int64_t deadline_ms, std::size_t bytes,
                    Completion complete);

  // The broker's basic.ack (`refused` false) or basic.nack (true) of `pub_tag`, or of every
  // outstanding tag up to it with `multiple`. Tags no longer outstanding are ignored. Returns
  // the publications settled.
  std::size_t Confirm(std::uint64_t pub_tag, bool multiple, bool refused);
  // Fails every outstanding publication with `reason` (its channel or connection is gone).
  std::size_t FailAll(const std::string& reason);
  // Fails the outstanding publications at the head whose deadline is at or before `now_ms`,
  // with `reason`. Deadlines are checked at the head only: they rise with the publication order.
  std::size_t Expire(std::int64_t now_ms, const std::string& reason);
  // The oldest outstanding publication's deadline; 0 when none is outstanding.
  std::int64_t HeadDeadline() const;

  struct Acknowledgements {
    std::vector<std::uint64_t> hand_back;  // basic.nack(tag, requeue) each, first
    std::uint64_t ack_upto = 0;            // then basic.ack(ack_upto, multiple); 0: none
  };
  // What to send now; removes the finished prefix.
  Acknowledgements Take();
  // The consuming connection is gone and the broker has taken its deliveries back: the entries
  // held stay (their publications still settle and complete) but nothing is acknowledged or
  // handed back for them.
  void ForgetDeliveries();

  std::size_t size() const { return entries_.size(); }       // deliveries held
  std::size_t bytes() const { return bytes_; }               // their bytes
  std::size_t outstanding() const { return pending_.size(); }  // unsettled publications

 private:
  enum class State { kPending, kDone, kRetry };
  struct Entry {
    std::uint64_t delivery_tag = 0;
    bool acknowledgeable = true;  // false once ForgetDeliveries ran
    std::uint64_t pub_tag = 0;
    std::int64_t deadline_ms = 0;
    std::size_t bytes = 0;
    State state = State::kPending;
    Completion complete;
  };
  Entry& At(std::uint64_t seq) { return entries_[static_cast<std::size_t>(seq - base_)]; }
  const Entry& At(std::uint64_t seq) const { return entries_[static_cast<std::size_t>(seq - base_)]; }
  void Finish(Entry& e, Disposition d);
  void Settle(std::uint64_t seq, const Error& outcome);

  std::deque<Entry> entries_;         // in delivery order
  std::uint64_t base_ = 0;            // sequence number of entries_.front()
  std::deque<std::uint64_t> pending_; // sequence numbers of unsettled publications, in tag order
  std::vector<std::uint64_t> hand_back_;
  std::size_t bytes_ = 0;
};

}  // namespace kesto::mq
