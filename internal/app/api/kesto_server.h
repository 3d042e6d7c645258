#pragma once
// The HTTP side of the capacity table upload: POST "/kesto-server/tankCapacity/upload".
// It reads the request through the engine's context and answers {"status":"OK"} (200) or,
// for any failure of the business operation, {"code":400,"message":<the error's text>} (400).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/bll/upload.h"
#include "internal/app/router/router.h"
#include "service/web/context.h"

namespace kesto::app::api {

// The upload request over the engine's context: the project by the shared rule
// (web::GetProjectName), text fields from the query string first and then the form body, the
// file from the multipart body.
class WebUploadRequest : public bll::UploadRequest {
 public:
  explicit WebUploadRequest(web::Context& c) : c_(c) {}
  std::string ProjectName() override;
  std::string FormValue(std::string_view name) override;
  Error FormFile(std::string_view name, std::string& content) override;
  std::string ClientAddress() override;

 private:
  web::Context& c_;
};

class KestoServer : public router::IKestoServerAPI {
 public:
  explicit KestoServer(std::shared_ptr<bll::ISaveOne> bll) : KestoServerBll(std::move(bll)) {}

  // Runs the business SaveOne for the request and writes the answer. Blocks on the document
  // store: the server calls it on a worker thread.
  void SaveOne(web::Context& c) override;

  std::shared_ptr<bll::ISaveOne> KestoServerBll;
  // Run after a table is stored, before the answer, with the project and tank number (the
  // immediate activation of uploads: TankCapacityRead::Activate). Its outcome does not change
  // the answer. Empty: nothing runs.
  std::function<void(const std::string& project, const std::string& tank_number)> AfterStore;
};

}  // namespace kesto::app::api
