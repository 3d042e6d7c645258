/*
 * Keeps one server and an optional client in static members for a whole suite. StartStore runs
 * outside any test body, so it only records a failure in start_error_; SetUp then turns that into
 * a fatal assertion for each test. StopStore puts every static back to empty.
 */
#include "testsupport/mongo_suite.h"

#include <utility>

namespace kesto::testsupport {

MongoServer* MongoSuite::server_ = nullptr;
std::shared_ptr<mongodb::Client> MongoSuite::db_;
std::string MongoSuite::start_error_;
mongodb::Cleanup MongoSuite::cleanup_;

config::Mongo MongoSuite::Pooled(std::uint64_t pool_size) {
  config::Mongo cfg;
  cfg.PoolSize = pool_size;
  cfg.HeartbeatInterval = 1;
  return cfg;
}

void MongoSuite::StartStore(std::optional<config::Mongo> client) {
  StopStore();
  server_ = new MongoServer();
  std::string err;
  if (!server_->Start(&err)) {
    start_error_ = err.empty() ? "the store did not start" : err;
    return;
  }
  if (!client) return;
  if (client->Addr.empty()) client->Addr = server_->Uri();
  if (Error e = mongodb::NewMongoDB(*client, &db_, &cleanup_)) start_error_ = "store client: " + e.message();
}

void MongoSuite::StopStore() {
  // The client is closed while its server still runs; clearing cleanup_ keeps a second StopStore
  // from calling it again.
  if (cleanup_) cleanup_();
  cleanup_ = nullptr;
  db_.reset();
  delete server_;
  server_ = nullptr;
  start_error_.clear();
}

void MongoSuite::SetUp() {
  ASSERT_NE(server_, nullptr) << "the suite's store was not started (SetUpTestSuite)";
  ASSERT_TRUE(start_error_.empty()) << start_error_;
}

}  // namespace kesto::testsupport
