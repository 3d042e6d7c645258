#include "service/init/mongodb/mongodb.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "service/logger/logger.h"

// The driver's own way of opening a connection (TCP or a Unix socket, then TLS as the URI
// and the client's TLS options say). Exported by libmongoc but declared only in its private
// headers; the deadline-aware initiator below wraps what it returns.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data, bson_error_t* error);

namespace kesto::mongodb {

Bson NewBson() { return Bson(bson_new()); }
Bson CopyBson(const bson_t* doc) { return Bson(bson_copy(doc)); }

namespace {

// Every driver handle is owned by one of these; nothing else calls the driver's free
// functions.
struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using Pool = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A reply document filled by a driver call: initialised by the call in every case and
// destroyed here.
class Reply {
 public:
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // For calls that initialise the reply themselves: the earlier empty document is dropped.
  bson_t* fresh() {
    bson_destroy(&doc_);
    return &doc_;
  }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// The server descriptions of a topology, freed together.
class ServerDescriptions {
 public:
  explicit ServerDescriptions(const mongoc_client_t* client)
      : sds_(mongoc_client_get_server_descriptions(client, &n_)) {}
  ~ServerDescriptions() { mongoc_server_descriptions_destroy_all(sds_, n_); }
  ServerDescriptions(const ServerDescriptions&) = delete;
  ServerDescriptions& operator=(const ServerDescriptions&) = delete;
  size_t size() const { return n_; }
  mongoc_server_description_t* operator[](size_t i) const { return sds_[i]; }

 private:
  size_t n_ = 0;
  mongoc_server_description_t** sds_;
};

const char kDeadlineExceeded[] = "context deadline exceeded";

// Driver errors become errors with the driver's text, converted here only.
Error FromDriver(const bson_error_t& e) { return Error::New(e.message); }

Error CheckName(std::string_view name, std::string_view what) {
  if (name.empty()) return Error::New(fmt::format("{} name cannot be empty", what));
  if (name.find('\0') != std::string_view::npos)
    return Error::New(fmt::format("{} name cannot contain a NUL byte", what));
  return {};
}

void ForwardDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;  // info, debug and trace stay quiet
  logger::PlainLog(level == MONGOC_LOG_LEVEL_WARNING ? logger::kWarn : logger::kError,
                   fmt::format("mongoc {}: {}", domain ? domain : "", message ? message : ""));
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(ForwardDriverLog, nullptr);
  });
}

}  // namespace

void ReleaseDriver() { mongoc_cleanup(); }

namespace {

// The write errors of a write command's reply, in the words of the platform's other clients.
Error WriteErrors(const bson_t* reply) {
  bson_iter_t it;
  std::string errors;
  if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_t item;
    if (bson_iter_recurse(&it, &item)) {
      while (bson_iter_next(&item)) {
        bson_iter_t msg;
        if (BSON_ITER_HOLDS_DOCUMENT(&item) && bson_iter_recurse(&item, &msg) &&
            bson_iter_find(&msg, "errmsg") && BSON_ITER_HOLDS_UTF8(&msg)) {
          if (!errors.empty()) errors += ", ";
          errors += bson_iter_utf8(&msg, nullptr);
        }
      }
    }
    if (errors.empty()) errors = "unknown write error";
    return Error::New("write exception: write errors: [" + errors + "]");
  }
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t msg;
    std::string text = "unknown write concern error";
    if (bson_iter_recurse(&it, &msg) && bson_iter_find(&msg, "errmsg") && BSON_ITER_HOLDS_UTF8(&msg))
      text = bson_iter_utf8(&msg, nullptr);
    return Error::New("write exception: write concern error: " + text);
  }
  return {};
}

std::int64_t IntField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

// The deadline of the operation that a pooled client is running, seen by the connections
// that client opens. Only the thread that has borrowed the client touches it.
struct DeadlineSlot {
  mongoc_client_t* client = nullptr;
  std::optional<Context::Clock::time_point> deadline;
  bool cut = false;  // an I/O or connection attempt of the current operation stopped at the deadline
};

