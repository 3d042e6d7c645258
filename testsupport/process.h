#pragma once
// Test-only helpers for starting real servers on loopback: free ports, temporary folders and
// child processes that are always ended (with their whole process group) when the owner goes.

#include <chrono>
#include <map>
#include <memory>
#include <string>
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

// Runs a command to completion; returns its exit status and appends its output to `output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& extra_env = {});

}  // namespace kesto::testsupport
