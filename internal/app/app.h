#pragma once
// The top of the process: start options, Init (configuration, start record, logging, and the
// components) and Run (signals, shutdown, exit).

#include <functional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::app {

// Start options.
struct options {
  std::string ConfigFile;  // path given with the conf option
  std::string Version;
};
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

using Cleanup = std::function<void()>;

// Loads the configuration (ending the process when it cannot be loaded), prints it when
// PrintConfig is set, writes the start record, sets up logging, assembles the components
// (BuildInjector), starts the HTTP server in the background and then the business (project
// start-up). On success `cleanup` releases everything, in this order: HTTP server (graceful),
// document store, bus (finishing the readings already received), key-value store, scheduler,
// logger. On error everything built so far has been released; nothing is left running.
Error Init(const Context& ctx, const std::vector<Option>& opts, Cleanup* cleanup);

// Blocks hang-up, interrupt, terminate and quit for every thread (call before any thread is
// started), runs Init, then waits for signals: hang-up is logged and ignored, the others stop
// the service. Returns only when Init fails; otherwise it cleans up, writes "服务退出",
// pauses one second and ends the process with status 0.
Error Run(const Context& ctx, const std::vector<Option>& opts);

// The name a signal is reported by ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);

}  // namespace kesto::app