// Whole milliseconds left before `deadline`, rounded up; 0 or less once it has passed.
std::int64_t MillisLeft(Context::Clock::time_point deadline) {
  auto left = deadline - Context::Clock::now();
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// A connection of a pooled client: the driver's stream, with every wait of a read or a write
// shortened to the time left before the slot's deadline. The driver passes its socket time
// limit (socketTimeoutMS) to each call; without this the deadline would stop mattering once
// a command is sent.
struct DeadlineStream {
  mongoc_stream_t vtable;  // first, so that the driver's stream pointer is this object
  mongoc_stream_t* base = nullptr;
  DeadlineSlot* slot = nullptr;
  bool cut = false;        // the last read or write stopped at the deadline
  bool shortened = false;  // the last read or write was given the time left as its limit

  static DeadlineStream* Of(mongoc_stream_t* s) { return reinterpret_cast<DeadlineStream*>(s); }

  // Shortens `timeout_msec` (negative or 0: no limit) to the time left. False when the
  // deadline has passed: the call fails at once as timed out.
  bool Limit(int32_t& timeout_msec) {
    cut = shortened = false;
    if (!slot->deadline) return true;
    std::int64_t left = MillisLeft(*slot->deadline);
    if (left <= 0) {
      cut = slot->cut = true;
      errno = ETIMEDOUT;
      return false;
    }
    if (timeout_msec <= 0 || left < timeout_msec) {
      timeout_msec = static_cast<int32_t>(left);
      shortened = true;
    }
    return true;
  }
  // After a read or write that fell short: whether the deadline stopped it.
  void Check() {
    if ((shortened && mongoc_stream_timed_out(base)) || (slot->deadline && MillisLeft(*slot->deadline) <= 0))
      cut = slot->cut = true;
  }

  static void Destroy(mongoc_stream_t* s) {
    mongoc_stream_destroy(Of(s)->base);
    delete Of(s);
  }
  static void Failed(mongoc_stream_t* s) {
    mongoc_stream_failed(Of(s)->base);
    delete Of(s);
  }
  static int Close(mongoc_stream_t* s) { return mongoc_stream_close(Of(s)->base); }
  static int Flush(mongoc_stream_t* s) { return mongoc_stream_flush(Of(s)->base); }
  static ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
    DeadlineStream* self = Of(s);
    if (!self->Limit(timeout_msec)) return -1;
    ssize_t n = mongoc_stream_writev(self->base, iov, iovcnt, timeout_msec);
    if (n < 0) self->Check();
    return n;
  }
  static ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                       int32_t timeout_msec) {
    DeadlineStream* self = Of(s);
    if (!self->Limit(timeout_msec)) return -1;
    ssize_t n = mongoc_stream_readv(self->base, iov, iovcnt, min_bytes, timeout_msec);
    if (n < 0 || static_cast<size_t>(n) < min_bytes) self->Check();
    return n;
  }
  static int SetSockOpt(mongoc_stream_t* s, int level, int optname, void* optval, mongoc_socklen_t optlen) {
    return mongoc_stream_setsockopt(Of(s)->base, level, optname, optval, optlen);
  }
  static mongoc_stream_t* Base(mongoc_stream_t* s) { return Of(s)->base; }
  static bool CheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Of(s)->base); }
  static ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
    std::vector<mongoc_stream_poll_t> bases(streams, streams + nstreams);
    for (auto& p : bases) p.stream = Of(p.stream)->base;
    ssize_t n = mongoc_stream_poll(bases.data(), nstreams, timeout);
    for (size_t i = 0; i < nstreams; ++i) streams[i].revents = bases[i].revents;
    return n;
  }
  static bool TimedOut(mongoc_stream_t* s) { return Of(s)->cut || mongoc_stream_timed_out(Of(s)->base); }
  static bool ShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Of(s)->base); }

  static mongoc_stream_t* Wrap(mongoc_stream_t* base, DeadlineSlot* slot) {
    auto* self = new DeadlineStream();
    self->vtable.type = kType;
    self->vtable.destroy = Destroy;
    self->vtable.failed = Failed;
    self->vtable.close = Close;
    self->vtable.flush = Flush;
    self->vtable.writev = Writev;
    self->vtable.readv = Readv;
    self->vtable.setsockopt = SetSockOpt;
    self->vtable.get_base_stream = Base;
    self->vtable.check_closed = CheckClosed;
    self->vtable.poll = Poll;
    self->vtable.timed_out = TimedOut;
    self->vtable.should_retry = ShouldRetry;
    self->base = base;
    self->slot = slot;
    return &self->vtable;
  }

  static constexpr int kType = 0x4b53;  // not one of the driver's stream types
};

