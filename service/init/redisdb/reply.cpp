/*
 * Turns hiredis replies into typed values, errors and cluster routing data. Raw bytes become owned
 * replies in ReadReplies; the converters then check a reply's type before touching its payload and
 * return a value or an error. Pipelines and transactions instead yield one Outcome per command,
 * whose reply shares ownership of the hiredis tree it lives in. The cluster parsers read
 * redirections and slot tables, and fall back to the host that answered when a node leaves out its
 * own. The functions keep no state between calls.
 */
#include "service/init/redisdb/reply.h"

#include <fmt/format.h>

#include <charconv>

#include "service/init/redisdb/slot.h"

namespace kesto::redisdb::internal {

namespace {

Error Malformed() { return Error::New("redis: malformed CLUSTER SLOTS reply"); }

}  // namespace

namespace {

// Kinds outside these six, such as the RESP3 maps and doubles, come out as "unknown".
const char* TypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "string";
    case REDIS_REPLY_ARRAY: return "array";
    case REDIS_REPLY_INTEGER: return "integer";
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_STATUS: return "status";
    case REDIS_REPLY_ERROR: return "error";
  }
  return "unknown";
}

}  // namespace

Error UnexpectedType(const redisReply* r) {
  return Error::New(fmt::format("redis: unexpected reply type {}", TypeName(r->type)));
}

// Reads the reply's text, so call it only once the type is known to be REDIS_REPLY_ERROR.
Error ServerError(const redisReply* r) { return Error::New(ReplyText(r)); }

Result<std::string> ToText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return {ReplyText(r), {}};
    case REDIS_REPLY_NIL: return {{}, Nil()};
    case REDIS_REPLY_ERROR: return {{}, ServerError(r)};
  }
  return {{}, UnexpectedType(r)};
}

Result<std::int64_t> ToInt(const redisReply* r) {
  // Only a real integer reply counts: the bulk string "42" is an UnexpectedType, not 42.
  if (r->type == REDIS_REPLY_INTEGER) return {static_cast<std::int64_t>(r->integer), {}};
  if (r->type == REDIS_REPLY_ERROR) return {0, ServerError(r)};
  if (r->type == REDIS_REPLY_NIL) return {0, Nil()};
  return {0, UnexpectedType(r)};
}

Result<bool> ToStatusOK(const redisReply* r) {
  auto t = ToText(r);
  if (t.Err) return {false, t.Err};
  // ToText also accepts bulk strings, so a bulk "OK" has to be turned away here. Another status,
  // such as "QUEUED", gives false without an error.
  if (r->type != REDIS_REPLY_STATUS) return {false, UnexpectedType(r)};
  return {t.Val == "OK", {}};
}

Result<std::vector<std::optional<std::string>>> ToOptList(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return {{}, ServerError(r)};
  if (r->type != REDIS_REPLY_ARRAY) return {{}, UnexpectedType(r)};
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type == REDIS_REPLY_NIL) {
      // A nil keeps its place as an empty optional, so position i of the result still matches
      // element i of the reply.
      out.emplace_back();
    } else if (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS) {
      out.emplace_back(ReplyText(e));
    } else {
      return {{}, UnexpectedType(e)};
    }
  }
  return {std::move(out), {}};
}

// Unlike ToText, nil is a value here and not an error, and an integer 42 becomes "42".
Result<std::optional<std::string>> ToOptText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return {ReplyText(r), {}};
    case REDIS_REPLY_INTEGER: return {std::to_string(r->integer), {}};
    case REDIS_REPLY_NIL: return {std::nullopt, {}};
    case REDIS_REPLY_ERROR: return {std::nullopt, ServerError(r)};
  }
  return {std::nullopt, UnexpectedType(r)};
}

Result<std::map<std::string, std::string>> ToStringMap(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return {{}, ServerError(r)};
  // Fields and values alternate, so an odd count can't be paired and is refused before the loop.
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) return {{}, UnexpectedType(r)};
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
    const redisReply* k = r->element[i];
    const redisReply* v = r->element[i + 1];
    if (k->type != REDIS_REPLY_STRING) return {{}, UnexpectedType(k)};
    if (v->type != REDIS_REPLY_STRING) return {{}, UnexpectedType(v)};
    // If a field repeats, the later value wins.
    out.insert_or_assign(ReplyText(k), ReplyText(v));
  }
  return {std::move(out), {}};
}

std::vector<Outcome> PlainOutcomes(std::vector<ReplyPtr> replies) {
  std::vector<Outcome> outs(replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The error text must be copied before the next line moves the reply out and leaves replies[i]
    // null. A failed command keeps both its reply and its err.
    if (replies[i]->type == REDIS_REPLY_ERROR) outs[i].err = ServerError(replies[i].get());
    outs[i].reply = SharedReply(std::move(replies[i]));
  }
  return outs;
}

