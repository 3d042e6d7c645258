/*
 * Parses a program's arguments against its declared flags and then runs its action. Run collects
 * flag values under their long names until "--" or the first plain argument, and keeps the rest as
 * positional arguments. Help and version requests are answered before required flags are checked,
 * and the action runs only when that check has passed. AllFlags adds the built-in switches for
 * both parsing and the help text, so the two agree.
 */
#include "service/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace kesto::cli {

std::string Values::String(const std::string& name) const {
  auto it = values_.find(name);
  // An absent flag and one given an empty value both yield empty text; IsSet tells them apart.
  return it == values_.end() ? std::string() : it->second;
}

std::vector<Flag> App::AllFlags() const {
  std::vector<Flag> all = flags;
  // The built-ins come last and the look-up in Run takes the first match, so a program flag with
  // the alias "h" takes precedence.
  all.push_back(Flag{"help", "h", "show help", false, false});
  if (!version.empty()) all.push_back(Flag{"version", "v", "print the version", false, false});
  return all;
}

std::string App::Help() const {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : AllFlags()) {
    std::string left = "--" + f.name + (f.takes_value ? " value" : "");
    if (!f.alias.empty()) left += ", -" + f.alias + (f.takes_value ? " value" : "");
    // The widest left column sets the padding of the rows below: "--conf value, -c value" has 22
    // characters, so "--help, -h" is filled up from 10 to 22.
    width = std::max(width, left.size());
    rows.emplace_back(left, f.usage);
  }
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] [arguments...]\n\n", name,
                                usage, name);
  if (!version.empty()) out += fmt::format("VERSION:\n   {}\n\n", version);
  out += "GLOBAL OPTIONS:\n";
  for (const auto& [left, text] : rows) {
    out += fmt::format("   {:<{}}  {}\n", left, width, text);
  }
  return out;
}

Outcome App::Run(const std::vector<std::string>& args, std::ostream& out, Error* err) const {
  *err = Error();
  const auto all = AllFlags();
  // The returned pointer refers into all, which lives until Run returns.
  auto find = [&](const std::string& n) -> const Flag* {
    for (const auto& f : all) {
      if (f.name == n || (!f.alias.empty() && f.alias == n)) return &f;
    }
    return nullptr;
  };
  auto usage_error = [&](const std::string& text) {
    *err = Error::New(text);
    out << "Incorrect Usage. " << text << "\n\n" << Help();
    return Outcome::kUsageError;
  };

  Values values;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag and ends the parsing as a plain argument.
    if (a.size() < 2 || a[0] != '-') break;  // first argument that is not a flag
    size_t dashes = (a[1] == '-') ? 2 : 1;
    std::string body = a.substr(dashes);
    // Refuses "---c" and "--=x", which would leave no usable flag name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usage_error(fmt::format("bad flag syntax: {}", a));
    }
    std::string key = body;
    std::string value;
    bool has_value = false;
    // Only the first "=" separates, so "-conf=x=y.toml" gives the value "x=y.toml". has_value
    // keeps "--conf=" apart from "--conf", which takes its value from the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      key = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* f = find(key);
    if (!f) return usage_error(fmt::format("flag provided but not defined: -{}", key));
    if (f->takes_value) {
      if (!has_value) {
        if (i + 1 >= args.size()) return usage_error(fmt::format("flag needs an argument: -{}", key));
        // The next argument is taken even if it starts with a dash, and advancing i keeps it from
        // being parsed as a flag itself.
        value = args[++i];
      }
    } else if (has_value) {
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        value = "true";
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        continue;  // an explicitly false switch counts as not given
      } else {
        return usage_error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, key));
      }
    } else {
      value = "true";
    }
    // Storing under the long name makes "-c" and "--conf" the same entry; when a flag is repeated,
    // the later value replaces the earlier.
    values.values_[f->name] = value;
  }
  for (; i < args.size(); ++i) values.args_.push_back(args[i]);

  // This has to come before the required-flag check, or "-h" alone would end in a usage error.
  if (values.IsSet("help")) {
    out << Help();
    return Outcome::kHelpShown;
  }
  if (!version.empty() && values.IsSet("version")) {
    out << name << " version " << version << "\n";
    return Outcome::kVersionShown;
  }
  for (const auto& f : flags) {
    if (f.required && !values.IsSet(f.name)) {
      out << Help();
      *err = Error::New(fmt::format("Required flag \"{}\" not set", f.name));
      return Outcome::kUsageError;
    }
  }
  // Without an action the error stays empty and the outcome is still kActionRan.
  if (action) *err = action(values);
  return Outcome::kActionRan;
}

}  // namespace kesto::cli
