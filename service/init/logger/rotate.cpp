#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace kesto::initlogger {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar: periods are counted
// from the former, as the platform's rotating writer does.
constexpr std::int64_t kDaysYear1ToUnix = 719162;
constexpr std::chrono::minutes kDefaultMaxAge{7 * 24 * 60};

std::string ErrnoText() { return std::strerror(errno); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t k = s.find('.');
    parts.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return parts;
    s.remove_prefix(k + 1);
  }
}

// Name order with numbered parts compared as numbers, so that "x.2" comes before "x.10" and a
// file's numbered continuations come after it in the order they were made.
bool NameLess(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::string_view sa = pa[i], sb = pb[i];
    if (sa == sb) continue;
    if (AllDigits(sa) && AllDigits(sb)) {
      auto trim = [](std::string_view s) {
        size_t k = s.find_first_not_of('0');
        return k == std::string_view::npos ? std::string_view() : s.substr(k);
      };
      std::string_view ta = trim(sa), tb = trim(sb);
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
    }
    return sa < sb;
  }
  return pa.size() < pb.size();
}

std::string DirOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace

std::pair<std::shared_ptr<RotatingWriter>, Error> RotatingWriter::New(RotateOptions options) {
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return {nullptr, Error::New("options MaxAge and RotationCount cannot be both set")};
  }
  if (options.base.empty()) return {nullptr, Error::New("log file name must not be empty")};
  if (!options.clock) options.clock = [] { return system_clock::now(); };
  // Only a zero age with no count falls back to the default; a negative age means "no
  // age-based removal" and stays as it is, so that RemoveOldFiles can tell the two apart.
  if (options.max_age.count() == 0 && options.rotation_count == 0) options.max_age = kDefaultMaxAge;
  return {std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(options))), Error()};
}

RotatingWriter::RotatingWriter(RotateOptions options) : opt_(std::move(options)) {
  cleanup_thread_ = std::thread([this] { CleanupLoop(); });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::FileNameAt(system_clock::time_point t) const {
  std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The local wall-clock time read as minutes since 0001-01-01 00:00, so that truncation
  // follows local midnight and full hours whatever the zone.
  using namespace std::chrono;
  auto days = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday)))
                  .time_since_epoch()
                  .count();
  std::int64_t minutes = (static_cast<std::int64_t>(days) + kDaysYear1ToUnix) * 1440 + tm.tm_hour * 60 + tm.tm_min;
  std::int64_t period = opt_.rotation_time.count();
  if (period > 0) minutes -= minutes % period;
  year_month_day ymd{sys_days(std::chrono::days(minutes / 1440 - kDaysYear1ToUnix))};
  std::int64_t in_day = minutes % 1440;
  return fmt::format("{}.{:04}{:02}{:02}{:02}{:02}", opt_.base, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 60,
                     in_day % 60);
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

Error RotatingWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  system_clock::time_point now = opt_.clock();
  std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cached_second_) {
    cached_name_ = FileNameAt(now);
    cached_second_ = second;
  }

  std::string next;
  int generation = 0;
  if (fd_ < 0 || cached_name_ != period_name_) {
    next = cached_name_;  // a new period starts again without a number
  } else if (opt_.rotation_size > 0 && size_ >= opt_.rotation_size) {
    generation = generation_;
    struct stat st;
    do {
      ++generation;
      next = fmt::format("{}.{}", period_name_, generation);
    } while (::stat(next.c_str(), &st) == 0);
  }
  if (!next.empty()) {
    if (Error err = OpenLocked(next)) return err;
    period_name_ = cached_name_;
    generation_ = generation;
    if (!opt_.link_name.empty()) LinkLocked(next);
    {
      std::lock_guard<std::mutex> qlock(cleanup_mu_);
      jobs_.emplace_back(now, next);
    }
    cleanup_cv_.notify_one();
  }

  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("write {}: {}", current_, ErrnoText()));
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error RotatingWriter::OpenLocked(const std::string& name) {
  std::error_code ec;
  fs::path dir = fs::path(name).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Error::New(fmt::format("failed to create directory {}: {}", dir.string(), ec.message()));
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New(fmt::format("failed to open file {}: {}", name, ErrnoText()));
  struct stat st;
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = name;
  size_ = size;
  return {};
}

// Points the link at `target` by making a new link beside it and renaming it over the old
// one, so that readers always find either the old or the new file.
void RotatingWriter::LinkLocked(const std::string& target) {
  const std::string& link = opt_.link_name;
  std::string dest = target;
  std::error_code ec;
  if (DirOf(link) == DirOf(target)) {
    dest = fs::path(target).filename().string();
  } else {
    fs::path abs = fs::absolute(target, ec);
    if (!ec) dest = abs.string();
  }
  std::string tmp = link + "_symlink";
  ::unlink(tmp.c_str());  // left over from an interrupted switch
  std::string failure;
  if (::symlink(dest.c_str(), tmp.c_str()) != 0) {
    failure = fmt::format("failed to create new symlink {}: {}", tmp, ErrnoText());
  } else if (::rename(tmp.c_str(), link.c_str()) != 0) {
    failure = fmt::format("failed to rename new symlink {} to {}: {}", tmp, link, ErrnoText());
    ::unlink(tmp.c_str());
  }
  if (!failure.empty()) {
    std::string line = "failed to rotate: " + failure + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping with nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    cleanup_busy_ = true;
    lock.unlock();
    RemoveOldFiles(job.first, job.second);
    lock.lock();
    cleanup_busy_ = false;
    if (jobs_.empty()) cleanup_done_cv_.notify_all();
  }
}

void RotatingWriter::WaitForCleanups() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_done_cv_.wait(lock, [this] { return jobs_.empty() && !cleanup_busy_; });
}

void RotatingWriter::RemoveOldFiles(system_clock::time_point now, const std::string& current) {
  std::string dir = DirOf(opt_.base);
  std::string prefix = fs::path(opt_.base).filename().string() + ".";
  std::string current_name = fs::path(current).filename().string();

  struct Candidate {
    std::string name;
    system_clock::time_point modified;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    // Only regular files: the link and anything else an operator keeps there stay.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    files.push_back({std::move(name), modified});
  }

  std::vector<std::string> remove;
  if (opt_.rotation_count > 0) {
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return NameLess(a.name, b.name); });
    if (files.size() > opt_.rotation_count) {
      for (size_t i = 0; i < files.size() - opt_.rotation_count; ++i) remove.push_back(files[i].name);
    }
  } else if (opt_.max_age.count() > 0) {
    // The age is compared in minutes before anything is converted to the clock's
    // nanoseconds: a "never" such as 2147483647 minutes does not fit them, and a cut-off
    // before the epoch cannot match any file, so such an age removes nothing.
    auto since_epoch = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch());
    if (opt_.max_age < since_epoch) {
      system_clock::time_point cutoff = now - opt_.max_age;
      for (const auto& f : files) {
        if (f.modified < cutoff) remove.push_back(f.name);
      }
    }
  }
  for (const auto& name : remove) {
    if (name == current_name) continue;  // records are still being written there
    ::unlink((fs::path(dir) / name).c_str());
  }
}

}  // namespace kesto::initlogger
