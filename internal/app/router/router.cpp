#include "internal/app/router/router.h"

#include "service/errors/errors.h"
#include "service/web/web.h"

namespace kesto::router {

std::vector<std::string> Router::Prefixes() const { return {"/kesto-server/"}; }

Error Router::Register(web::Engine& app) {
  RegisterAPI(app);
  return Error();
}

void Router::RegisterAPI(web::Engine& app) {
  auto g = app.Group("/kesto-server");
  // The handler holds its own reference: the engine may outlive this registrar.
  g.POST("/tankCapacity/upload", [api = KestoServerAPI](web::Context& c) {
    if (!api) {
      web::ResError(c, errors::ErrInternalServer);
      return;
    }
    api->SaveOne(c);
  });
}

}  // namespace kesto::router
