#pragma once
// Finding and reading the configuration file named on the command line.
//
// Each given path is split at its last "/" into a search directory (up to and including that
// "/"; none when the path holds no "/" — a "\" is an ordinary character) and a file name.
// The text before the file name's last "." is the base name (unless the dot comes first:
// then the base name stays "config"; a name without a dot is the base name as a whole); the
// text after it is the file type (else "env", which is not supported). In
// each search directory the loader looks for the base name with the extensions "json",
// "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env",
// "ini", in that order, then for the bare base name; the first file found is parsed as the
// type taken from the path. Later paths override the base name and type of earlier ones and
// add their directories.

#include <string>
#include <string_view>
#include <vector>

#include "service/config/tree.h"
#include "service/util/errors/error.h"

namespace kesto::config {

struct FileSearch {
  std::vector<std::string> dirs;  // in the order given, without repeats
  std::string name = "config";
  std::string type = "env";
};

FileSearch ParseConfigPaths(const std::vector<std::string>& paths);

// The first existing regular file of the search, or
// "Config File \"NAME\" Not Found in \"[DIR DIR …]\"".
Error FindConfigFile(const FileSearch& search, std::string& path);

// Reads a whole file of at most kMaxConfigFileSize bytes. An empty file (or one holding only
// white space) is an error.
Error ReadConfigFile(const std::string& path, std::string& text);

// Finds, reads and parses the configuration file, then applies the environment overrides.
// Returns the loader's error text (without any prefix).
Error LoadConfigTree(const std::vector<std::string>& paths, const LookupEnv& env, Tree& tree);

// Writes `message` as one line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "), and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kesto::config
