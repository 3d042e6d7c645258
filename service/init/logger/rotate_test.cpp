/*
 * Checks which files a rotating log writer creates, continues and removes, working on a real
 * temporary folder with a clock that the tests set by hand. A typical test prepares old files with
 * chosen modification times, writes records, moves the clock, and compares file contents, the link
 * and the folder listing. Removal runs on the writer's own thread, so tests that check what was
 * removed call WaitForCleanups before listing. The later tests reach the writer through NewLogger,
 * which changes process-wide logger state, so their fixture puts that state back before the folder
 * is deleted.
 */
#include "service/init/logger/rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/init/logger/logger.h"
#include "service/logger/logger.h"
#include "testsupport/fixed_zone.h"

namespace kesto::initlogger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The variable exists so that the call runs during static initialisation, before the tests start.
// googletest takes ownership of the environment object, so it must not be deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new testsupport::FixedZone);
using testsupport::Local;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at 10:00 on 2026-12-16, which is where the 202612161000 in many expected names comes
  // from. The value is a raw tick count of system_clock, so Set and fn must both use that clock's
  // own duration.
  std::shared_ptr<std::atomic<system_clock::rep>> now =
      std::make_shared<std::atomic<system_clock::rep>>(Local(2026, 12, 16, 10, 0).time_since_epoch().count());
  void Set(system_clock::time_point t) { now->store(t.time_since_epoch().count()); }
  // Captures a copy of the shared pointer, not `this`: a writer holding the returned clock sees
  // later Set calls and may outlive this object. The atomic lets another thread read the time
  // while the test sets it.
  Clock fn() const {
    auto n = now;
    return [n] { return system_clock::time_point(system_clock::duration(n->load())); };
  }
};

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, so this has to be a modifiable array and
    // not a pointer to a literal. The logs folder below it is not created here.
    char tmpl[] = "/tmp/kesto-rotate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/logs/app.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Fills in the base only when the test left it empty, and always puts the link at the base path
  // itself, so reading `base_` reads the current file. The check is EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  std::shared_ptr<RotatingWriter> Make(RotateOptions o) {
    if (o.base.empty()) o.base = base_;
    o.link_name = o.base;
    o.clock = clock_.fn();
    auto [w, err] = RotatingWriter::New(std::move(o));
    EXPECT_FALSE(err) << err.message();
    return w;
  }
  // A file that cannot be opened gives an empty string, so a comparison with non-empty text also
  // proves that the file exists. Links are followed.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the log folder, the link included.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(base_).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order. After sorting, expected lists must be in byte
    // order: "app.log" comes first, and "app.log.latest" precedes "app.log_old" because '.' is
    // smaller than '_'.
    std::sort(names.begin(), names.end());
    return names;
  }
  void Touch(const std::string& name, system_clock::time_point modified) {
    std::string path = dir_ + "/logs/" + name;
    fs::create_directories(dir_ + "/logs");
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, since writing would update it again.
    std::ofstream(path) << "old\n";
    auto ns = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
    // The two entries are access and modification time. Splitting with / and % works for times
    // from the epoch on; an earlier time would give a negative nanosecond part, which utimensat
    // refuses.
    timespec ts[2] = {{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                      {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  std::string LinkTarget() const {
    std::error_code ec;
    // Returns the text stored in the link, a bare file name here, without resolving it. The
    // error_code overload turns a missing link into an empty string instead of an exception.
    return fs::read_symlink(base_, ec).string();
  }

  std::string dir_;
  std::string base_;
  FakeClock clock_;
};

TEST_F(RotateTest, FileNameIsStartOfLocalPeriod) {
  struct Case {
    int rotation_minutes;
    system_clock::time_point at;
    std::string suffix;
  };
  // The 7-minute case shows the counting origin, as 7 does not divide a day. 2026-12-16 is a
  // Wednesday and 0001-01-01 a Monday, so the day count leaves 2 modulo 7; 2 * 1440 + 920 minutes
  // (15:20) leaves 6, and 15:20 minus 6 is 15:14. 45 divides 1440, so those periods restart at
  // each midnight.
  const Case cases[] = {
      {1440, Local(2026, 12, 16, 15, 4, 5), "202612160000"},
      {1440, Local(2026, 12, 16, 0, 0), "202612160000"},
      {1440, Local(2026, 12, 16, 23, 59, 59), "202612160000"},
      {60, Local(2026, 12, 16, 15, 59, 59), "202612161500"},
      {0, Local(2026, 12, 16, 15, 4, 59), "202612161504"},
      {1, Local(2026, 12, 16, 15, 4, 59), "202612161504"},
      {7, Local(2026, 12, 16, 15, 20), "202612161514"},       // counted from 0001-01-01
      {45, Local(2026, 12, 16, 15, 59), "202612161545"},
      {7 * 1440, Local(2026, 12, 16, 15, 20), "202612140000"},  // weeks start on Mondays
      {1440, Local(2027, 1, 1, 3, 0), "202701010000"},
  };
  for (const auto& c : cases) {
    RotateOptions o;
    o.rotation_time = minutes(c.rotation_minutes);
    auto w = Make(o);
    EXPECT_EQ(w->FileNameAt(c.at), base_ + "." + c.suffix) << c.rotation_minutes;
  }
}

TEST_F(RotateTest, DailyFilesAndLinkToCurrent) {
  RotateOptions o;
  o.rotation_time = minutes(1440);
  auto w = Make(o);
  EXPECT_EQ(w->CurrentFile(), "");
  // The three records fall on the first second of a day, its last second and the next midnight,
  // covering both edges of the period.
  clock_.Set(Local(2026, 12, 16, 0, 0));
  ASSERT_FALSE(w->Write("a\n"));
  EXPECT_EQ(LinkTarget(), "app.log.202612160000");
  clock_.Set(Local(2026, 12, 16, 23, 59, 59));
  ASSERT_FALSE(w->Write("b\n"));
  clock_.Set(Local(2026, 12, 17, 0, 0));
  ASSERT_FALSE(w->Write("c\n"));
  w->WaitForCleanups();

  EXPECT_EQ(Read(base_ + ".202612160000"), "a\nb\n");
  EXPECT_EQ(Read(base_ + ".202612170000"), "c\n");
  EXPECT_EQ(LinkTarget(), "app.log.202612170000");
  EXPECT_EQ(Read(base_), "c\n");  // through the link
  EXPECT_EQ(w->CurrentFile(), base_ + ".202612170000");
  EXPECT_THAT(Files(), ElementsAre("app.log", "app.log.202612160000", "app.log.202612170000"));
}

TEST_F(RotateTest, WithoutRotationTimeEveryMinuteHasItsFile) {
  auto w = Make({});
  clock_.Set(Local(2026, 12, 16, 10, 0, 10));
  ASSERT_FALSE(w->Write("a\n"));
  clock_.Set(Local(2026, 12, 16, 10, 0, 59));
  ASSERT_FALSE(w->Write("b\n"));
  clock_.Set(Local(2026, 12, 16, 10, 1, 0));
  ASSERT_FALSE(w->Write("c\n"));
  EXPECT_EQ(Read(base_ + ".202612161000"), "a\nb\n");
  EXPECT_EQ(Read(base_ + ".202612161001"), "c\n");
}

TEST_F(RotateTest, FullFileContinuesInNextFreeNumber) {
  RotateOptions o;
  o.rotation_time = minutes(60);
  o.rotation_size = 10;
  Touch("app.log.202612161000.2", clock_.fn()());  // taken: skipped
  auto w = Make(o);
  // Each record is 6 bytes and the limit is 10. After r1 the file holds 6, so r2 still goes there
  // and makes it 12; r3 then opens ".1". r5 would open ".2", but that name exists, so it goes to
  // ".3".
  for (const char* r : {"r1---\n", "r2---\n", "r3---\n", "r4---\n", "r5---\n"}) ASSERT_FALSE(w->Write(r));
  clock_.Set(Local(2026, 12, 16, 11, 0));
  ASSERT_FALSE(w->Write("r6---\n"));

  // A file is switched only once it has reached the size, so it may end a record past it.
  EXPECT_EQ(Read(base_ + ".202612161000"), "r1---\nr2---\n");
  EXPECT_EQ(Read(base_ + ".202612161000.1"), "r3---\nr4---\n");
  EXPECT_EQ(Read(base_ + ".202612161000.3"), "r5---\n");
  EXPECT_EQ(Read(base_ + ".202612161100"), "r6---\n");  // a new period starts without a number
  EXPECT_EQ(LinkTarget(), "app.log.202612161100");
}

TEST_F(RotateTest, ReopenedFileAppendsAndCountsItsSize) {
  RotateOptions o;
  o.rotation_time = minutes(60);
  // The limit tells a counted size from a forgotten one. "first\n" leaves 6 bytes, so "second\n"
  // makes 13 and "third\n" moves on. If the count restarted at 0, "second\n" would give 7, under
  // the limit, and "third\n" would stay in the same file.
  o.rotation_size = 8;
  {
    // The inner scope destroys this writer before the next one opens the same file.
    auto w = Make(o);
    ASSERT_FALSE(w->Write("first\n"));
  }
  auto w = Make(o);  // as after a restart in the same period
  ASSERT_FALSE(w->Write("second\n"));
  ASSERT_FALSE(w->Write("third\n"));
  EXPECT_EQ(Read(base_ + ".202612161000"), "first\nsecond\n");
  EXPECT_EQ(Read(base_ + ".202612161000.1"), "third\n");
}

TEST_F(RotateTest, RemovesFilesOlderThanMaxAge) {
  auto now = clock_.fn()();
  // With the clock at 10:00 and a 60-minute limit the cut-off is 09:00. The modification time
  // decides, not the date in the name, so "app.log.anything" at 08:59 goes as well.
  Touch("app.log.202612150000", now - minutes(120));
  Touch("app.log.anything", now - minutes(61));
  Touch("app.log.202612160900", now - minutes(30));
  Touch("other.log.202612150000", now - hours(24 * 30));  // another base: never touched
  Touch("app.log_old", now - hours(24 * 30));             // no dot after the base
  // The name matches the base plus a dot and the target is one of the removed files, yet the link
  // itself must stay, left dangling. The listing still shows it because directory entries are not
  // resolved.
  fs::create_symlink("app.log.202612150000", dir_ + "/logs/app.log.latest");
  RotateOptions o;
  o.max_age = minutes(60);
  auto w = Make(o);
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanups();
  EXPECT_THAT(Files(), ElementsAre("app.log", "app.log.202612160900", "app.log.202612161000", "app.log.latest",
                                   "app.log_old", "other.log.202612150000"));
}

TEST_F(RotateTest, DefaultRetentionIsSevenDays) {
  auto now = clock_.fn()();
  // The cut-off is 10:00 on 9 December, so the two files lie one day on either side of it.
  Touch("app.log.202612080000", now - hours(24 * 8));
  Touch("app.log.202612100000", now - hours(24 * 6));
  auto w = Make({});
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanups();
  EXPECT_THAT(Files(), ElementsAre("app.log", "app.log.202612100000", "app.log.202612161000"));
}

TEST_F(RotateTest, KeepsLastRotationCountFilesInNumberOrder) {
  auto now = clock_.fn()();
  for (const char* name : {"app.log.202612100000", "app.log.202612120000.1", "app.log.202612120000.2",
                           "app.log.202612120000.10"}) {
    Touch(name, now - hours(24 * 30));
  }
  RotateOptions o;
  // The count includes the current file, which leaves room for one old one. Plain string order
  // would put ".10" before ".2" and keep the wrong file. All the old files are 30 days old, so the
  // survivor also shows that the 7-day rule is off when a count is set.
  o.rotation_count = 2;
  o.rotation_time = minutes(1440);
  auto w = Make(o);
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanups();
  // ".10" was made after ".2", so it is among the last two, with the current file.
  EXPECT_THAT(Files(), ElementsAre("app.log", "app.log.202612120000.10", "app.log.202612160000"));
}

TEST_F(RotateTest, CountRetentionNeverRemovesTheCurrentFile) {
  RotateOptions o;
  o.rotation_count = 2;
  o.rotation_time = minutes(60);
  o.rotation_size = 1;
  auto w = Make(o);
  // Every record is at least 2 bytes against a limit of 1, so each write after the first opens a
  // new file: record 0 goes to the unnumbered one and record 11 to ".11". Waiting each time lets
  // removals free the low numbers, and the expected names show that these are not reused. Passing
  // from ".9" to ".10" is where string order would misplace the current file.
  for (int i = 0; i <= 11; ++i) {
    ASSERT_FALSE(w->Write(fmt::format("{}\n", i)));
    w->WaitForCleanups();
  }
  EXPECT_THAT(Files(), ElementsAre("app.log", "app.log.202612161000.10", "app.log.202612161000.11"));
  EXPECT_EQ(Read(base_), "11\n");
}

TEST_F(RotateTest, BothRetentionSettingsAreRefused) {
  RotateOptions o;
  // Calls New directly because Make expects success. The base must be set here, as an empty one is
  // refused for its own reason.
  o.base = base_;
  o.max_age = minutes(10080);
  o.rotation_count = 7;
  auto [w, err] = RotatingWriter::New(o);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(err.message(), "options MaxAge and RotationCount cannot be both set");
}

TEST_F(RotateTest, FailedLinkIsReportedAndLoggingGoesOn) {
  fs::create_directories(base_ + "/busy");  // a non-empty folder where the link should be
  auto w = Make({});
  ::testing::internal::CaptureStderr();
  // A link failure goes to stderr and is not returned, since the record itself was written.
  ASSERT_FALSE(w->Write("kept\n"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failed to rotate"));
  EXPECT_EQ(Read(base_ + ".202612161000"), "kept\n");
  // No side link may be left behind. exists follows links, and a leftover pointing at the log file
  // just written would resolve and be noticed.
  EXPECT_FALSE(fs::exists(base_ + "_symlink"));
}

TEST_F(RotateTest, UnopenableFileLosesRecordWithError) {
  fs::create_directories(dir_);
  // A regular file in place of a folder makes opening fail even for root, which permission bits
  // would not. Creating the writer still succeeds, because files are opened at the first record.
  std::ofstream(dir_ + "/file") << "";
  RotateOptions o;
  o.base = dir_ + "/file/app.log";  // its folder is a regular file
  auto w = Make(o);
  Error err = w->Write("lost\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(dir_ + "/file"));
}

// NewLogger applies the Log section to the process logger.
class NewLoggerTest : public RotateTest {
 protected:
  // Replacing the output drops the logger's hold on the rotating writer before the base class
  // deletes its folder. Level and format are process-wide too and would otherwise carry over into
  // later tests.
  void TearDown() override {
    logger::SetOutput(logger::StderrWriter());
    logger::SetLevel(logger::kInfo);
    logger::SetFormatter("");
    RotateTest::TearDown();
  }
};

TEST_F(NewLoggerTest, FileOutputWritesRecordsThroughRotatingWriter) {
  config::Log c;
  c.Level = 5;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = base_;
  c.RotationTime = 1440;
  std::function<void()> cleanup;
  ASSERT_FALSE(NewLogger(c, &cleanup, clock_.fn()));
  ASSERT_TRUE(cleanup);
  cleanup();  // does nothing: the file stays open
  logger::WithContext(Context()).Debugf("hello <file>");
  EXPECT_EQ(logger::GetLevel(), 5);
  // Read while the writer is still open, so the record must have reached the file during the
  // Debugf call itself.
  std::string text = Read(base_ + ".202612160000");
  EXPECT_THAT(text, HasSubstr(R"("msg":"hello \u003cfile\u003e")"));
  EXPECT_EQ(LinkTarget(), "app.log.202612160000");
}

TEST_F(NewLoggerTest, OutputSelection) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  struct Case {
    std::string output;
    std::string file;
    std::shared_ptr<logger::Writer> want;
  };
  const Case cases[] = {
      {"stdout", "", logger::StdoutWriter()},
      {"stderr", "", logger::StderrWriter()},
      {"console", "", mem},  // unchanged
      {"file", "", mem},     // unchanged
      {"FILE", base_, mem},  // unchanged
  };
  for (const auto& c : cases) {
    // Set again for each case, so that "unchanged" can be told by comparing pointers: the writer
    // must be this very object. A "file" output without a path and the upper-case "FILE" both
    // leave it in place.
    logger::SetOutput(mem);
    config::Log l;
    l.Level = 4;
    l.Output = c.output;
    l.OutputFile = c.file;
    std::function<void()> cleanup;
    ASSERT_FALSE(NewLogger(l, &cleanup)) << c.output;
    EXPECT_EQ(logger::Output(), c.want) << c.output;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

// MaxAge comes from the file in minutes: "never" values must not wrap around into a cut-off
// in the future, and a negative age turns age-based removal off instead of falling back to
// the 7-day rule.
TEST_F(NewLoggerTest, RetentionForEveryMaxAge) {
  const std::string ancient = "app.log.197101010000";  // modified in 1971
  const std::string month = "app.log.202611160000";    // 30 days old
  const std::string week = "app.log.202612080000";     // 8 days old
  const std::string hour = "app.log.202612160800";     // 2 hours old
  const std::string current = "app.log.202612161000";
  struct Case {
    std::int64_t max_age;
    std::uint64_t count;
    std::vector<std::string> kept;  // besides the link and the current file; empty: refused
    bool refused = false;
  };
  // 2147483647 minutes is about 4083 years, while 64-bit nanoseconds hold about 292, so a plain
  // conversion would overflow. `refused` alone marks the refused cases: with an age of 1 and no
  // count, the empty list means that all four old files go. With a count of 2, the 08:00 file and
  // the current one remain.
  const Case cases[] = {
      {2147483647, 0, {ancient, month, week, hour}},
      {9999999999, 0, {ancient, month, week, hour}},  // cut-off long before the epoch
      {-1, 0, {ancient, month, week, hour}},
      {1, 0, {}},
      {0, 0, {hour}},  // the 7-day default
      {2147483647, 2, {}, true},
      {9999999999, 2, {}, true},
      {-1, 2, {hour}},  // the count alone decides
      {1, 2, {}, true},
      {0, 2, {hour}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("MaxAge {} RotationCount {}", c.max_age, c.count));
    fs::remove_all(dir_ + "/logs");
    auto now = clock_.fn()();
    // 400 days after the epoch is February 1971, so the file is very old but still later than a
    // cut-off held at the epoch.
    Touch(ancient, system_clock::time_point(hours(24 * 400)));
    Touch(month, now - hours(24 * 30));
    Touch(week, now - hours(24 * 8));
    Touch(hour, now - hours(2));
    config::Log l;
    l.Level = 4;
    l.Output = "file";
    l.OutputFile = base_;
    l.MaxAge = c.max_age;
    l.RotationCount = c.count;
    std::function<void()> cleanup;
    Error err = NewLogger(l, &cleanup, clock_.fn());
    if (c.refused) {
      EXPECT_EQ(err.message(), "options MaxAge and RotationCount cannot be both set");
      // Nothing was installed for a refused case, so there is no writer to wait for or to replace.
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // The first record opens the file, and that switch is what asks for the removal of old files.
    logger::Errorf("x");
    auto writer = std::dynamic_pointer_cast<RotatingWriter>(logger::Output());
    ASSERT_NE(writer, nullptr);
    writer->WaitForCleanups();
    std::vector<std::string> want = c.kept;
    want.push_back("app.log");
    want.push_back(current);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Files(), want);
    logger::SetOutput(logger::StderrWriter());  // closes the writer before the next case
  }
}

// NewLogger applies level and format before it sets up the file output, so a refusal there leaves
// the first two changed and the old writer in place. The JSON form of the last record shows that
// the format took effect.
TEST_F(NewLoggerTest, BothRetentionSettingsFailAfterLevelAndForm) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  logger::SetOutput(mem);
  config::Log c;
  c.Level = 2;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = base_;
  c.MaxAge = 10080;
  c.RotationCount = 7;
  std::function<void()> cleanup;
  Error err = NewLogger(c, &cleanup, clock_.fn());
  EXPECT_EQ(err.message(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(logger::GetLevel(), 2);
  EXPECT_EQ(logger::Output(), mem);
  logger::Errorf("still here");
  EXPECT_THAT(mem->Records(), ElementsAre(HasSubstr(R"("msg":"still here")")));
}

}  // namespace
}  // namespace kesto::initlogger
