/*
 * Adapts the engine's context to the upload request that the business layer reads, runs the save
 * and turns its outcome into the answer.
 */
#include "internal/app/api/kesto_server.h"

#include "service/web/web.h"

namespace kesto::app::api {

std::string WebUploadRequest::ProjectName() { return web::GetProjectName(c_); }

std::string WebUploadRequest::FormValue(std::string_view name) { return c_.FormValue(name); }

Error WebUploadRequest::FormFile(std::string_view name, std::string& content) {
  const web::FormFile* file = nullptr;
  if (Error err = c_.FormFile(name, file)) return err;
  return file->ReadAll(content);
}

std::string WebUploadRequest::ClientAddress() { return c_.ClientIP(); }

void KestoServer::SaveOne(web::Context& c) {
  WebUploadRequest req(c);
  if (Error err = KestoServerBll->SaveOne(req)) {
    web::ResError(c, err);
    return;
  }
  // Reached only after a successful save; the project and tank number are read again from the same
  // request.
  if (AfterStore) AfterStore(req.ProjectName(), req.FormValue("tankNumber"));
  web::ResOK(c);
}

}  // namespace kesto::app::api
