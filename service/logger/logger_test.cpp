/*
 * Checks the process-wide logger through its public calls, with records captured in memory or by
 * small purpose-built writers. The fixture installs a new memory writer and resets level, form,
 * version and plain function around each test, because these settings belong to the process and
 * would carry over. Tests then log and either compare a whole record, whose time has been swapped
 * for a fixed letter, or look at the raw records and at the fields of an entry. Fatal calls run in
 * child processes, since they would end the test program itself.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

namespace kesto::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records go to memory; every test starts from the initial settings.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<MemoryWriter>();
    SetOutput(out_);
    SetLevel(kInfo);
    SetFormatter("text");
    SetVersion("v1.2.3");
    SetPlainFn(nullptr);
  }
  // Hands output back to standard error, so that the logger lets go of the test's writer. The
  // empty format name selects the text form, as does anything but "json".
  void TearDown() override {
    SetOutput(StderrWriter());
    SetLevel(kInfo);
    SetFormatter("");
    SetVersion("");
    SetPlainFn(nullptr);
  }

  // The only record written, with its time replaced by "T" after checking its form.
  std::string Record() {
    auto records = out_->Records();
    EXPECT_EQ(records.size(), 1u);
    // The size check above does not stop the test, so an empty list must be left here before
    // back() is called on it.
    if (records.empty()) return "";
    std::string r = records.back();
    size_t start = r.find('"') + 1;  // the time is the first quoted value in both forms
    // In JSON the first quote opens a key, and sorted keys can stand before the time, so the value
    // is found by its own key, whose text up to the opening quote is 8 characters long.
    if (r.front() == '{') start = r.find("\"time\":\"") + 8;
    size_t end = r.find('"', start);
    std::string time = r.substr(start, end - start);
    EXPECT_TRUE(IsRFC3339(time)) << r;
    return r.replace(start, end - start, "T");
  }

  // 2006-01-02T15:04:05 followed by Z or an offset such as +08:00.
  static bool IsRFC3339(const std::string& t) {
    // Each d stands for one digit and the other characters for themselves. The form has 19
    // characters, so a valid time has 20 with "Z" or 25 with an offset.
    const std::string form = "dddd-dd-ddTdd:dd:dd";
    // Checking the length first also keeps the indexing of t in the loop within bounds.
    if (t.size() != form.size() + 1 && t.size() != form.size() + 6) return false;
    for (size_t i = 0; i < form.size(); ++i) {
      // The cast matters because std::isdigit is undefined for negative char values, which bytes
      // above 0x7f can be.
      if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i]) return false;
    }
    std::string zone = t.substr(form.size());
    if (zone == "Z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
           std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
           std::isdigit(static_cast<unsigned char>(zone[4])) && std::isdigit(static_cast<unsigned char>(zone[5]));
  }

  std::shared_ptr<MemoryWriter> out_;
};

TEST(LevelNameTest, NamesOfAllLevels) {
  const std::vector<std::string_view> names = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The level number serves as the index into the names, which works because the levels run from 0
  // to 6 without a gap.
  for (int l = kPanic; l <= kTrace; ++l) EXPECT_EQ(LevelName(l), names[static_cast<size_t>(l)]);
}

TEST_F(LoggerTest, RecordWrittenWhenLevelAtMostConfigured) {
  struct Case {
    int configured;
    std::vector<int> written;
  };
  // kFatal is left out of the table because logging at that level would end the test process.
  const Case cases[] = {
      {kPanic, {kPanic}},
      {kError, {kPanic, kError}},
      {kInfo, {kPanic, kError, kWarn, kInfo}},
      {kTrace, {kPanic, kError, kWarn, kInfo, kDebug, kTrace}},
  };
  for (const auto& c : cases) {
    out_->Clear();
    SetLevel(c.configured);
    Entry e;
    for (int l : {kPanic, kError, kWarn, kInfo, kDebug, kTrace}) e.Log(l, LevelName(l));
    std::vector<int> got;
    for (const auto& r : out_->Records()) {
      for (int l : {kPanic, kError, kWarn, kInfo, kDebug, kTrace}) {
        // The message repeats the level name, so the search includes "level=" and the surrounding
        // spaces to match the key and not the message text.
        if (r.find(fmt::format(" level={} ", LevelName(l))) != std::string::npos) got.push_back(l);
      }
    }
    EXPECT_EQ(got, c.written) << "configured " << c.configured;
  }
  // The formatting front-ends check the level too.
  out_->Clear();
  // Three of the six calls lie below error by level and one more is the plain info call, so just
  // the two Errorf records remain, in call order.
  SetLevel(kError);
  WithContext(Context()).Debugf("d");
  WithContext(Context()).Infof("i");
  WithContext(Context()).Warnf("w");
  WithContext(Context()).Errorf("e {}", 1);
  Infof("plain i");
  Errorf("plain e");
  EXPECT_THAT(out_->Records(), ElementsAre(HasSubstr("msg=\"e 1\""), HasSubstr("msg=\"plain e\"")));
}

TEST_F(LoggerTest, TextFormOrdersFixedKeysThenSortedFields) {
  Context ctx = NewTagContext(NewTraceIDContext(Context(), "trace-id-7-2026.12.16.15.04.05.5-1"), "__request__");
  // a_first is added last yet printed first, which shows that sorting happens when the record is
  // written. The message is quoted for its brackets and Chinese text, while the trace id holds
  // just letters, digits, "-" and "." and stays bare.
  WithContext(ctx).WithField("a_first", 5).Printf("接收到信号[{}]", "hangup");
  EXPECT_EQ(Record(),
            "time=\"T\" level=info msg=\"接收到信号[hangup]\" a_first=5 tag=__request__ "
            "trace_id=trace-id-7-2026.12.16.15.04.05.5-1 version=v1.2.3");
}

TEST_F(LoggerTest, TextFormQuotesValuesWithOtherCharacters) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // "\xff" and "a" are separate literals because the hex escape would otherwise take the a as a
  // further digit. Null and array values are turned into text first and then quoted like strings,
  // for their angle brackets or for their brackets, quotes and comma.
  const Case cases[] = {
      {"plain-._/@^+Az09", "plain-._/@^+Az09"},
      {"", ""},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"x:y", R"("x:y")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"中文", "\"中文\""},
      {"\xff" "a", R"("\xffa")"},
      {"a\u2028b\u00a0", R"("a\u2028b\u00a0")"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {true, "true"},
      {nullptr, R"("<nil>")"},
      {nlohmann::json::array({1, "a"}), R"("[1,\"a\"]")"},
  };
  for (const auto& c : cases) {
    out_->Clear();
    Entry().WithField("k", c.value).Infof("m");
    EXPECT_EQ(Record(), "time=\"T\" level=info msg=m k=" + c.want) << c.value.dump();
  }
}

TEST_F(LoggerTest, JSONFormSortsAllKeysAndEscapesMarkup) {
  SetFormatter("json");
  Context ctx = NewTraceIDContext(Context(), "t-1");
  ctx = NewStackContext(ctx, Error::New("boom <x>"));
  WithContext(ctx).WithField("alpha", 2.5).WithField("zeta", true).Warnf("a < b && c > d");
  EXPECT_EQ(Record(),
            R"({"alpha":2.5,"level":"warning","msg":"a \u003c b \u0026\u0026 c \u003e d",)"
            R"("stack":"boom \u003cx\u003e","time":"T","trace_id":"t-1","version":"v1.2.3","zeta":true})");
  auto parsed = nlohmann::json::parse(out_->Records().at(0));
  EXPECT_EQ(parsed["msg"], "a < b && c > d");
}

TEST_F(LoggerTest, FieldsNamedLikeFixedKeysDoNotReplaceThem) {
  for (std::string format : {"text", "json"}) {
    out_->Clear();
    SetFormatter(format);
    // msg is added before level, but the text form expects fields.level first, so the prefixed
    // names are what gets sorted.
    Entry().WithField("msg", "field").WithField("level", "x").Infof("real");
    // Called for both forms, since it also checks that one record was written and that its time is
    // still the real one.
    std::string r = Record();
    if (format == "json") {
      auto j = nlohmann::json::parse(out_->Records().at(0));
      EXPECT_EQ(j["msg"], "real");
      EXPECT_EQ(j["level"], "info");
      EXPECT_EQ(j["fields.msg"], "field");
      EXPECT_EQ(j["fields.level"], "x");
    } else {
      EXPECT_EQ(r, "time=\"T\" level=info msg=real fields.level=x fields.msg=field");
    }
  }
}

TEST_F(LoggerTest, SetFormatterSelectsJSONOnlyForExactLowerCase) {
  const std::pair<std::string, bool> cases[] = {{"json", true}, {"JSON", false}, {"", false}, {"text", false}};
  for (const auto& [format, json] : cases) {
    out_->Clear();
    SetFormatter(format);
    Infof("x");
    EXPECT_EQ(out_->Records().at(0).front() == '{', json) << format;
  }
}

TEST_F(LoggerTest, TimeIsLocalWithZoneOffset) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of Greenwich as positive, so the signs flip: CST-8 lies 8
  // hours east and gives +08:00, NST3:30 lies west and gives -03:30.
  const std::pair<const char*, std::string> cases[] = {
      {"CST-8", "+08:00"}, {"UTC0", "Z"}, {"NST3:30", "-03:30"}};
  for (const auto& [tz, suffix] : cases) {
    setenv("TZ", tz, 1);
    tzset();
    out_->Clear();
    // A fresh thread, so that no time text of an earlier zone is reused.
    std::thread([] { Infof("x"); }).join();
    std::string r = out_->Records().at(0);
    // A text record begins with time=" and those 6 characters are skipped; the value runs to the
    // next quote.
    std::string time = r.substr(6, r.find('"', 6) - 6);
    EXPECT_TRUE(IsRFC3339(time)) << r;
    EXPECT_TRUE(time.size() >= suffix.size() && time.substr(time.size() - suffix.size()) == suffix)
        << tz << ": " << r;
  }
  // The environment is shared with later tests. A variable that was not set must be removed again,
  // because an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, WithContextFieldSets) {
  struct Case {
    std::string name;
    Context ctx;
    std::vector<Field> want;
  };
  Context base;
  const Case cases[] = {
      {"empty", base, {{"version", "v1.2.3"}}},
      {"empty trace id", NewTraceIDContext(base, ""), {{"version", "v1.2.3"}}},
      {"request",
       NewTagContext(NewTraceIDContext(base, "tid"), "__request__"),
       {{"version", "v1.2.3"}, {"trace_id", "tid"}, {"tag", "__request__"}}},
      {"user", NewUserIDContext(base, "u1"), {{"version", "v1.2.3"}, {"user_id", "u1"}}},
      {"nearest value wins", NewTraceIDContext(NewTraceIDContext(base, "old"), "new"),
       {{"version", "v1.2.3"}, {"trace_id", "new"}}},
      {"stack", NewStackContext(base, Error::New("boom")), {{"version", "v1.2.3"}, {"stack", "boom"}}},
      {"no error as stack", NewStackContext(base, Error()), {{"version", "v1.2.3"}}},
      {"unrelated values", base.WithText("queue", "q").WithValue(nullptr, 1), {{"version", "v1.2.3"}}},
  };
  // fields() keeps the order in which WithContext adds them, version first, so this comparison
  // depends on that order. Empty ids and an error value without an error add no field.
  for (const auto& c : cases) EXPECT_EQ(WithContext(c.ctx).fields(), c.want) << c.name;

  // Unlike the context values, the version stays in the field set even when it is empty.
  SetVersion("");
  EXPECT_EQ(WithContext(base).fields(), (std::vector<Field>{{"version", ""}}));
}

TEST_F(LoggerTest, StackFieldHoldsDetailedError) {
  Error err = Error::WithStack("db down");
  auto fields = WithContext(NewStackContext(Context(), err)).fields();
  // ASSERT rather than EXPECT, because fields[1] below would be out of range if the stack field
  // were absent.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].first, "stack");
  EXPECT_EQ(fields[1].second, err.Detailed());
}

TEST_F(LoggerTest, ContextReadersGiveEmptyWhenAbsent) {
  Context ctx;
  EXPECT_EQ(FromTraceIDContext(ctx), "");
  EXPECT_EQ(FromUserIDContext(ctx), "");
  EXPECT_EQ(FromTagContext(ctx), "");
  EXPECT_TRUE(FromStackContext(ctx).ok());
  Context child = NewTagContext(ctx, "__main__");
  EXPECT_EQ(FromTagContext(child), "__main__");
  EXPECT_EQ(FromTagContext(ctx), "");  // the parent is unchanged
}

TEST_F(LoggerTest, PlainRecordsCarryNoFields) {
  Errorf("failed: {}", "x");
  // The fixture has set a version, so its absence here shows that plain records bypass
  // WithContext.
  EXPECT_EQ(Record(), "time=\"T\" level=error msg=\"failed: x\"");
}

TEST_F(LoggerTest, PlainFunctionIsReplaceable) {
  // PlainFn is a bare function pointer, so the lambda cannot capture anything; it reaches the
  // local vector through this static pointer, which needs no capture.
  static std::vector<std::pair<int, std::string>>* seen = nullptr;
  std::vector<std::pair<int, std::string>> calls;
  seen = &calls;
  SetPlainFn([](int level, std::string_view msg) { seen->emplace_back(level, std::string(msg)); });
  Infof("one {}", 1);
  Errorf("two");
  Debugf("dropped by level");
  // From here on records reach the memory writer again, which is why "back" is missing from calls
  // and is the one record in out_.
  SetPlainFn(nullptr);
  Infof("back");
  EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{{kInfo, "one 1"}, {kError, "two"}}));
  EXPECT_THAT(out_->Records(), ElementsAre(HasSubstr("msg=back")));
}

// Refuses each record with an error, which drives the logger's failure path without a real full
// disk.
class FailingWriter : public Writer {
 public:
  Error Write(std::string_view) override { return Error::New("no space left on device"); }
};

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  SetOutput(std::make_shared<FailingWriter>());
  ::testing::internal::CaptureStderr();
  Infof("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, no space left on device\n");
  // The lost record is not retried: after the switch to the memory writer just the second message
  // appears.
  SetOutput(out_);
  Infof("the service goes on");
  EXPECT_THAT(out_->Records(), ElementsAre(HasSubstr("goes on")));
}

// Fails when two writes overlap, which would interleave the bytes of two records.
class OverlapWriter : public Writer {
 public:
  Error Write(std::string_view) override {
    // fetch_add returns the number of threads already inside, so anything but 0 means two writes
    // overlap. The yield that follows widens the window in which a missing lock would show.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();
    inside_.fetch_sub(1);
    ++count_;
    return {};
  }
  // Atomic, so that the detector itself stays free of data races in the very case it is meant to
  // detect.
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> count_{0};
};

TEST_F(LoggerTest, RecordsOfManyThreadsAreWrittenOneAtATime) {
  auto w = std::make_shared<OverlapWriter>();
  SetOutput(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) WithContext(Context()).Infof("thread {} record {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(w->overlapped_);
  // 8 threads with 300 records each make 2400 writes, so a dropped record would show as well as an
  // overlap.
  EXPECT_EQ(w->count_, 8 * 300);
}

using LoggerDeathTest = LoggerTest;

// googletest runs suites whose names end in DeathTest before the others. The child's standard
// error is what gets matched, so output must go there and not to memory; level changes made in the
// child do not reach the parent.
TEST_F(LoggerDeathTest, FatalWritesRecordThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        SetOutput(StderrWriter());
        SetLevel(kError);
        Fatalf("cannot start: {}", "bad config");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot start: bad config\"");
  EXPECT_EXIT(
      {
        SetOutput(StderrWriter());
        WithContext(NewTagContext(Context(), "__main__")).Fatalf("ctx fatal");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"ctx fatal\" tag=__main__ version=v1.2.3");
}

TEST_F(LoggerDeathTest, FatalBelowLevelStillExits) {
  // kFatal (1) is above kPanic (0), so the record is dropped, yet the process must end. Status 1
  // also tells this exit apart from the std::abort in Fatalf, which would end the child by a
  // signal.
  EXPECT_EXIT(
      {
        SetOutput(StderrWriter());
        SetLevel(kPanic);
        Fatalf("dropped");
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("dropped")));
  // A replacement plain function that returns does not keep the process alive.
  EXPECT_EXIT(
      {
        SetPlainFn([](int, std::string_view) {});
        Fatalf("replaced");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kesto::logger
