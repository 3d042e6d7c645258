#pragma once
// The turn of one tank across every instance of the service that shares the store.
//
// An upload looks its tank number up and then inserts or replaces the document: two steps
// that must not interleave with another upload of the same tank, in this process or in
// another instance, or two first uploads both insert and the project is left with two tables
// for one tank. TankLock is that turn; RedisTankLock takes it in the shared Redis:
//
//   key    "kesto:lock:guan:<project>:<tank number>"
//   value  a random owner text of this holder (128 bits, hexadecimal)
//   taken  SET key owner NX PX <lease>, retried with a short back-off until the caller's
//          deadline
//   given  back by compare-and-delete (the key goes only while it still holds this owner),
//          so a holder whose lease ran out never releases a later holder's turn
//
// The lease (60 s) outlasts the upload's deadline over its store operations (30 s), so the
// turn cannot run out while its holder may still write. A holder that dies leaves the key to
// expire with its lease.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::redisdb {
class Client;
}

namespace kesto::bll {

class TankLock {
 public:
  virtual ~TankLock() = default;
  // Waits for the turn of (project, tank number) until `ctx`'s deadline. On success
  // `*release` gives the turn back (call it once). Errors: the store's error text, or
  // "context deadline exceeded" when the deadline passed first.
  virtual Error Acquire(const Context& ctx, std::string_view project, std::string_view tank_number,
                        std::function<void()>* release) = 0;
};

inline constexpr std::chrono::milliseconds kTankLockLease{60000};

class RedisTankLock : public TankLock {
 public:
  explicit RedisTankLock(std::shared_ptr<redisdb::Client> rdb, std::chrono::milliseconds lease = kTankLockLease);

  Error Acquire(const Context& ctx, std::string_view project, std::string_view tank_number,
                std::function<void()>* release) override;

  // The key of (project, tank number).
  static std::string Key(std::string_view project, std::string_view tank_number);

 private:
  std::shared_ptr<redisdb::Client> rdb_;
  std::chrono::milliseconds lease_;
};

}  // namespace kesto::bll
