// Server replies of any shape through every conversion of the Redis client: a reply the client
// did not expect must give an error, never a crash or a read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/init/redisdb/reply.h"
#include "service/init/redisdb/slot.h"

using namespace kesto::redisdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)KeySlot(bytes);
  std::vector<internal::ReplyPtr> replies;
  internal::ReadReplies(bytes, &replies);
  for (const auto& r : replies) {
    (void)internal::ToText(r.get());
    (void)internal::ToInt(r.get());
    (void)internal::ToStatusOK(r.get());
    (void)internal::ToOptList(r.get());
    (void)internal::ToStringMap(r.get());
    (void)internal::ToOptText(r.get());
    (void)internal::ParseRedirect(r.get(), "127.0.0.1:7000");
    std::vector<internal::SlotRange> ranges;
    (void)internal::ParseClusterSlots(r.get(), "127.0.0.1:7000", &ranges);
    for (const auto& range : ranges) {
      if (range.start < 0 || range.end >= kSlotCount || range.start > range.end) __builtin_trap();
    }
  }
  if (replies.size() >= 2) {
    const std::size_t n = replies.size() - 2;
    std::vector<internal::Outcome> outs;
    if (!internal::TxOutcomes(std::move(replies), n, &outs)) {
      for (const auto& o : outs) {
        if (o.reply) (void)internal::ToOptText(o.reply.get());
      }
    }
  }
  return 0;
}
