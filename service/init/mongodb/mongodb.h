#pragma once
// The document store connection: one pooled MongoDB client for the whole process, safe for
// use from any number of threads at once. It chooses no database; callers name the database
// and collection of every operation.
//
//   std::shared_ptr<mongodb::Client> db;
//   mongodb::Cleanup cleanup;
//   if (Error err = mongodb::NewMongoDB(cfg.Mongo, &db, &cleanup)) ...
//
// Deadlines. An operation whose context carries a deadline ends by that deadline: waiting for
// a free pooled connection and waiting for a usable server both stop at the deadline with the
// error "context deadline exceeded" (nothing is sent then), and the operation goes to the
// server found in that wait, so a server that goes away is not waited for again. Once sent,
// the operation carries the time left as its server-side limit (maxTimeMS), and opening a
// connection, sending and waiting for the answer stop at the deadline as well (the socket
// time limits of the connection string apply only where they are shorter): a server that
// stops answering ends the operation with "context deadline exceeded". Without a deadline the
// driver's own server selection (serverSelectionTimeoutMS, 30 s by default) and socket time
// limit (socketTimeoutMS, 5 minutes by default) apply.

#include <bson/bson.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::mongodb {

// An owned BSON document (move-only). Wrapped in a class of its own rather than a
// unique_ptr: bson_t carries an alignment attribute that template arguments cannot keep.
class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* doc) : doc_(doc) {}
  ~Bson() { reset(); }
  Bson(Bson&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  Bson& operator=(Bson&& other) noexcept {
    if (this != &other) {
      reset();
      doc_ = other.doc_;
      other.doc_ = nullptr;
    }
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }
  void reset() {
    if (doc_) bson_destroy(doc_);
    doc_ = nullptr;
  }

 private:
  bson_t* doc_ = nullptr;
};
Bson NewBson();
Bson CopyBson(const bson_t* doc);

// A document handed to a reader; valid only during the call.
struct Document {
  const bson_t* bson;
};

using Cleanup = std::function<void()>;

// The largest document the store accepts, in bytes of its BSON form (MongoDB's limit).
inline constexpr std::size_t kMaxDocumentSize = 16 * 1024 * 1024;

// A document opened in place for writing; valid only during the call.
struct DocumentOut {
  bson_t* bson;
};
// Writes the fields of one document into `doc`, which the client has opened in place inside
// the command it builds; false when that cannot be done (the write then fails with "document
// is too large"). Lets large documents be written once, straight into the command.
using DocumentWriter = std::function<bool(DocumentOut doc)>;

// Outcome of a replacement.
struct ReplaceResult {
  std::int64_t matched = 0;   // documents that matched the filter (0 or 1)
  std::int64_t upserted = 0;  // 1 when the document was inserted because none matched
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks that the server answers ("ping" on "admin" with the primary read preference).
  Error Ping(const Context& ctx);

  // Runs a database command (for instance {"createIndexes": ...}) as it stands, on the
  // primary; `reply`, when given, receives the server's answer.
  Error RunCommand(const Context& ctx, std::string_view database, const bson_t* cmd, Bson* reply = nullptr);

  // Every document of `collection` in `database` that matches `filter`, handed to `each` in
  // the cursor's order; `each` returns false to stop early. `opts` are the find options
  // (may be null). The document is valid only during the call.
  Error Find(const Context& ctx, std::string_view database, std::string_view collection, const bson_t* filter,
             const bson_t* opts, const std::function<bool(Document doc)>& each);
  // The first document that matches `filter`: `*found` tells whether there was one, and
  // `out` receives a copy of it.
  Error FindOne(const Context& ctx, std::string_view database, std::string_view collection,
                const bson_t* filter, Bson* out, bool* found);
  Error InsertOne(const Context& ctx, std::string_view database, std::string_view collection,
                  const bson_t* doc);
  Error InsertOne(const Context& ctx, std::string_view database, std::string_view collection,
                  const DocumentWriter& doc);
  // Replaces the one document that matches `filter` by `replacement` (whole); with `upsert`,
  // inserts `replacement` when none matches.
  Error ReplaceOne(const Context& ctx, std::string_view database, std::string_view collection,
                   const bson_t* filter, const bson_t* replacement, bool upsert,
                   ReplaceResult* result = nullptr);
  Error ReplaceOne(const Context& ctx, std::string_view database, std::string_view collection,
                   const bson_t* filter, const DocumentWriter& replacement, bool upsert,
                   ReplaceResult* result = nullptr);

  // The client's effective connection-string options (keys in lower case, as the driver keeps
  // them), for instance {"maxpoolsize": 20, "heartbeatfrequencyms": 10000, ...}.
  Bson Options() const;

  // Closes every connection. Waits up to `grace` for operations still running; operations
  // started afterwards fail with "client is disconnected".
  Error Disconnect(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

  struct Impl;

 private:
  friend Error NewMongoDB(const config::Mongo& cfg, std::shared_ptr<Client>* out, Cleanup* cleanup);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the process's client from the `Mongo` section:
//  - the connection string `Addr`, with every option it carries, except that the pool size,
//    the heartbeat interval and the idle time are always taken from the section:
//    maxPoolSize = PoolSize (0, or more than the driver can count, means no limit),
//    heartbeatFrequencyMS = HeartbeatInterval seconds (0 means the driver's default of 10 s,
//    as the driver refuses intervals under half a second), maxIdleTimeMS = MaxConnIdleTime
//    seconds (0 means no limit);
//  - then pings the server, waiting as long as the server selection timeout allows.
// Errors: "创建Mongo客户端错误: <cause>" when the connection string cannot be read or a setting
// is refused (no client, no clean-up); "Mongo客户端Ping错误: <cause>" when the ping fails (no
// client; the clean-up is handed back and must still be run).
// The clean-up disconnects; a failure there is logged as "mongo close error: <text>".
Error NewMongoDB(const config::Mongo& cfg, std::shared_ptr<Client>* out, Cleanup* cleanup);

// Releases the driver's process-wide state, for a process about to end without running static
// destructors (std::_Exit) once every client is gone. The driver keeps a counters file in
// /dev/shm named by the process id that only this removes: left behind, the files pile up
// and a later process given the same id warns "Falling back to malloc for counters." on
// standard error.
void ReleaseDriver();

}  // namespace kesto::mongodb
