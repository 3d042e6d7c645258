// Test program: the service's HTTP engine with the upload and capacity table routes, the
// operator page and immediate activation, over a MongoDB-wire store of its own (started
// through testsupport, stopped on exit), on 127.0.0.1:PORT until SIGTERM/SIGINT.
//
//   ui_page_server PORT [PROJECT ASSET...]
//
// The assets named are entered as tanks of PROJECT in the tank cache, so that trial
// conversions of their tables get past the "is this a tank" step as live readings would.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/app/api/kesto_server.h"
#include "internal/app/api/tank_capacity_read.h"
#include "internal/app/bll/upload.h"
#include "internal/app/engine/engine.h"
#include "service/init/httpserver/httpserver.h"
#include "testsupport/ferretdb.h"

int main(int argc, char** argv) {
  using namespace kesto;
  if (argc < 2) return 64;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: only sigwait sees them

  if (argc > 2) {
    for (int i = 3; i < argc; ++i) entity::youGuanNodeCache.Store(argv[2], argv[i], entity::NodeObj{argv[i], argv[i], {}});
  }

  testsupport::MongoServer store;
  std::string err;
  if (!store.Start(&err)) {
    std::fprintf(stderr, "store: %s\n", err.c_str());
    return 2;
  }
  config::Mongo mcfg;
  mcfg.Addr = store.Uri();
  mcfg.PoolSize = 16;
  mcfg.HeartbeatInterval = 1;
  std::shared_ptr<mongodb::Client> db;
  mongodb::Cleanup close_db;
  if (Error e = mongodb::NewMongoDB(mcfg, &db, &close_db)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 2;
  }

  auto uploads = std::make_shared<bll::TankCapacityUpload>(db);
  app::api::TankCapacityReadOptions read_options;
  read_options.store = uploads;
  read_options.activate_on_restore = true;
  auto read = std::make_shared<app::api::TankCapacityRead>(db, read_options);
  auto upload = std::make_shared<app::api::KestoServer>(uploads);
  upload->AfterStore = [read](const std::string& p, const std::string& t) { (void)read->Activate(p, t); };
  router::Router r(upload, read);
  r.ServeUI = true;
  engine::EngineConfig ecfg;
  ecfg.RunMode = "release";
  ecfg.GZIP.Enable = true;
  std::shared_ptr<web::Engine> engine;
  if (Error e = engine::InitGinEngine(ecfg, r, engine)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 2;
  }

  httpserver::ServerOptions opts;
  opts.address = std::string("127.0.0.1:") + argv[1];
  httpserver::Server server(opts, engine);
  if (Error e = server.Listen()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 2;
  }
  server.Serve();
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(Context().WithTimeout(std::chrono::seconds(2)));
  if (close_db) close_db();
  return 0;
}
