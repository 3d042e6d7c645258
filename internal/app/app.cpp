#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/init/httpserver/httpserver.h"
#include "service/init/logger/logger.h"
#include "service/init/mongodb/mongodb.h"
#include "service/logger/logger.h"

namespace kesto::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

Error InitLogger(const config::Log& c, Cleanup* cleanup) { return initlogger::NewLogger(c, cleanup); }

}  // namespace

Error Init(const Context& ctx, const std::vector<Option>& opts, Cleanup* cleanup) {
  options o;
  for (const auto& opt : opts) opt(o);

  appconfig::MustLoad({o.ConfigFile});
  appconfig::PrintWithJSON();
  const appconfig::Config& c = appconfig::C();

  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", c.RunMode, o.Version,
                                 static_cast<long>(::getpid()));

  Cleanup logger_cleanup;
  if (auto err = InitLogger(c.Log, &logger_cleanup)) return err;

  Injector injector;
  Cleanup injector_cleanup;
  if (auto err = BuildInjector(c, &injector, &injector_cleanup)) return err;

  // Serving before the business starts: uploads are accepted while the projects start.
  Cleanup http_cleanup = httpserver::InitHTTPServer(ctx, c.HTTP, injector.Engine);

  if (auto err = injector.KestoServerBll->Start()) {
    // A start-up that fails ends the process: release everything before reporting it.
    http_cleanup();
    injector_cleanup();
    return err;
  }

  *cleanup = [http_cleanup = std::move(http_cleanup), injector_cleanup = std::move(injector_cleanup),
              logger_cleanup = std::move(logger_cleanup)] {
    http_cleanup();
    injector_cleanup();
    if (logger_cleanup) logger_cleanup();
  };
  return {};
}

Error Run(const Context& ctx, const std::vector<Option>& opts) {
  // Blocked here, before any other thread exists, so that every thread inherits the mask and
  // the signals stay pending for the wait below, also when they arrive during start-up.
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Cleanup cleanup;
  if (auto err = Init(ctx, opts, &cleanup)) return err;

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGHUP) continue;
    break;
  }

  if (cleanup) cleanup();
  mongodb::ReleaseDriver();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Worker threads may still be running; leave without static destructors racing them.
  std::_Exit(0);
}

}  // namespace kesto::app
