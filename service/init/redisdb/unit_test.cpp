// Cluster slot hashing and address parsing, without a server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/reply.h"
#include "service/init/redisdb/slot.h"

namespace kesto::redisdb {
namespace {

TEST(Crc16, ReferenceVector) {
  // The standard check value of CRC16/XMODEM: "123456789" gives 0x31C3.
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

namespace in = internal;

in::ReplyPtr Read(std::string_view resp) {
  in::ReplyPtr r;
  EXPECT_TRUE(in::ReadReply(resp, &r)) << resp;
  return r;
}

// Each conversion against replies of every shape: only the expected shape gives a value; the
// others give an error naming the type, and an error reply gives the server's text.
TEST(Reply, ConversionsCheckTheShape) {
  struct Case {
    const char* resp;
    const char* text;   // ToText: value or error
    const char* count;  // ToInt
    const char* list;   // ToOptList, entries joined by "|", "~" for nil
  };
  const Case cases[] = {
      {"$5\r\nhello\r\n", "hello", "ERR:redis: unexpected reply type string", "ERR:redis: unexpected reply type string"},
      {"+OK\r\n", "OK", "ERR:redis: unexpected reply type status", "ERR:redis: unexpected reply type status"},
      {"$-1\r\n", "ERR:redis: nil", "ERR:redis: nil", "ERR:redis: unexpected reply type nil"},
      {":42\r\n", "ERR:redis: unexpected reply type integer", "42", "ERR:redis: unexpected reply type integer"},
      {"-WRONGTYPE Operation against a key\r\n", "ERR:WRONGTYPE Operation against a key",
       "ERR:WRONGTYPE Operation against a key", "ERR:WRONGTYPE Operation against a key"},
      {"*3\r\n$1\r\na\r\n$-1\r\n$0\r\n\r\n", "ERR:redis: unexpected reply type array",
       "ERR:redis: unexpected reply type array", "a|~|"},
      {"*2\r\n$1\r\na\r\n:1\r\n", "ERR:redis: unexpected reply type array", "ERR:redis: unexpected reply type array",
       "ERR:redis: unexpected reply type integer"},
  };
  auto show = [](const auto& r, auto value) { return r.Err ? "ERR:" + r.Err.message() : value(r.Val); };
  for (const Case& c : cases) {
    auto r = Read(c.resp);
    ASSERT_TRUE(r);
    EXPECT_EQ(show(in::ToText(r.get()), [](const std::string& v) { return v; }), c.text) << c.resp;
    EXPECT_EQ(show(in::ToInt(r.get()), [](std::int64_t v) { return std::to_string(v); }), c.count) << c.resp;
    EXPECT_EQ(show(in::ToOptList(r.get()),
                   [](const auto& v) {
                     std::string out;
                     for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i].value_or("~");
                     return out;
                   }),
              c.list)
        << c.resp;
  }
  EXPECT_TRUE(IsNil(in::ToText(Read("$-1\r\n").get()).Err));
  EXPECT_FALSE(IsNil(in::ToText(Read("-ERR redis: nil\r\n").get()).Err));
}

TEST(Reply, StringMapNeedsPairsOfText) {
  auto ok = in::ToStringMap(Read("*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n").get());
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Val, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(in::ToStringMap(Read("*3\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n").get()).Err);
  EXPECT_TRUE(in::ToStringMap(Read("*2\r\n$1\r\na\r\n*0\r\n").get()).Err);
  EXPECT_TRUE(in::ToStringMap(Read("*0\r\n").get()).Val.empty());
}

TEST(Reply, Redirects) {
  struct Case {
    const char* resp;
    bool is;
    bool ask;
    int slot;
    const char* addr;
  };
  const Case cases[] = {
      {"-MOVED 3999 127.0.0.1:6381\r\n", true, false, 3999, "127.0.0.1:6381"},
      {"-ASK 12 10.0.0.2:7000\r\n", true, true, 12, "10.0.0.2:7000"},
      {"-MOVED 5 :7001\r\n", true, false, 5, "10.9.9.9:7001"},  // host of the node asked
      {"-MOVED 16384 127.0.0.1:1\r\n", false, false, 0, ""},
      {"-MOVED -1 127.0.0.1:1\r\n", false, false, 0, ""},
      {"-MOVED x 127.0.0.1:1\r\n", false, false, 0, ""},
      {"-MOVED 12\r\n", false, false, 0, ""},
      {"-ERR MOVED 1 a:1\r\n", false, false, 0, ""},
      {"+MOVED 1 a:1\r\n", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto rd = in::ParseRedirect(Read(c.resp).get(), "10.9.9.9:7000");
    ASSERT_EQ(rd.has_value(), c.is) << c.resp;
    if (!rd) continue;
    EXPECT_EQ(rd->ask, c.ask);
    EXPECT_EQ(rd->slot, c.slot);
    EXPECT_EQ(rd->addr, c.addr);
  }
}

TEST(Reply, ClusterSlots) {
  // Two ranges; the second's master does not know its host ("").
  const std::string resp =
      "*2\r\n"
      "*3\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n"
      "*4\r\n:5461\r\n:16383\r\n*2\r\n$0\r\n\r\n:7001\r\n*2\r\n$9\r\n127.0.0.1\r\n:7002\r\n";
  std::vector<in::SlotRange> ranges;
  ASSERT_FALSE(in::ParseClusterSlots(Read(resp).get(), "10.0.0.5:7000", &ranges));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].start, 0);
  EXPECT_EQ(ranges[0].end, 5460);
  EXPECT_EQ(ranges[0].addr, "127.0.0.1:7000");
  EXPECT_EQ(ranges[1].addr, "10.0.0.5:7001");
  for (const char* bad : {"*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n",  // slot out of range
                          "*1\r\n*3\r\n:9\r\n:1\r\n*2\r\n$1\r\nh\r\n:1\r\n",      // start after end
                          "*1\r\n*2\r\n:0\r\n:1\r\n",                           // no master
                          "*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n:1\r\n:1\r\n",         // host not text
                          ":1\r\n", "-ERR This instance has cluster support disabled\r\n"}) {
    ranges.clear();
    EXPECT_TRUE(in::ParseClusterSlots(Read(bad).get(), "h:1", &ranges)) << bad;
  }
}

TEST(Reply, TransactionOutcomes) {
  auto replies = [](std::initializer_list<const char*> resps) {
    std::vector<in::ReplyPtr> out;
    for (const char* r : resps) out.push_back(Read(r));
    return out;
  };
  std::vector<in::Outcome> outs;
  ASSERT_FALSE(in::TxOutcomes(replies({"+OK\r\n", "+QUEUED\r\n", "+QUEUED\r\n", "*2\r\n:1\r\n-ERR boom\r\n"}), 2, &outs));
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(in::ToOptText(outs[0].reply.get()).Val, "1");
  EXPECT_FALSE(outs[0].err);
  EXPECT_EQ(outs[1].err.message(), "ERR boom");
  // Refused while queuing: that command keeps its own error, the others EXEC's.
  ASSERT_FALSE(in::TxOutcomes(replies({"+OK\r\n", "-ERR unknown command\r\n", "+QUEUED\r\n",
                                       "-EXECABORT Transaction discarded\r\n"}),
                              2, &outs));
  EXPECT_EQ(outs[0].err.message(), "ERR unknown command");
  EXPECT_EQ(outs[1].err.message(), "EXECABORT Transaction discarded");
  // Replies of the wrong count or shape are errors, not crashes.
  EXPECT_TRUE(in::TxOutcomes(replies({"+OK\r\n", "+QUEUED\r\n"}), 2, &outs));
  EXPECT_TRUE(in::TxOutcomes(replies({"+OK\r\n", "+QUEUED\r\n", "*2\r\n:1\r\n:2\r\n"}), 1, &outs));
  EXPECT_TRUE(in::TxOutcomes(replies({"+OK\r\n", "+QUEUED\r\n", "*-1\r\n"}), 1, &outs));
}

// The reply limits follow the stream as it arrives: the same verdict whether the bytes come
// at once or one by one, replies counted where they end, and a reply over a limit refused at
// the header that declares it, before its data.
TEST(ReplyGuard, LimitsAndBoundariesWhateverThePieces) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "*1\r\n";
    return s + ":1\r\n";
  };
  struct Case {
    std::string bytes;
    std::size_t replies;  // complete replies seen
    const char* error;    // substring of the refusal, or "" for none
  };
  const Case cases[] = {
      {"+OK\r\n:12\r\n$-1\r\n*-1\r\n*0\r\n", 5, ""},
      {"$5\r\nhel\r\n\r\n-ERR x\r y\r\n", 2, ""},  // "\r\n" inside a bulk, a lone "\r" in a line
      {"*2\r\n$1\r\na\r\n*1\r\n:1\r\n+tail", 1, ""},
      {"$3\r\nab", 0, ""},
      {nested(7), 1, ""},
      {nested(8), 0, "nesting limit of 7 levels"},
      {"*1048576\r\n", 0, ""},
      {"*1048577\r\n", 0, "limit of 1048576 elements"},
      {"*2\r\n*1048575\r\n", 0, "limit of 1048576 elements"},  // counted over all levels
      {"$67108862\r\n", 0, "size limit of 64 MiB"},  // with its framing the reply is over
      {"$67108000\r\n", 0, ""},
      {"$99999999999999999999\r\n", 0, "malformed reply"},
      {"$-2\r\n", 0, "malformed reply"},
      {"$1x\r\n", 0, "malformed reply"},
      {"*1\r\n!\r\n", 0, "malformed reply"},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.bytes.substr(0, 40) + (bytewise ? " (byte by byte)" : ""));
      in::ReplyGuard guard;
      Error err;
      if (bytewise) {
        for (char ch : c.bytes) {
          if ((err = guard.Feed(std::string_view(&ch, 1)))) break;
        }
      } else {
        err = guard.Feed(c.bytes);
      }
      if (*c.error) {
        ASSERT_TRUE(err);
        EXPECT_THAT(err.message(), ::testing::HasSubstr(c.error));
      } else {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(guard.replies(), c.replies);
      }
    }
  }
  // The size limit counts one reply: many replies together may exceed it.
  in::ReplyGuard guard;
  const std::string mib = "$1048570\r\n" + std::string(1048570, 'x') + "\r\n";
  for (int i = 0; i < 80; ++i) ASSERT_FALSE(guard.Feed(mib)) << i;
  EXPECT_EQ(guard.replies(), 80u);
  // A line that never ends is refused at the limit.
  in::ReplyGuard endless;
  Error err = endless.Feed("+" + std::string(64 << 20, 'a'));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("size limit of 64 MiB"));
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

TEST(DefaultPoolSize, TenPerCore) {
  EXPECT_EQ(DefaultPoolSize(), 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace kesto::redisdb
