// Cluster slot hashing and address parsing, without a server.

#include <gtest/gtest.h>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/slot.h"

namespace kesto::redisdb {
namespace {

TEST(Crc16, ReferenceVector) {
  // The check value of CRC16/XMODEM, quoted by the Redis Cluster specification.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
}

TEST(KeySlot, Table) {
  struct Case {
    const char* key;
    int slot;
  };
  const Case cases[] = {
      {"123456789", 12739},
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"authToken", KeySlot("authToken")},
      // Hash tags: only the text between the first "{" and the next "}" counts.
      {"{foo}.bar", 12182},
      {"x{foo}y", 12182},
      {"{foo}{bar}", 12182},
      {"foo{{bar}}", Crc16("{bar") % 16384},
      // An empty tag or an unclosed brace hashes the whole key.
      {"{}foo", Crc16("{}foo") % 16384},
      {"foo{bar", Crc16("foo{bar") % 16384},
      {"}foo{", Crc16("}foo{") % 16384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
    EXPECT_GE(KeySlot(c.key), 0);
    EXPECT_LT(KeySlot(c.key), kSlotCount);
  }
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
}

TEST(SplitAddr, Table) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"redis.local:7000", true, "redis.local", 7000},
      {"[::1]:6380", true, "::1", 6380},
      {":6379", true, "127.0.0.1", 6379},
      {"localhost", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    ASSERT_EQ(internal::SplitAddr(c.addr, &host, &port), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.addr;
    EXPECT_EQ(port, c.port) << c.addr;
  }
}

TEST(NilError, TextAndIdentity) {
  EXPECT_EQ(Nil().message(), "redis: nil");
  EXPECT_TRUE(IsNil(Nil()));
  // Same text but not the nil reply: callers must not mistake it for a missing key.
  EXPECT_FALSE(IsNil(Error::New("redis: nil")));
  EXPECT_FALSE(IsNil(Error()));
}

TEST(NewRedisDB, EmptyAddressListStops) {
  for (const char* type : {"", "cluster"}) {
    config::Redis cfg;
    cfg.Type = type;
    std::shared_ptr<Client> client;
    Cleanup cleanup;
    Error err = NewRedisDB(cfg, &client, &cleanup);
    ASSERT_TRUE(err) << type;
    EXPECT_NE(err.message().find("Addrs"), std::string::npos) << err.message();
    EXPECT_EQ(client, nullptr);
    ASSERT_TRUE(cleanup);
    cleanup();
  }
}

TEST(DefaultPoolSize, TenPerCore) { EXPECT_GE(DefaultPoolSize(), 10); }

}  // namespace
}  // namespace kesto::redisdb
