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

// The capacity table pages' API object (implemented by the API layer). Each handler answers
// through the web writers; the tank number comes from the path, matched exactly.
class ITankCapacityAPI {
 public:
  virtual ~ITankCapacityAPI() = default;
  // GET /kesto-server/tankCapacity: the project's stored tables with their status.
  virtual void List(web::Context& c) = 0;
  // GET /kesto-server/tankCapacity/{tankNumber}: one stored table whole, with its findings.
  virtual void One(web::Context& c, const std::string& tank_number) = 0;
  // GET /kesto-server/tankCapacity/{tankNumber}/convert?level=…: a trial conversion.
  virtual void Convert(web::Context& c, const std::string& tank_number) = 0;
  // POST /kesto-server/tankCapacity/check: the upload's form, checked and not stored.
  virtual void Check(web::Context& c) = 0;
  // GET /kesto-server/tankCapacity/{tankNumber}?format=csv: the stored table as the upload's
  // CSV file.
  virtual void Csv(web::Context& c, const std::string& tank_number) = 0;
  // GET /kesto-server/tankCapacity/{tankNumber}/versions: the tables replaced so far.
  virtual void Versions(web::Context& c, const std::string& tank_number) = 0;
  // GET /kesto-server/tankCapacity/{tankNumber}/versions/{id}: one replaced table whole.
  virtual void Version(web::Context& c, const std::string& tank_number, const std::string& version_id) = 0;
  // POST /kesto-server/tankCapacity/{tankNumber}/versions/{id}/restore: makes it current.
  virtual void Restore(web::Context& c, const std::string& tank_number, const std::string& version_id) = 0;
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
  Router(std::shared_ptr<IKestoServerAPI> api, std::shared_ptr<ITankCapacityAPI> tank_capacity)
      : KestoServerAPI(std::move(api)), TankCapacityAPI(std::move(tank_capacity)) {}

  // ["/kesto-server/"]
  std::vector<std::string> Prefixes() const override;
  // RegisterAPI; always succeeds.
  Error Register(web::Engine& app) override;
  // Group "/kesto-server" with POST "/tankCapacity/upload" → KestoServerAPI->SaveOne, and the
  // capacity table routes → TankCapacityAPI:
  //   GET  "/tankCapacity"                     List
  //   POST "/tankCapacity/check"               Check
  //   GET  "/tankCapacity/{tankNumber}"        One
  //   GET  "/tankCapacity/{tankNumber}/convert" Convert
  //   GET  "/tankCapacity/{tankNumber}?format=csv" Csv
  //   GET  "/tankCapacity/{tankNumber}/versions" Versions
  //   GET  "/tankCapacity/{tankNumber}/versions/{id}" Version
  //   POST "/tankCapacity/{tankNumber}/versions/{id}/restore" Restore
  // ({tankNumber} and {id} are single path segments, decoded; a "/" inside one arrives as
  // "%2F" and is data. Other paths below "/tankCapacity/" answer 404; GET of "upload",
  // "check" and of a restore path, and POST of a GET path, answer 405 with "Allow"). While no
  // API object is set the routes answer 500. With ServeUI, also
  // GET "/ui/*" → the operator page (ui::Serve), "/kesto-server/ui" redirected to
  // "/kesto-server/ui/".
  void RegisterAPI(web::Engine& app);

  std::shared_ptr<IKestoServerAPI> KestoServerAPI;
  std::shared_ptr<ITankCapacityAPI> TankCapacityAPI;
  // Serve the capacity table page below "/kesto-server/ui/" (set when `Swagger` or `UI` is on).
  bool ServeUI = false;
};

}  // namespace kesto::router
