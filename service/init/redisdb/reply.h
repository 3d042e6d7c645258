#pragma once
// Server replies turned into values and errors. Internal to redisdb. Every function checks the
// reply's type before reading it: an answer of an unexpected shape is an error, never a crash.

#include <hiredis/hiredis.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"

namespace kesto::redisdb::internal {

// A reply owned together with the reply it is part of (an element of EXEC's array).
using SharedReply = std::shared_ptr<const redisReply>;

// What one queued command of a pipeline ended with: a reply, or an error (an error reply of
// the server or a failed exchange).
struct Outcome {
  SharedReply reply;
  Error err;
};

inline bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline std::string ReplyText(const redisReply* r) { return std::string(r->str, r->len); }

Error UnexpectedType(const redisReply* r);
// The error of an error reply: the server's own text ("WRONGTYPE ...", "NOSCRIPT ...").
Error ServerError(const redisReply* r);

// Bulk or status text; nil is Nil().
Result<std::string> ToText(const redisReply* r);
Result<std::int64_t> ToInt(const redisReply* r);
// A status reply: true when it is "OK".
Result<bool> ToStatusOK(const redisReply* r);
// An array of texts and nils (HMGET).
Result<std::vector<std::optional<std::string>>> ToOptList(const redisReply* r);
// A flat array of field, value, ... (HGETALL).
Result<std::map<std::string, std::string>> ToStringMap(const redisReply* r);
// A reply of a pipelined command as text: integers in decimal, nil as an empty optional.
Result<std::optional<std::string>> ToOptText(const redisReply* r);

// One outcome per reply of a plain pipeline.
std::vector<Outcome> PlainOutcomes(std::vector<ReplyPtr> replies);
// Splits the replies of MULTI, the n queued commands and EXEC into one outcome per command.
Error TxOutcomes(std::vector<ReplyPtr> replies, std::size_t n, std::vector<Outcome>* outs);

// A redirection answer: "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  int slot = -1;
  std::string addr;
};
// The redirection in `r`, if it is one; `from_addr` is the node that answered (a node that
// does not know its own host answers ":port").
std::optional<Redirect> ParseRedirect(const redisReply* r, const std::string& from_addr);

// Slots start..end (inclusive) served by the master at `addr`.
struct SlotRange {
  int start = 0;
  int end = 0;
  std::string addr;
};
// The masters of a CLUSTER SLOTS reply received from `from_addr`.
Error ParseClusterSlots(const redisReply* r, const std::string& from_addr, std::vector<SlotRange>* out);

// Reads one reply from raw RESP bytes (for tests and fuzzing). False when the bytes hold no
// complete, well-formed reply.
bool ReadReply(std::string_view bytes, ReplyPtr* out);
// Reads every complete reply from raw RESP bytes, up to the first malformed, incomplete or
// over-limit one (ReplyGuard); returns how many were appended to `out`.
std::size_t ReadReplies(std::string_view bytes, std::vector<ReplyPtr>* out);

}  // namespace kesto::redisdb::internal
