#pragma once
// A small command-line parser for one program with text and switch flags, written to behave
// like the Go-style parsers the platform's services use:
//  - a flag is given by name or alias after one or two dashes ("-conf", "--conf", "-c");
//  - a text flag's value follows as the next argument or after "=" ("--conf=app.yaml");
//  - parsing stops at "--" or at the first argument that is not a flag;
//  - built-in "help"/"h" and "version"/"v" switches.

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "service/util/errors/error.h"

namespace kesto::cli {

struct Flag {
  std::string name;   // long name, shown with two dashes in the help
  std::string alias;  // short name, shown with one dash; may be empty
  std::string usage;
  bool takes_value = true;
  bool required = false;
};

// The values given on the command line.
class Values {
 public:
  bool IsSet(const std::string& name) const { return values_.count(name) != 0; }
  std::string String(const std::string& name) const;
  std::vector<std::string> Args() const { return args_; }

 private:
  friend class App;
  std::map<std::string, std::string> values_;
  std::vector<std::string> args_;
};

// What Run did, so that the caller can choose the exit status.
enum class Outcome {
  kActionRan,    // the action ran (its error, if any, is returned beside)
  kHelpShown,    // help was asked for and printed
  kVersionShown, // version was asked for and printed
  kUsageError,   // bad usage: the error is returned beside
};

class App {
 public:
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Flag> flags;
  std::function<Error(const Values&)> action;

  // Parses `args` (without the program name) and runs the action, writing help, version and
  // usage errors to `out`. Errors: "Required flag \"conf\" not set", "flag provided but not
  // defined: -x", "flag needs an argument: -conf".
  Outcome Run(const std::vector<std::string>& args, std::ostream& out, Error* err) const;

  // The usage help: name, usage line, version and options.
  std::string Help() const;

 private:
  std::vector<Flag> AllFlags() const;
};

}  // namespace kesto::cli
