/*
 * Starts programs as child processes, each leading its own process group, and waits for them by
 * polling. Running() is the one place that reaps a child and records its status; Wait, Stop and
 * StartListening go through it. ServerProcess adds a temporary folder and a log to a Process.
 * Ports are only probed, not held, so callers that start servers must be ready for a start to
 * fail.
 */
#include "testsupport/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kesto::testsupport {

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so nothing reserves the number and a later call may return it again.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return std::string(buf.data());
}

void RemoveTree(const std::string& path) {
  // The error_code overload doesn't throw on a failed removal, which matters because destructors
  // reach this through Stop().
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  if (const char* src = std::getenv("KESTO_SOURCE_DIR")) dirs += std::string(":") + src + "/.tools/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) the passes start at 0 and 3, and start 6 ends the loop. An empty entry
  // is skipped, not taken as the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir;
    start = end + 1;
  }
  return "";
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                 const std::string& log_file) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra_env.count(kv.substr(0, eq))) continue;
    env_strings.push_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  // envp holds pointers into env_strings, so it is filled only once that vector has stopped
  // growing. Both arrays are ready before fork, because a child forked from a threaded program
  // should not allocate memory.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid, so the group exists by the time the constructor returns,
  // whichever runs first. If exec fails the child exits with 127, which shows up later as its
  // status, not as an exception here.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier attempts when a server is retried with the same log
    // file.
    int out = ::open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    reaped_ = other.reaped_;
    // The source is left owning nothing, so its destructor doesn't stop the process that moved
    // here.
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) Stop();
}

bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Exit code 3 is stored as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  // A negative pid addresses the whole group. The pid_ check matters: the default -1 would turn
  // into kill(1, sig).
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // -1000 can't be confused with a result: exit codes are 0 to 255 and signals are small
    // negative numbers.
    if (std::chrono::steady_clock::now() >= deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    if (Wait(grace) == -1000) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::milliseconds(5000));
    }
    // Children that left the group's leader behind still belong to the group.
    ::kill(-pid_, SIGKILL);
  }
  return status_;
}

std::unique_ptr<Process> StartListening(const std::vector<std::string>& argv, const std::string& log_file,
                                        int port, std::chrono::milliseconds timeout) {
  auto proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, log_file);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the port, so a child that died at once, say because the port was taken, ends
    // the wait early.
    if (!proc->Running()) break;
    if (WaitForPort(port, std::chrono::milliseconds(200))) return proc;
  }
  proc->Stop();
  return nullptr;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::map<std::string, std::string>& extra_env) {
  std::string log = MakeTempDir("kesto-cmd") + "/out.log";
  int status;
  {
    Process p(argv, extra_env, log);
    status = p.Wait(std::chrono::minutes(5));
    if (status == -1000) status = p.Stop();
  }
  if (output) {
    FILE* f = std::fopen(log.c_str(), "r");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output->append(buf, n);
      std::fclose(f);
    }
  }
  RemoveTree(std::filesystem::path(log).parent_path().string());
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Running() { return proc_ && proc_->Running(); }

void ServerProcess::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(5));
}

void ServerProcess::Stop() {
  // The process goes before its folder, as it may still write there; both are cleared, so a second
  // Stop does nothing.
  if (proc_) {
    proc_->Stop();
    proc_.reset();
  }
  if (!dir_.empty()) {
    RemoveTree(dir_);
    dir_.clear();
  }
}

std::string ServerProcess::Log() const { return dir_.empty() ? std::string() : ReadFile(LogPath()); }

}  // namespace kesto::testsupport
