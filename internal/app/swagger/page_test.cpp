// The API page in a real browser: headless Chromium opens index.html from a running server,
// the page fetches "doc.json" next to it and renders the upload operation.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/process.h"

namespace kesto::swagger {
namespace {

using namespace std::chrono_literals;
using testsupport::FindProgram;
using testsupport::FreePort;
using testsupport::MakeTempDir;
using testsupport::Process;
using testsupport::RemoveTree;
using testsupport::RunCommand;
using testsupport::WaitForPort;

TEST(SwaggerPageBrowserTest, PageLoadsTheDocumentAndShowsTheUploadOperation) {
  std::string chromium = FindProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/install-deps.sh installs it)";

  const int port = FreePort();
  Process server({KESTO_SWAGGER_PAGE_SERVER, std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port, 10s)) << "page server did not start";

  const std::string profile = MakeTempDir("kesto-chromium");
  std::string dom;
  int rc = RunCommand(
      {chromium + "/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--virtual-time-budget=20000", "--dump-dom",
       "http://127.0.0.1:" + std::to_string(port) + "/kesto-server/swagger/index.html"},
      &dom);
  RemoveTree(profile);
  ASSERT_EQ(rc, 0) << dom;

  // Rendered from the document: the operation's path and summary, the document's title.
  EXPECT_NE(dom.find("data-path=\"/tankCapacity/upload\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("保存一条罐容表数据到数据库"), std::string::npos);
  EXPECT_NE(dom.find("军油业务服务"), std::string::npos);
  // The page did not fail to load its definition.
  EXPECT_EQ(dom.find("Failed to load API definition"), std::string::npos);
}

}  // namespace
}  // namespace kesto::swagger