// Opens a connection of a pooled client: the driver's own, with the connection attempt (and a
// TLS handshake) bounded by the time left as well as by connectTimeoutMS.
mongoc_stream_t* OpenStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                            bson_error_t* error) {
  auto* slot = static_cast<DeadlineSlot*>(user_data);
  Uri limited;
  if (slot->deadline) {
    std::int64_t left = MillisLeft(*slot->deadline);
    if (left <= 0) {
      slot->cut = true;
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s", kDeadlineExceeded);
      return nullptr;
    }
    std::int32_t connect_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    if (connect_ms <= 0 || left < connect_ms) {
      limited.reset(mongoc_uri_copy(uri));
      mongoc_uri_set_option_as_int32(limited.get(), MONGOC_URI_CONNECTTIMEOUTMS, static_cast<std::int32_t>(left));
      uri = limited.get();
    }
  }
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, slot->client, error);
  if (!base) {
    if (slot->deadline && MillisLeft(*slot->deadline) <= 0) slot->cut = true;
    return nullptr;
  }
  return DeadlineStream::Wrap(base, slot);
}


}  // namespace

struct Client::Impl {
  Uri uri;
  Pool pool;

  std::mutex mu;
  std::condition_variable returned;  // a borrowed client came back, or the client closed
  int borrowed = 0;                  // guarded by mu
  bool closed = false;               // guarded by mu
  // One per pooled client, made when it is first borrowed; lives as long as this object, as
  // the client's connections refer to it.
  std::map<mongoc_client_t*, std::unique_ptr<DeadlineSlot>> slots;  // guarded by mu

