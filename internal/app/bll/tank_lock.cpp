#include "internal/app/bll/tank_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::bll {
namespace {

constexpr std::string_view kKeyPrefix = "kesto:lock:guan:";
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{100};

// 128 random bits as 32 hexadecimal digits: no two holders share an owner text.
std::string NewOwner() {
  std::random_device rd;
  std::array<std::uint32_t, 4> words{};
  for (auto& w : words) w = rd();
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

}  // namespace

RedisTankLock::RedisTankLock(std::shared_ptr<redisdb::Client> rdb, std::chrono::milliseconds lease)
    : rdb_(std::move(rdb)), lease_(lease) {}

std::string RedisTankLock::Key(std::string_view project, std::string_view tank_number) {
  std::string key;
  key.reserve(kKeyPrefix.size() + project.size() + 1 + tank_number.size());
  key.append(kKeyPrefix).append(project).append(":").append(tank_number);
  return key;
}

Error RedisTankLock::Acquire(const Context& ctx, std::string_view project, std::string_view tank_number,
                             std::function<void()>* release) {
  std::string key = Key(project, tank_number);
  std::string owner = NewOwner();
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto [taken, err] = rdb_->SetNX(ctx, key, owner, lease_);
    if (err) return err;
    if (taken) break;
    // Another upload of this tank holds the turn: wait for it, never past the deadline.
    auto remaining = ctx.Remaining();
    if (ctx.Expired() || (remaining && *remaining <= Context::Clock::duration::zero())) {
      return Error::New("context deadline exceeded");
    }
    auto wait = std::chrono::duration_cast<Context::Clock::duration>(pause);
    if (remaining) wait = std::min(wait, *remaining);
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, kLongestPause);
  }
  *release = [rdb = rdb_, key = std::move(key), owner = std::move(owner)] {
    // A turn not given back expires with its lease; the upload itself has succeeded or failed
    // already, so this is only recorded.
    if (Error err = rdb->Unlock(key, owner)) {
      logger::Errorf("释放罐容表锁[{}]失败:{}", logtext::Clip(key), logtext::Clip(err.message()));
    }
  };
  return {};
}

}  // namespace kesto::bll
