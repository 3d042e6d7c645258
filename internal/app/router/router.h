#pragma once
// The service's route registrar.

#include <memory>
#include <string>
#include <vector>

#include "service/util/errors/error.h"
#include "service/web/context.h"
#include "service/web/engine.h"

namespace kesto::router {

// The API object of the upload (implemented by the API layer).
class IKestoServerAPI {
 public:
  virtual ~IKestoServerAPI() = default;
  // POST /kesto-server/tankCapacity/upload: reads the multipart form and answers with
  // web::ResOK or web::ResError.
  virtual void SaveOne(web::Context& c) = 0;
};

class IRouter {
 public:
  virtual ~IRouter() = default;
  // The path prefixes of the service's own routes.
  virtual std::vector<std::string> Prefixes() const = 0;
  // Adds the routes.
  virtual Error Register(web::Engine& app) = 0;
};

class Router : public IRouter {
 public:
  explicit Router(std::shared_ptr<IKestoServerAPI> api) : KestoServerAPI(std::move(api)) {}

  // ["/kesto-server/"]
  std::vector<std::string> Prefixes() const override;
  // RegisterAPI; always succeeds.
  Error Register(web::Engine& app) override;
  // Group "/kesto-server" with POST "/tankCapacity/upload" → KestoServerAPI->SaveOne. While
  // no API object is set the route answers 500.
  void RegisterAPI(web::Engine& app);

  std::shared_ptr<IKestoServerAPI> KestoServerAPI;
};

}  // namespace kesto::router
