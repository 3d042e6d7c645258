// Server replies of any shape through every conversion of the Redis client: a reply the client
// did not expect must give an error, never a crash or a read out of bounds. The same bytes, cut
// into pieces as a socket delivers them, through the reply limits and the parser together:
// where both accept the bytes they must agree on where each reply ends, and no reply that the
// limits let through may break one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/reply.h"
#include "service/init/redisdb/slot.h"

using namespace kesto::redisdb;

namespace {

// Depth of nested arrays and elements at all levels, as the client's limits count them.
void Measure(const redisReply* r, std::size_t depth, std::size_t* max_depth, std::int64_t* elements) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) return;
  *max_depth = std::max(*max_depth, depth + 1);
  *elements += static_cast<std::int64_t>(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) Measure(r->element[i], depth + 1, max_depth, elements);
}

void GuardAndParser(std::string_view bytes) {
  const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 64;
  internal::ReplyGuard guard;
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
  std::size_t parsed = 0;
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    const std::string_view piece = bytes.substr(off, step);
    if (guard.Feed(piece)) return;  // refused: the client drops the connection here
    if (redisReaderFeed(reader.get(), piece.data(), piece.size()) != REDIS_OK) return;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return;  // hiredis refuses it
      if (raw == nullptr) break;
      internal::ReplyPtr reply(static_cast<redisReply*>(raw));
      std::size_t depth = 0;
      std::int64_t elements = 0;
      Measure(reply.get(), 0, &depth, &elements);
      if (depth > internal::kMaxReplyDepth || elements > internal::kMaxReplyElements) __builtin_trap();
      ++parsed;
    }
  }
  if (parsed != guard.replies()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)KeySlot(bytes);
  GuardAndParser(bytes);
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
