#pragma once
// A GoogleTest fixture whose tests share one MongoDB-wire server (MongoServer: mongod or
// FerretDB) and, when the suite asks for it, one client to it. The server starts before the
// suite's first test and stops after its last; when it (or the client) cannot start, every test
// of the suite fails at SetUp with the reason.
//
//   class UploadTest : public testsupport::MongoSuite {
//    protected:
//     static void SetUpTestSuite() { StartStore(Pooled(16)); }  // default: Pooled(8)
//   };
//   TEST_F(UploadTest, Stores) { ... db_->InsertOne(...) ... }
//
// A fixture that overrides SetUp calls MongoSuite::SetUp first:
//   void SetUp() override { ASSERT_NO_FATAL_FAILURE(MongoSuite::SetUp()); ... }
//
// The state is static and shared by every suite derived from this class in one program; GoogleTest
// runs suites one after the other, and each one's TearDownTestSuite stops its server before the
// next starts its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/config/sections.h"
#include "service/init/mongodb/mongodb.h"
#include "testsupport/ferretdb.h"

namespace kesto::testsupport {

class MongoSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartStore(Pooled(8)); }
  static void TearDownTestSuite() { StopStore(); }

 protected:
  // Client settings with `pool_size` pooled connections and a 1 s heartbeat (a server that went
  // away and came back is noticed at once).
  static config::Mongo Pooled(std::uint64_t pool_size);
  // Starts the server and, when `client` is given, opens db_ to it with those settings; an empty
  // Addr becomes the server's URI. A failure is kept for SetUp to report.
  static void StartStore(std::optional<config::Mongo> client);
  // Closes the client and stops the server.
  static void StopStore();

  // Fails the test when the server or the client did not start.
  void SetUp() override;

  static MongoServer* server_;
  static std::shared_ptr<mongodb::Client> db_;  // null unless the suite asked for a client
  static std::string start_error_;

 private:
  static mongodb::Cleanup cleanup_;
};

}  // namespace kesto::testsupport
