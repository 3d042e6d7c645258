#include "testsupport/mosquitto.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace kesto::testsupport {

void MosquittoServer::RequireLogin(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

bool MosquittoServer::Start(std::string* error) {
  std::string dir_name = FindProgram("mosquitto");
  if (dir_name.empty()) {
    // Debian installs the broker in /usr/sbin, which is not on every PATH.
    dir_name = "/usr/sbin";
  }
  const std::string program = dir_name + "/mosquitto";
  dir_ = MakeTempDir("kesto-mosquitto");
  // The broker drops its privileges to the "mosquitto" user, which must be able to read the
  // configuration and password files.
  ::chmod(dir_.c_str(), 0755);
  const std::string password_file = dir_ + "/passwords";
  if (!user_.empty()) {
    std::string out;
    int rc = RunCommand({"mosquitto_passwd", "-b", "-c", password_file, user_, password_}, &out);
    ::chmod(password_file.c_str(), 0644);
    if (rc != 0) {
      if (error) *error = "mosquitto_passwd failed: " + out;
      return false;
    }
  }
  // The chosen port may be taken between FreePort and the broker's bind; try a few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    const std::string conf = dir_ + "/mosquitto.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      // mosquitto 2 refuses anonymous clients and binds only to loopback unless told so.
      out << "listener " << port_ << " 127.0.0.1\n"
          << (user_.empty() ? "allow_anonymous true\n"
                            : "allow_anonymous false\npassword_file " + password_file + "\n")
          << "persistence false\n"
          << "max_queued_messages 100000\n";
    }
    proc_ = StartListening({program, "-c", conf}, LogPath(), port_, std::chrono::seconds(10));
    if (proc_) return true;
  }
  if (error) *error = "mosquitto (" + program + ") did not start; its log:\n" + Log();
  return false;
}

}  // namespace kesto::testsupport