// Splits the replies of MULTI, the queued commands and EXEC into one outcome per command.
Error TxOutcomes(std::vector<ReplyPtr> replies, std::size_t n, std::vector<Outcome>* outs) {
  // Sized before any check, so the caller finds n outcomes even when an error is returned.
  outs->assign(n, Outcome{});
  // For n = 3 there must be 5 replies: MULTI at 0, the commands at 1 to 3, EXEC at 4.
  if (replies.size() != n + 2) return Error::New("redis: transaction reply count mismatch");
  if (replies[0]->type == REDIS_REPLY_ERROR) return ServerError(replies[0].get());
  SharedReply exec(replies[n + 1].release(), internal::ReplyDeleter{});
  if (exec->type == REDIS_REPLY_ARRAY && exec->elements == n) {
    // Each outcome points at its element but shares ownership of the whole EXEC array, since
    // hiredis frees elements along with their parent. The array lives until the last outcome lets
    // go of it.
    for (std::size_t i = 0; i < n; ++i) {
      (*outs)[i].reply = SharedReply(exec, exec->element[i]);
      if (exec->element[i]->type == REDIS_REPLY_ERROR) (*outs)[i].err = ServerError(exec->element[i]);
    }
    return {};
  }
  // EXEC answers nil when a watched key changed and nothing was run.
  if (exec->type == REDIS_REPLY_NIL) return Error::New("redis: transaction failed");
  if (exec->type != REDIS_REPLY_ERROR) return UnexpectedType(exec.get());
  // EXECABORT: the commands refused while queuing carry their own error, the others EXEC's.
  const Error abort = ServerError(exec.get());
  for (std::size_t i = 0; i < n; ++i) {
    const redisReply* q = replies[i + 1].get();
    (*outs)[i].err = q->type == REDIS_REPLY_ERROR ? ServerError(q) : abort;
  }
  // Success here means the failure has been handed out per command, so callers must look at each
  // err.
  return {};
}

std::optional<Redirect> ParseRedirect(const redisReply* r, const std::string& from_addr) {
  if (r->type != REDIS_REPLY_ERROR) return std::nullopt;
  const std::string text = ReplyText(r);
  Redirect rd;
  std::string_view rest;
  if (StartsWith(text, "MOVED ")) {
    rest = std::string_view(text).substr(6);
  } else if (StartsWith(text, "ASK ")) {
    rd.ask = true;
    rest = std::string_view(text).substr(4);
  } else {
    return std::nullopt;
  }
  const auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const auto slot_text = rest.substr(0, sp);
  if (std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), rd.slot).ec != std::errc{} ||
      rd.slot < 0 || rd.slot >= kSlotCount)
    return std::nullopt;
  rd.addr = std::string(rest.substr(sp + 1));
  // A node that does not know its own address answers ":port": the host is the one we asked.
  if (StartsWith(rd.addr, ":")) {
    const auto colon = from_addr.rfind(':');
    rd.addr = from_addr.substr(0, colon) + rd.addr;
  }
  return rd;
}

// Ranges are appended as they are parsed, so after an error `out` may already hold the earlier
// ones.
Error ParseClusterSlots(const redisReply* r, const std::string& from, std::vector<SlotRange>* out) {
  if (r->type == REDIS_REPLY_ERROR) return ServerError(r);
  if (r->type != REDIS_REPLY_ARRAY) return UnexpectedType(r);
  const std::string from_host = from.substr(0, from.rfind(':'));
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    // The order matters: each count is checked before the elements it covers are read. Elements
    // past the third, the replicas, are ignored.
    if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 || e->element[0]->type != REDIS_REPLY_INTEGER ||
        e->element[1]->type != REDIS_REPLY_INTEGER || e->element[2]->type != REDIS_REPLY_ARRAY ||
        e->element[2]->elements < 2 || e->element[2]->element[0]->type != REDIS_REPLY_STRING ||
        e->element[2]->element[1]->type != REDIS_REPLY_INTEGER)
      return Malformed();
    const long long start = e->element[0]->integer;
    const long long end = e->element[1]->integer;
    // Together these bounds put both ends within 0 to kSlotCount - 1, so the narrowing to int
    // below loses nothing.
    if (start < 0 || end >= kSlotCount || start > end) return Malformed();
    std::string host = ReplyText(e->element[2]->element[0]);
    // An empty or "?" host: the node does not know its address; it is the one we asked.
    if (host.empty() || host == "?") host = from_host;
    // An IPv6 host needs brackets to stay apart from the port: "::1" with 6381 gives "[::1]:6381".
    // One taken from a bracketed `from` is left as it is.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string addr = fmt::format("{}:{}", host, e->element[2]->element[1]->integer);
    out->push_back({static_cast<int>(start), static_cast<int>(end), addr});
  }
  return {};
}

std::size_t ReadReplies(std::string_view bytes, std::vector<ReplyPtr>* out) {
  // As a connection reads: only replies that the limits let through whole reach the parser
  // (a refused header would otherwise have it allocate for the declared size).
  ReplyGuard guard;
  (void)guard.Feed(bytes);  // on refusal, the replies before the refused one still count
  const std::size_t whole = guard.replies();
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
  if (!reader || redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK) return 0;
  std::size_t n = 0;
  while (n < whole) {
    void* raw = nullptr;
    // hiredis reports an incomplete reply as REDIS_OK with a null pointer, so both have to be
    // tested.
    if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr) {
      if (raw) freeReplyObject(raw);
      return n;
    }
    out->emplace_back(static_cast<redisReply*>(raw));
    ++n;
  }
  return n;
}

bool ReadReply(std::string_view bytes, ReplyPtr* out) {
  std::vector<ReplyPtr> replies;
  // Parses all the bytes but keeps only the first reply; the others are freed on return. On
  // failure `out` is left untouched.
  if (ReadReplies(bytes, &replies) == 0) return false;
  *out = std::move(replies.front());
  return true;
}

}  // namespace kesto::redisdb::internal