  // A client of the pool, borrowed for one operation and handed back by the destructor.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (!client_) return;
      slot_->deadline.reset();
      mongoc_client_pool_push(impl_->pool.get(), client_);
      std::lock_guard<std::mutex> lock(impl_->mu);
      --impl_->borrowed;
      impl_->returned.notify_all();
    }
    mongoc_client_t* get() const { return client_; }
    // The driver's error, or "context deadline exceeded" when the deadline cut it short.
    Error Failure(const bson_error_t& e) const {
      return slot_->cut ? Error::New(kDeadlineExceeded) : FromDriver(e);
    }

   private:
    friend struct Impl;
    Impl* impl_ = nullptr;
    mongoc_client_t* client_ = nullptr;
    DeadlineSlot* slot_ = nullptr;
  };

  // Borrows a client, waiting for one to come back while the pool is at its limit, until
  // the context's deadline. The client's connections then keep to that deadline.
  Error Borrow(const Context& ctx, Lease& lease) {
    auto deadline = ctx.Deadline();
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      if (closed) return Error::New("client is disconnected");
      if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool.get())) {
        std::unique_ptr<DeadlineSlot>& slot = slots[c];
        if (!slot) {
          slot = std::make_unique<DeadlineSlot>();
          slot->client = c;
          mongoc_client_set_stream_initiator(c, OpenStream, slot.get());
        }
        slot->deadline = deadline;
        slot->cut = false;
        ++borrowed;
        lease.impl_ = this;
        lease.client_ = c;
        lease.slot_ = slot.get();
        return {};
      }
      if (!deadline) {
        returned.wait(lock);
      } else if (returned.wait_until(lock, *deadline) == std::cv_status::timeout) {
        return Error::New(kDeadlineExceeded);
      }
    }
  }

  // Picks the server for one operation. Without a deadline: the driver's selection, bounded
  // by its server selection timeout. Under a deadline: a server that takes writes and primary
  // reads (a standalone server, a router, a replica set primary or a load balancer), watching
  // the client's monitor until the deadline; the driver's selection cannot be given a time
  // limit of its own and would wait out the server selection timeout.
  static Error PickServer(const Context& ctx, const Lease& lease, bool for_writes, std::uint32_t* server_id) {
    if (!ctx.Deadline()) {
      bson_error_t error;
      mongoc_server_description_t* sd = mongoc_client_select_server(lease.get(), for_writes, nullptr, &error);
      if (!sd) return FromDriver(error);
      *server_id = mongoc_server_description_id(sd);
      mongoc_server_description_destroy(sd);
      return {};
    }
    while (true) {
      {
        ServerDescriptions sds(lease.get());
        for (size_t i = 0; i < sds.size(); ++i) {
          std::string_view type = mongoc_server_description_type(sds[i]);
          if (type == "Standalone" || type == "Mongos" || type == "RSPrimary" || type == "LoadBalancer") {
            *server_id = mongoc_server_description_id(sds[i]);
            return {};
          }
        }
      }
      auto left = ctx.Remaining();
      if (!left || *left <= Context::Clock::duration::zero())
        return Error::New(std::string("server selection error: ") + kDeadlineExceeded);
      // The monitor looks at an unavailable server again at every heartbeat.
      std::this_thread::sleep_for(std::min<Context::Clock::duration>(*left, std::chrono::milliseconds(20)));
    }
  }

  enum class Kind { kRead, kWrite, kCommand };

  // Runs `cmd` once on the server picked for it, adding to it the time left as the server's
  // own limit (maxTimeMS, unless `cmd` sets one) and, for reads and writes, the client's read
  // or write concern when it is not the server's default. Commands go to that one server and
  // are not retried: the driver's retrying calls (find_with_opts, command_with_opts, the
  // write helpers) select a server again for the retry, which waits out the server selection
  // timeout whatever the deadline. `reply` is initialised afterwards in every case; the
  // caller destroys it.
  static Error Run(const Context& ctx, const Lease& lease, std::string_view database, bson_t* cmd, Kind kind,
                   bson_t* reply, std::uint32_t* server_id) {
    bson_init(reply);
    const bool write = kind == Kind::kWrite;
    if (Error err = CheckName(database, "database")) return err;
    if (Error err = PickServer(ctx, lease, kind != Kind::kRead, server_id)) return err;
    // The concerns belong to the borrowed client, which this thread alone uses meanwhile.
    if (kind == Kind::kWrite) {
      const mongoc_write_concern_t* wc = mongoc_client_get_write_concern(lease.get());
      if (!mongoc_write_concern_is_default(wc))
        mongoc_write_concern_append(const_cast<mongoc_write_concern_t*>(wc), cmd);
    } else if (kind == Kind::kRead) {
      const mongoc_read_concern_t* rc = mongoc_client_get_read_concern(lease.get());
      if (!mongoc_read_concern_is_default(rc))
        mongoc_read_concern_append(const_cast<mongoc_read_concern_t*>(rc), cmd);
    }
    if (auto deadline = ctx.Deadline(); deadline && !bson_has_field(cmd, "maxTimeMS")) {
      BSON_APPEND_INT64(cmd, "maxTimeMS", std::max<std::int64_t>(1, MillisLeft(*deadline)));
    }
    std::string db(database);
    bson_error_t error;
    bson_destroy(reply);
    if (!mongoc_client_command_simple_with_server_id(lease.get(), db.c_str(), cmd, nullptr, *server_id, reply,
                                                     &error)) {
      if (write) {
        if (Error err = WriteErrors(reply)) return err;
      }
      return lease.Failure(error);
    }
    return write ? WriteErrors(reply) : Error();
  }

  Error Write(const Context& ctx, std::string_view database, bson_t* cmd, Reply& reply) {
    Lease lease;
    if (Error err = Borrow(ctx, lease)) return err;
    std::uint32_t server_id = 0;
    return Run(ctx, lease, database, cmd, Kind::kWrite, reply.fresh(), &server_id);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Operations borrow from the pool only while a caller holds the client, so none is running
// here.
Client::~Client() = default;

Error Client::Ping(const Context& ctx) {
  Impl::Lease lease;
  if (Error err = impl_->Borrow(ctx, lease)) return err;
  Bson cmd = NewBson();
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  Reply reply;
  std::uint32_t server_id = 0;
  return Impl::Run(ctx, lease, "admin", cmd.get(), Impl::Kind::kCommand, reply.fresh(), &server_id);
}

Error Client::RunCommand(const Context& ctx, std::string_view database, const bson_t* cmd, Bson* reply) {
  Impl::Lease lease;
  if (Error err = impl_->Borrow(ctx, lease)) return err;
  Bson own = CopyBson(cmd);
  Reply answer;
  std::uint32_t server_id = 0;
  Error err = Impl::Run(ctx, lease, database, own.get(), Impl::Kind::kCommand, answer.fresh(), &server_id);
  if (reply) *reply = CopyBson(answer.get());
  return err;
}

Error Client::Find(const Context& ctx, std::string_view database, std::string_view collection,
                   const bson_t* filter, const bson_t* opts, const std::function<bool(Document doc)>& each) {
  if (Error err = CheckName(collection, "collection")) return err;
  Impl::Lease lease;
  if (Error err = impl_->Borrow(ctx, lease)) return err;
  // The find command carries the find options as its own fields.
  Bson cmd = NewBson();
  bson_append_utf8(cmd.get(), "find", -1, collection.data(), static_cast<int>(collection.size()));
  if (filter) {
    BSON_APPEND_DOCUMENT(cmd.get(), "filter", filter);
  } else {
    Bson empty = NewBson();
    BSON_APPEND_DOCUMENT(cmd.get(), "filter", empty.get());
  }
  if (opts) bson_concat(cmd.get(), opts);
  bson_t reply;
  std::uint32_t server_id = 0;
  if (Error err = Impl::Run(ctx, lease, database, cmd.get(), Impl::Kind::kRead, &reply, &server_id)) {
    bson_destroy(&reply);
    return err;
  }
  // Later batches come from the same server, each within the deadline (the connection's).
  Bson cursor_opts = NewBson();
  BSON_APPEND_INT32(cursor_opts.get(), "serverId", static_cast<std::int32_t>(server_id));
  Cursor cursor(mongoc_cursor_new_from_command_reply_with_opts(lease.get(), &reply, cursor_opts.get()));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (!each(Document{doc})) return {};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return lease.Failure(error);
  return {};
}

Error Client::FindOne(const Context& ctx, std::string_view database, std::string_view collection,
                      const bson_t* filter, Bson* out, bool* found) {
  *found = false;
  Bson opts = NewBson();
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  return Find(ctx, database, collection, filter, opts.get(), [&](Document doc) {
    *out = CopyBson(doc.bson);
    *found = true;
    return false;
  });
}

namespace {

DocumentWriter CopyOf(const bson_t* doc) {
  return [doc](DocumentOut into) { return bson_concat(into.bson, doc); };
}

// Opens the document `key` in `parent`, lets `write` fill it and closes it.
bool WriteDocument(bson_t* parent, const char* key, const DocumentWriter& write) {
  bson_t doc;
  if (!BSON_APPEND_DOCUMENT_BEGIN(parent, key, &doc)) return false;
  bool ok = write(DocumentOut{&doc});
  return bson_append_document_end(parent, &doc) && ok;
}

const char kTooLarge[] = "document is too large";

}  // namespace

Error Client::InsertOne(const Context& ctx, std::string_view database, std::string_view collection,
                        const bson_t* doc) {
  return InsertOne(ctx, database, collection, CopyOf(doc));
}

Error Client::InsertOne(const Context& ctx, std::string_view database, std::string_view collection,
                        const DocumentWriter& doc) {
  if (Error err = CheckName(collection, "collection")) return err;
  // The document is written once, straight into the command that is sent.
  Bson cmd = NewBson();
  bson_append_utf8(cmd.get(), "insert", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t docs;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &docs);
  bool ok = WriteDocument(&docs, "0", doc);
  if (!bson_append_array_end(cmd.get(), &docs) || !ok) return Error::New(kTooLarge);
  Reply reply;
  return impl_->Write(ctx, database, cmd.get(), reply);
}

Error Client::ReplaceOne(const Context& ctx, std::string_view database, std::string_view collection,
                         const bson_t* filter, const bson_t* replacement, bool upsert,
                         ReplaceResult* result) {
  return ReplaceOne(ctx, database, collection, filter, CopyOf(replacement), upsert, result);
}

Error Client::ReplaceOne(const Context& ctx, std::string_view database, std::string_view collection,
                         const bson_t* filter, const DocumentWriter& replacement, bool upsert,
                         ReplaceResult* result) {
  if (Error err = CheckName(collection, "collection")) return err;
  // The replacement is written once, straight into the command that is sent. (The driver's
  // replace_one would copy it twice more, cannot carry maxTimeMS and selects its own server.)
  Bson cmd = NewBson();
  bson_append_utf8(cmd.get(), "update", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t updates, update;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "updates", &updates);
  BSON_APPEND_DOCUMENT_BEGIN(&updates, "0", &update);
  BSON_APPEND_DOCUMENT(&update, "q", filter);
  bool ok = WriteDocument(&update, "u", replacement);
  ok = BSON_APPEND_BOOL(&update, "upsert", upsert) && ok;
  ok = BSON_APPEND_BOOL(&update, "multi", false) && ok;
  ok = bson_append_document_end(&updates, &update) && ok;
  if (!bson_append_array_end(cmd.get(), &updates) || !ok) return Error::New(kTooLarge);
  Reply reply;
  if (Error err = impl_->Write(ctx, database, cmd.get(), reply)) return err;
  if (result) {
    std::int64_t upserted = 0;
    bson_iter_t it, item;
    if (bson_iter_init_find(&it, reply.get(), "upserted") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &item)) {
      while (bson_iter_next(&item)) ++upserted;
    }
    result->upserted = upserted;
    result->matched = IntField(reply.get(), "n") - upserted;
  }
  return {};
}

