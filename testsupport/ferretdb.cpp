#include "testsupport/ferretdb.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kesto::testsupport {

namespace {

// The folder of a ferretdb that starts. A plain `go install` of FerretDB builds a program that
// panics at once (its version file is generated at release time), so a copy found first on
// PATH may be unusable while the one that install-deps.sh builds into .tools/bin works.
std::string WorkingFerretDB() {
  std::vector<std::string> dirs = {FindProgram("ferretdb")};
  if (const char* src = std::getenv("KESTO_SOURCE_DIR")) dirs.push_back(std::string(src) + "/.tools/bin");
  for (const auto& dir : dirs) {
    if (dir.empty() || ::access((dir + "/ferretdb").c_str(), X_OK) != 0) continue;
    if (RunCommand({dir + "/ferretdb", "--version"}) == 0) return dir;
  }
  return "";
}

}  // namespace

std::string MongoServer::Uri() const { return "mongodb://" + host_ + ":" + std::to_string(port_) + "/"; }

void MongoServer::Pause() {
  if (!proc_) return;
  proc_->Signal(SIGSTOP);
  // The stop takes effect a moment later; a request sent meanwhile would still be answered.
  const std::string stat = "/proc/" + std::to_string(proc_->pid()) + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadFile(stat);
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MongoServer::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

bool MongoServer::Start(std::string* error) {
  std::string mongod = FindProgram("mongod");
  std::string ferretdb = WorkingFerretDB();
  if (mongod.empty() && ferretdb.empty()) {
    if (error)
      *error = "neither mongod nor ferretdb found on PATH or in .tools/bin; run scripts/install-deps.sh";
    return false;
  }
  kind_ = mongod.empty() ? "ferretdb" : "mongod";
  dir_ = MakeTempDir("kesto-mongo");
  const std::string data = dir_ + "/data";
  ::mkdir(data.c_str(), 0700);
  const std::string log = LogPath();
  // The chosen port may be taken between FreePort and the server's bind; try a few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv;
    if (kind_ == "mongod") {
      argv = {mongod + "/mongod",    "--dbpath",  data,  "--port",
              std::to_string(port_), "--bind_ip", host_, "--nounixsocket"};
    } else {
      argv = {ferretdb + "/ferretdb",
              "--handler=sqlite",
              "--sqlite-url=file:" + data + "/",
              "--state-dir=" + dir_,
              "--listen-addr=" + host_ + ":" + std::to_string(port_),
              "--debug-addr=" + host_ + ":" + std::to_string(FreePort()),
              "--telemetry=disable",
              "--log-level=warn"};
    }
    proc_ = StartListening(argv, log, port_, std::chrono::seconds(20));
    if (proc_) return true;
  }
  if (error) *error = kind_ + " did not start; its log:\n" + Log();
  return false;
}

}  // namespace kesto::testsupport
