// The confirmation window of a converting RabbitMQ subscription, alone: which deliveries are
// acknowledged, which handed back, and which publications fail, for the broker's answers in the
// orders it may send them.

#include "service/init/mq/confirm_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kesto::mq {
namespace {

using ::testing::ElementsAreArray;

// One step of a case.
struct Op {
  enum Kind { kEnded, kPublished, kConfirm, kNack, kFailAll, kExpire, kForget, kTake } kind;
  std::uint64_t a = 0;  // delivery tag (kEnded, kPublished), publication tag (kConfirm, kNack), now (kExpire)
  std::uint64_t b = 0;  // publication tag (kPublished); multiple (kConfirm, kNack); retry (kEnded)
  std::int64_t deadline = 1000;
  // kTake: what must be sent.
  std::vector<std::uint64_t> hand_back = {};
  std::uint64_t ack_upto = 0;
};
Op Ended(std::uint64_t d, bool retry = false) { return {Op::kEnded, d, retry}; }
Op Published(std::uint64_t d, std::uint64_t p, std::int64_t deadline = 1000) {
  return {Op::kPublished, d, p, deadline};
}
Op Confirm(std::uint64_t p, bool multiple = false) { return {Op::kConfirm, p, multiple}; }
Op Nack(std::uint64_t p, bool multiple = false) { return {Op::kNack, p, multiple}; }
Op FailAll() { return {Op::kFailAll}; }
Op Expire(std::uint64_t now) { return {Op::kExpire, now}; }
Op Forget() { return {Op::kForget}; }
Op Take(std::vector<std::uint64_t> hand_back, std::uint64_t ack_upto) {
  Op op{Op::kTake};
  op.hand_back = std::move(hand_back);
  op.ack_upto = ack_upto;
  return op;
}

TEST(ConfirmWindow, SettlesAcknowledgesAndHandsBack) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // How each published delivery's completion was told it ended ("ok" or the error).
    std::map<std::uint64_t, std::string> completed;
  };
  const std::string refused = "rabbitmq publication refused by the broker (basic.nack)";
  const std::string closed = "Exception (404) Reason: \"NOT_FOUND - no exchange\"";
  const std::string late = "not confirmed in time";
  const std::vector<Case> cases = {
      {"single acknowledgements, one out of order: only the finished prefix is acknowledged",
       {Published(1, 1), Published(2, 2), Published(3, 3), Confirm(1), Take({}, 1), Confirm(3), Take({}, 0),
        Confirm(2), Take({}, 3)},
       {{1, "ok"}, {2, "ok"}, {3, "ok"}}},
      {"multiple acknowledgement settles the prefix; a delivery without publication rides along",
       {Published(1, 1), Ended(2), Published(3, 2), Published(4, 3), Confirm(2, true), Take({}, 3),
        Confirm(3, true), Take({}, 4)},
       {{1, "ok"}, {3, "ok"}, {4, "ok"}}},
      {"nack in the middle: handed back before the acknowledgement that passes it",
       {Published(1, 1), Published(2, 2), Published(3, 3), Confirm(1), Nack(2), Confirm(3), Take({2}, 3)},
       {{1, "ok"}, {2, refused}, {3, "ok"}}},
      {"multiple nack refuses the whole prefix",
       {Published(1, 1), Published(2, 2), Ended(3), Nack(2, true), Take({1, 2}, 3)},
       {{1, refused}, {2, refused}}},
      {"deadline at the head: the late one fails, the next is still confirmed",
       {Published(1, 1, 100), Published(2, 2, 200), Expire(150), Take({1}, 0), Expire(199), Confirm(2),
        Take({}, 2), Confirm(1)},
       {{1, late}, {2, "ok"}}},
      {"channel closed with publications outstanding: they fail with its reason; the next opening "
       "numbers from 1",
       {Ended(1), Published(2, 1), Published(3, 2), Ended(4), Confirm(1), FailAll(), Take({3}, 4), Published(5, 1),
        Confirm(1), Take({}, 5)},
       {{2, "ok"}, {3, closed}, {5, "ok"}}},
      {"consuming connection lost: publications still complete, nothing is acknowledged for it",
       {Published(7, 1), Published(8, 2), Forget(), Confirm(2, true), Take({}, 0), Ended(1), Take({}, 1)},
       {{7, "ok"}, {8, "ok"}}},
      {"a delivery that ended asking for a retry is handed back, the rest acknowledged",
       {Ended(1, true), Ended(2), Take({1}, 2)},
       {}},
      {"confirmations of nothing outstanding are ignored",
       {Confirm(9), Confirm(9, true), Nack(4), Ended(1), Take({}, 1)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmWindow w;
    std::map<std::uint64_t, std::string> completed;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::kEnded:
          w.AddEnded(op.a, op.b != 0 ? Disposition::kRetry : Disposition::kDone, 10);
          break;
        case Op::kPublished: {
          const std::uint64_t d = op.a;
          w.AddPublished(d, op.b, op.deadline, 10, [&completed, d](const Error& err) {
            EXPECT_EQ(completed.count(d), 0u) << "completed twice: " << d;
            completed[d] = err ? err.message() : "ok";
            return err ? Disposition::kRetry : Disposition::kDone;
          });
          break;
        }
        case Op::kConfirm:
        case Op::kNack:
          w.Confirm(op.a, op.b != 0, op.kind == Op::kNack);
          break;
        case Op::kFailAll:
          w.FailAll(closed);
          break;
        case Op::kExpire:
          w.Expire(static_cast<std::int64_t>(op.a), late);
          break;
        case Op::kForget:
          w.ForgetDeliveries();
          break;
        case Op::kTake: {
          ConfirmWindow::Acknowledgements acks = w.Take();
          EXPECT_THAT(acks.hand_back, ElementsAreArray(op.hand_back));
          EXPECT_EQ(acks.ack_upto, op.ack_upto);
          break;
        }
      }
    }
    EXPECT_EQ(completed, c.completed);
    // Every case ends with everything settled and taken: nothing held, no bytes counted.
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.bytes(), 0u);
    EXPECT_EQ(w.outstanding(), 0u);
    EXPECT_EQ(w.HeadDeadline(), 0);
  }
}

// The window's bound counts what is held until it is taken, finished or not, with its bytes;
// the head deadline is the oldest outstanding publication's.
TEST(ConfirmWindow, HoldsUntilTakenAndReportsTheHeadDeadline) {
  ConfirmWindow w;
  w.AddPublished(1, 1, 500, 100, [](const Error&) { return Disposition::kDone; });
  w.AddEnded(2, Disposition::kDone, 50);
  w.AddPublished(3, 2, 700, 25, [](const Error&) { return Disposition::kDone; });
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w.bytes(), 175u);
  EXPECT_EQ(w.outstanding(), 2u);
  EXPECT_EQ(w.HeadDeadline(), 500);
  w.Confirm(1, false, false);
  EXPECT_EQ(w.HeadDeadline(), 700);
  EXPECT_EQ(w.size(), 3u);  // settled, not yet taken
  EXPECT_EQ(w.Take().ack_upto, 2u);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.bytes(), 25u);
}

}  // namespace
}  // namespace kesto::mq