Bson Client::Options() const {
  const bson_t* opts = mongoc_uri_get_options(impl_->uri.get());
  return opts ? CopyBson(opts) : NewBson();
}

Error Client::Disconnect(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->closed = true;
  impl_->returned.notify_all();
  if (!impl_->pool) return {};
  if (!impl_->returned.wait_for(lock, grace, [&] { return impl_->borrowed == 0; })) {
    return Error::New(fmt::format("{} operations still running after {} ms", impl_->borrowed, grace.count()));
  }
  impl_->pool.reset();
  return {};
}

namespace {

Error BuildUri(const config::Mongo& cfg, Uri* out) {
  if (cfg.Addr.find('\0') != std::string::npos)
    return Error::New("the connection string contains a NUL byte");
  bson_error_t error;
  Uri uri(mongoc_uri_new_with_error(cfg.Addr.c_str(), &error));
  if (!uri) return FromDriver(error);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // 0 is "no limit" in the connection-string options; the driver counts the pool in 32 bits.
  std::int32_t pool = cfg.PoolSize == 0 || cfg.PoolSize > static_cast<std::uint64_t>(kMax)
                          ? kMax
                          : static_cast<std::int32_t>(cfg.PoolSize);
  // The driver refuses heartbeats under 500 ms; 0 takes its default interval.
  std::int32_t heartbeat =
      cfg.HeartbeatInterval == 0 ? 10000 : static_cast<std::int32_t>(cfg.HeartbeatInterval) * 1000;
  std::int32_t idle = static_cast<std::int32_t>(cfg.MaxConnIdleTime) * 1000;
  struct {
    const char* name;
    std::int32_t value;
  } settings[] = {
      {MONGOC_URI_MAXPOOLSIZE, pool},
      {MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat},
      {MONGOC_URI_MAXIDLETIMEMS, idle},
  };
  for (const auto& s : settings) {
    if (!mongoc_uri_set_option_as_int32(uri.get(), s.name, s.value)) {
      return Error::New(fmt::format("the option {}={} is refused", s.name, s.value));
    }
  }
  *out = std::move(uri);
  return {};
}

}  // namespace

Error NewMongoDB(const config::Mongo& cfg, std::shared_ptr<Client>* out, Cleanup* cleanup) {
  InitDriver();
  *out = nullptr;
  *cleanup = nullptr;
  auto impl = std::make_unique<Client::Impl>();
  if (Error err = BuildUri(cfg, &impl->uri)) {
    return Error::Wrap(err, "创建Mongo客户端错误");
  }
  bson_error_t error;
  impl->pool.reset(mongoc_client_pool_new_with_error(impl->uri.get(), &error));
  if (!impl->pool) return Error::Wrap(FromDriver(error), "创建Mongo客户端错误");
  mongoc_client_pool_set_error_api(impl->pool.get(), MONGOC_ERROR_API_VERSION_2);

  std::shared_ptr<Client> client(new Client(std::move(impl)));
  *cleanup = [client] {
    if (Error err = client->Disconnect()) logger::Errorf("mongo close error: {}", err.message());
  };
  if (Error err = client->Ping(Context())) {
    return Error::Wrap(err, "Mongo客户端Ping错误");
  }
  *out = client;
  return {};
}

}  // namespace kesto::mongodb
