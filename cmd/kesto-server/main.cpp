// kesto-server: wires the command line to Run.

#include <malloc.h>

#include <iostream>

#include "internal/app/app.h"
#include "service/cli/cli.h"
#include "service/logger/logger.h"

#ifndef KESTO_VERSION
#define KESTO_VERSION "v3.0.5"
#endif

int main(int argc, char** argv) {
  using namespace kesto;
  // Request bodies, decoded uploads and capacity tables are large, short-lived buffers. glibc
  // raises its mmap threshold after freeing such a buffer and then keeps the next ones in the
  // heap, where freed memory stays with the process: a burst of uploads would leave hundreds
  // of MiB resident, and the next burst adds to it. A fixed threshold keeps every buffer of
  // 1 MiB or more in its own mapping, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string version = KESTO_VERSION;
  logger::SetVersion(version);
  Context ctx = logger::NewTagContext(Context(), "__main__");

  cli::App cli;
  cli.name = "kesto-server";
  cli.usage = "Quorvel军油业务服务";
  cli.version = version;
  cli.flags = {cli::Flag{"conf", "c", "配置文件(.json,.yaml,.toml)", /*takes_value=*/true, /*required=*/true}};
  cli.action = [&](const cli::Values& values) {
    return app::Run(ctx, {app::SetConfigFile(values.String("conf")), app::SetVersion(version)});
  };

  Error err;
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Outcome outcome = cli.Run(args, std::cout, &err);
  std::cout.flush();
  if (err) {
    logger::WithContext(ctx).Errorf("{}", err.message());
    // A usage error or a failed start is a failure: report it to whoever started us.
    return 1;
  }
  (void)outcome;
  return 0;
}
