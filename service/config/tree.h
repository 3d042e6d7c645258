#pragma once
// Reading configuration texts into generic trees (maps keep the file's key order) and the
// environment overrides of loaded keys.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/config/decode.h"
#include "service/util/errors/error.h"

namespace kesto::config {

// Bounds on what a configuration file may hold; beyond them loading fails with an error
// instead of exhausting the stack or memory.
inline constexpr std::size_t kMaxConfigFileSize = 16u << 20;  // bytes
inline constexpr int kMaxNestingDepth = 256;                  // nested maps and lists
inline constexpr std::size_t kMaxTreeValues = 100'000;        // values, after YAML aliases

// The file types a configuration may be written in: "json", "yaml", "yml", "toml".
bool IsSupportedType(std::string_view type);

// Parses `text` as `type` (a supported type). The text must be valid UTF-8 and its top level
// a map (a TOML document always is). Texts of YAML plain scalars stay texts (the decoder reads
// numbers and booleans from them); YAML and JSON nulls are nulls; TOML dates and times become
// their TOML text. Errors: "Unsupported Config Type \"x\"" or "While parsing config: …".
Error ParseConfigText(std::string_view text, std::string_view type, Tree& out);

// Environment look-up: the value of a variable, or nothing when it is unset.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
LookupEnv ProcessEnv();

// For every key of `tree` whose value is not a map, the variable named by the key's dotted
// path in upper case (RUNMODE, HTTP.PORT) replaces the value by its text when it is set and
// not empty. Keys absent from the tree are not looked up.
void ApplyEnvOverrides(Tree& tree, const LookupEnv& env);

}  // namespace kesto::config
