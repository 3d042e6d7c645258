#include "service/init/mongodb/mongodb.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "service/logger/logger.h"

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

}  // namespace

struct Client::Impl {
  Uri uri;
  Pool pool;

  std::mutex mu;
  std::condition_variable returned;  // a borrowed client came back, or the client closed
  int borrowed = 0;                  // guarded by mu
  bool closed = false;               // guarded by mu

  // A client of the pool, borrowed for one operation and handed back by the destructor.
  class Lease {
   public:
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (!client_) return;
      mongoc_client_pool_push(impl_->pool.get(), client_);
      std::lock_guard<std::mutex> lock(impl_->mu);
      --impl_->borrowed;
      impl_->returned.notify_all();
    }
    mongoc_client_t* get() const { return client_; }

   private:
    friend struct Impl;
    Impl* impl_ = nullptr;
    mongoc_client_t* client_ = nullptr;
  };

  // Borrows a client, waiting for one to come back while the pool is at its limit, until
  // the context's deadline.
  Error Borrow(const Context& ctx, Lease& lease) {
    auto deadline = ctx.Deadline();
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      if (closed) return Error::New("client is disconnected");
      if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool.get())) {
        ++borrowed;
        lease.impl_ = this;
        lease.client_ = c;
        return {};
      }
      if (!deadline) {
        returned.wait(lock);
      } else if (returned.wait_until(lock, *deadline) == std::cv_status::timeout) {
        return Error::New(kDeadlineExceeded);
      }
    }
  }

  // Picks the server for one operation. Under a deadline: a server that takes writes and
  // primary reads (a standalone server, a router, a replica set primary or a load balancer),
  // watching the client's monitor until the deadline. Without one: the driver's selection,
  // bounded by its server selection timeout.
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

  // Runs `cmd` once on the server picked for it. Commands go to that one server and are not
  // retried elsewhere, so that no step waits past the deadline for another selection. Reads
  // and writes get the client's read or write concern when it is not the server's default.
  // `reply` is initialised afterwards in every case; the caller destroys it.
  static Error Run(const Context& ctx, const Lease& lease, std::string_view database, const bson_t* cmd,
                   Kind kind, bson_t* reply, std::uint32_t* server_id) {
    bson_init(reply);
    const bool write = kind == Kind::kWrite;
    if (Error err = CheckName(database, "database")) return err;
    if (Error err = PickServer(ctx, lease, kind != Kind::kRead, server_id)) return err;
    Bson full = CopyBson(cmd);
    // The concerns belong to the borrowed client, which this thread alone uses meanwhile.
    if (kind == Kind::kWrite) {
      const mongoc_write_concern_t* wc = mongoc_client_get_write_concern(lease.get());
      if (!mongoc_write_concern_is_default(wc))
        mongoc_write_concern_append(const_cast<mongoc_write_concern_t*>(wc), full.get());
    } else if (kind == Kind::kRead) {
      const mongoc_read_concern_t* rc = mongoc_client_get_read_concern(lease.get());
      if (!mongoc_read_concern_is_default(rc))
        mongoc_read_concern_append(const_cast<mongoc_read_concern_t*>(rc), full.get());
    }
    std::string db(database);
    bson_error_t error;
    bson_destroy(reply);
    if (!mongoc_client_command_simple_with_server_id(lease.get(), db.c_str(), full.get(), nullptr, *server_id,
                                                     reply, &error)) {
      if (write) {
        if (Error err = WriteErrors(reply)) return err;
      }
      return FromDriver(error);
    }
    return write ? WriteErrors(reply) : Error();
  }

  Error Write(const Context& ctx, std::string_view database, const bson_t* cmd, Reply& reply) {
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
  Reply answer;
  std::uint32_t server_id = 0;
  Error err = Impl::Run(ctx, lease, database, cmd, Impl::Kind::kCommand, answer.fresh(), &server_id);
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
  // Later batches come from the same server.
  Bson cursor_opts = NewBson();
  BSON_APPEND_INT32(cursor_opts.get(), "serverId", static_cast<std::int32_t>(server_id));
  Cursor cursor(mongoc_cursor_new_from_command_reply_with_opts(lease.get(), &reply, cursor_opts.get()));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (!each(Document{doc})) return {};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return FromDriver(error);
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

Error Client::InsertOne(const Context& ctx, std::string_view database, std::string_view collection,
                        const bson_t* doc) {
  if (Error err = CheckName(collection, "collection")) return err;
  Bson cmd = NewBson();
  bson_append_utf8(cmd.get(), "insert", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t docs;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &docs);
  BSON_APPEND_DOCUMENT(&docs, "0", doc);
  bson_append_array_end(cmd.get(), &docs);
  Reply reply;
  return impl_->Write(ctx, database, cmd.get(), reply);
}

Error Client::ReplaceOne(const Context& ctx, std::string_view database, std::string_view collection,
                         const bson_t* filter, const bson_t* replacement, bool upsert,
                         ReplaceResult* result) {
  if (Error err = CheckName(collection, "collection")) return err;
  Bson cmd = NewBson();
  bson_append_utf8(cmd.get(), "update", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t updates, update;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "updates", &updates);
  BSON_APPEND_DOCUMENT_BEGIN(&updates, "0", &update);
  BSON_APPEND_DOCUMENT(&update, "q", filter);
  BSON_APPEND_DOCUMENT(&update, "u", replacement);
  BSON_APPEND_BOOL(&update, "upsert", upsert);
  BSON_APPEND_BOOL(&update, "multi", false);
  bson_append_document_end(&updates, &update);
  bson_append_array_end(cmd.get(), &updates);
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
