/*
 * Runs a small app with one required text flag through many argument lists and checks the outcome,
 * the value its action received and the error text. The printed help, version and usage messages
 * are checked separately.
 */
#include "service/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kesto::cli {
namespace {

// The action writes through conf_seen, so the string it points to must outlive each Run of the
// returned app.
App MakeApp(std::string* conf_seen) {
  App app;
  app.name = "kesto-server";
  app.usage = "Quorvel军油业务服务";
  app.version = "v3.0.5";
  app.flags = {Flag{"conf", "c", "配置文件(.json,.yaml,.toml)", true, true}};
  app.action = [conf_seen](const Values& v) {
    *conf_seen = v.String("conf");
    return Error();
  };
  return app;
}

TEST(App, ParsesFlagForms) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string conf;  // value the action saw
    std::string error;
  } cases[] = {
      {{"-conf", "a.yaml"}, Outcome::kActionRan, "a.yaml", ""},
      {{"--conf", "a.yaml"}, Outcome::kActionRan, "a.yaml", ""},
      {{"-c", "a.yaml"}, Outcome::kActionRan, "a.yaml", ""},
      {{"--c=a.yaml"}, Outcome::kActionRan, "a.yaml", ""},
      {{"-conf=x=y.toml"}, Outcome::kActionRan, "x=y.toml", ""},
      {{"--conf", "-weird"}, Outcome::kActionRan, "-weird", ""},
      {{"-c", "a.json", "extra", "-c", "b.json"}, Outcome::kActionRan, "a.json", ""},
      {{}, Outcome::kUsageError, "", "Required flag \"conf\" not set"},
      {{"--", "-c", "a.json"}, Outcome::kUsageError, "", "Required flag \"conf\" not set"},
      {{"-x"}, Outcome::kUsageError, "", "flag provided but not defined: -x"},
      {{"--config=a"}, Outcome::kUsageError, "", "flag provided but not defined: -config"},
      {{"-c"}, Outcome::kUsageError, "", "flag needs an argument: -c"},
      {{"---c", "a"}, Outcome::kUsageError, "", "bad flag syntax: ---c"},
      {{"-h"}, Outcome::kHelpShown, "", ""},
      {{"--help", "-c", "a"}, Outcome::kHelpShown, "", ""},
      {{"-c", "a", "-v"}, Outcome::kVersionShown, "", ""},
      {{"--version=false", "-c", "a"}, Outcome::kActionRan, "a", ""},
  };
  for (const auto& c : cases) {
    // A new string and app for each case: an empty conf after a usage error, help or version shows
    // that the action was not called.
    std::string conf;
    App app = MakeApp(&conf);
    std::ostringstream out;
    Error err;
    Outcome got = app.Run(c.args, out, &err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got, c.outcome) << label;
    EXPECT_EQ(conf, c.conf) << label;
    EXPECT_EQ(err.message(), c.error) << label;
  }
}

TEST(App, HelpAndVersionText) {
  std::string conf;
  App app = MakeApp(&conf);
  std::ostringstream out;
  Error err;
  // The required flag is missing here, yet the version is printed.
  app.Run({"--version"}, out, &err);
  EXPECT_EQ(out.str(), "kesto-server version v3.0.5\n");

  // Looking for parts rather than the whole text leaves column widths and spacing free to change.
  std::string help = app.Help();
  for (const char* part : {"kesto-server - Quorvel军油业务服务", "v3.0.5", "--conf value, -c value",
                           "配置文件(.json,.yaml,.toml)", "--help, -h", "show help", "--version, -v",
                           "print the version"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }

  std::ostringstream bad;
  app.Run({"-x"}, bad, &err);
  // rfind from position 0 tests for a prefix: the error comes first, then a blank line and the
  // help.
  EXPECT_EQ(bad.str().rfind("Incorrect Usage. flag provided but not defined: -x\n\nNAME:", 0), 0u) << bad.str();
}

}  // namespace
}  // namespace kesto::cli
