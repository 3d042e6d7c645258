#pragma once
// Test-only helpers for starting real servers on loopback: free ports, temporary folders and
// child processes that are always ended (with their whole process group) when the owner goes.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesto::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// True once something accepts TCP connections on 127.0.0.1:port, false after `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// A fresh folder under $TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);
// The directory of a program on PATH or in the repository's .tools/bin, or empty.
std::string FindProgram(const std::string& name);
// The whole content of a file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A child process in its own process group. Output goes to `log_file` (or /dev/null).
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {},
          const std::string& log_file = "");
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // Stop()

  bool Running();
  int pid() const { return pid_; }
  // Sends `sig` to the process group.
  void Signal(int sig);
  // SIGTERM, then SIGKILL after `grace`; reaps the child. Returns its exit status (or -signal).
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to exit by itself; returns its exit status, -signal, or -1000 on timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// Starts `argv` (output to `log_file`) and waits until it accepts connections on 127.0.0.1:port.
// Returns the running process, or nullptr (the process stopped) when it exits first or the port
// stays closed for `timeout`.
std::unique_ptr<Process> StartListening(const std::vector<std::string>& argv, const std::string& log_file,
                                        int port, std::chrono::milliseconds timeout);

// What the starters of single-process servers share: the server's child process, its own
// temporary folder and its log file in that folder. The destructor calls Stop().
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool Running();
  // Ends the server at once (SIGKILL): its clients see their connections drop; its folder
  // stays until Stop.
  void Kill();
  // Ends the server gracefully and removes its folder.
  void Stop();
  // The server's own log so far (for failure messages).
  std::string Log() const;

 protected:
  // `log_name`: the log file's name inside the folder.
  explicit ServerProcess(std::string log_name) : log_name_(std::move(log_name)) {}
  ~ServerProcess();
  std::string LogPath() const { return dir_ + "/" + log_name_; }

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> proc_;

 private:
  std::string log_name_;
};

// Runs a command to completion; returns its exit status and appends its output to `output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& extra_env = {});

}  // namespace kesto::testsupport
