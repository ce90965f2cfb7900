// `init`: starter configuration files, one per kind of Python web project, in the sectioned
// layout that `run --config` reads.
#pragma once

#include <optional>
#include <string_view>

#include "cli/commands.hpp"
#include "core/error.hpp"

namespace mervane::cli {

// The template of a project type already lower-cased ("flask", "django", "fastapi", "generic"),
// or nothing for any other type.
std::optional<std::string_view> project_template(std::string_view lower_type);

// Writes the template of `args.project_type` (any letter case) to `args.output` and prints the
// next steps. The file appears whole or not at all: without --force it is created only where
// nothing exists, with --force it replaces the old file in one rename, so a failed write leaves
// the old file as it was. Also creates the ./logs directory the templates' log paths name.
// Errors: "Configuration file already exists: {}\nUse --force to overwrite", "Unknown project
// type: '{}'\nValid types: flask, django, fastapi, generic", or the system's error (IoError).
Result<void> init_command(const InitArgs& args);

}  // namespace mervane::cli
