/*
 * Turns the configuration paths into a parsed tree. LoadConfigTree drives the steps: it splits the
 * paths into directories, base name and type, finds the first matching file, reads it under a size
 * limit, parses it and then applies the environment overrides. A failing step ends the load with
 * its error, and the caller's tree is replaced only after the last step. Fatal stands apart from
 * this path and ends the process with a message.
 */
#include "service/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kesto::config {

namespace {

// The order sets precedence, not the parser: for "conf/app.yaml" an existing conf/app.json is
// found first and is still parsed as yaml.
constexpr std::array<std::string_view, 12> kSearchExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

// Accepts whatever stat finds except a directory, so a FIFO passes too; symbolic links are
// followed.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string SystemError(int err) { return std::strerror(err); }

// Closes the descriptor on every path out of ReadConfigFile.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileSearch ParseConfigPaths(const std::vector<std::string>& paths) {
  FileSearch s;
  for (const auto& p : paths) {
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      // No type in the name: the default type stays, which no parser reads, so loading
      // fails with "Unsupported Config Type" once the file is found.
      if (!file.empty()) s.name = file;
    } else {
      // "app.prod.yaml" gives the name "app.prod" and the type "yaml"; ".yaml" leaves the name as
      // it was, and "app." leaves the type.
      if (dot > 0) s.name = file.substr(0, dot);
      if (dot + 1 < file.size()) s.type = file.substr(dot + 1);
    }
    if (!dir.empty() && std::find(s.dirs.begin(), s.dirs.end(), dir) == s.dirs.end()) s.dirs.push_back(dir);
  }
  return s;
}

Error FindConfigFile(const FileSearch& search, std::string& path) {
  // One directory is tried with all extensions and the bare name before the next, so an earlier
  // directory wins whatever the extension.
  for (const auto& dir : search.dirs) {
    for (auto ext : kSearchExtensions) {
      std::string candidate = dir + search.name + "." + std::string(ext);
      if (IsRegularFile(candidate)) {
        path = candidate;
        return {};
      }
    }
    std::string bare = dir + search.name;
    if (IsRegularFile(bare)) {
      path = bare;
      return {};
    }
  }
  std::string dirs;
  for (const auto& d : search.dirs) {
    if (!dirs.empty()) dirs += ' ';
    dirs += d;
  }
  return Error::New("Config File \"" + search.name + "\" Not Found in \"[" + dirs + "]\"");
}

Error ReadConfigFile(const std::string& path, std::string& text) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error::New("open " + path + ": " + SystemError(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Error::New("stat " + path + ": " + SystemError(errno));
  // Only a regular file's st_size tells how much there is to read; other kinds rely on the check
  // inside the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
    return Error::New("config file " + path + " is too large: " + std::to_string(st.st_size) +
                      " bytes, at most " + std::to_string(kMaxConfigFileSize));
  }
  // Read in chunks up to one byte past the limit: a file that grows, or a FIFO, is still capped.
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is repeated.
      if (errno == EINTR) continue;
      return Error::New("read " + path + ": " + SystemError(errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so buf passes the limit by at most one chunk of 65536 bytes.
    if (buf.size() > kMaxConfigFileSize) {
      return Error::New("config file " + path + " is too large: more than " +
                        std::to_string(kMaxConfigFileSize) + " bytes");
    }
  }
  // all_of is true for an empty range, so a file of zero bytes is refused here too.
  if (std::all_of(buf.begin(), buf.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return Error::New("config file " + path + " is empty");
  }
  text = std::move(buf);
  return {};
}

Error LoadConfigTree(const std::vector<std::string>& paths, const LookupEnv& env, Tree& tree) {
  FileSearch search = ParseConfigPaths(paths);
  std::string path;
  if (auto err = FindConfigFile(search, path)) return err;
  // Checked after the search, so a missing file is reported first, and before anything is read.
  if (!IsSupportedType(search.type)) return Error::New("Unsupported Config Type \"" + search.type + "\"");
  std::string text;
  if (auto err = ReadConfigFile(path, text)) return err;
  Tree parsed;
  if (auto err = ParseConfigText(text, search.type, parsed)) return err;
  ApplyEnvOverrides(parsed, env);
  tree = std::move(parsed);
  return {};
}

void Fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 20 characters and a terminating null for a four-digit year.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  // One line, whatever the error text holds.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  // On POSIX, _Exit flushes no stdio buffers and runs no destructors, so pending standard output
  // has to be written out here.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kesto::config
