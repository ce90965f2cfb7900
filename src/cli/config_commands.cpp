/*
 * Loads a configuration file in either layout and reports on it to stdout, without starting a
 * server. The three commands share load_any_layout, which picks the loader and returns one
 * ServerConfig together with two facts that only check_command uses: the layout and the unknown
 * keys. A failed load or a refused configuration goes back to the caller as the error in the
 * Result. check_command prints as it goes, so the steps that passed are already on screen when a
 * later one fails.
 */
#include "cli/config_commands.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "core/config/flat_toml.hpp"
#include "core/config/sectioned_toml.hpp"
#include "core/config/validation.hpp"
#include "core/text.hpp"

namespace mervane::cli {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct LoadedConfig {
  ServerConfig config;
  // Chooses the start instruction at the end of check_command; stays false for a flat file.
  bool sectioned = false;
  std::vector<std::string> unknown_keys;  // of a sectioned file
};

// The layout is decided once, before loading: a sectioned file that fails to load returns that
// loader's error and is not tried again as flat.
Result<LoadedConfig> load_any_layout(const std::string& path) {
  LoadedConfig out;
  if (is_sectioned_config_file(path)) {
    auto c = load_sectioned_config_file(path, &out.unknown_keys);
    if (!c) return fail(c.error());
    out.config = std::move(*c);
    out.sectioned = true;
    return out;
  }
  auto c = load_flat_config_file(path);
  if (!c) return fail(c.error());
  out.config = std::move(*c);
  return out;
}

std::string workers_text(const ServerConfig& c) { return std::to_string(resolved_worker_count(c)); }

}  // namespace

Result<void> config_show_command(const ConfigShow& args) {
  auto loaded = load_any_layout(args.config);
  if (!loaded) return fail(loaded.error());
  const ServerConfig& c = loaded->config;
  print("Current Configuration:\n  Host: " + c.host + "\n  Port: " + std::to_string(c.port) +
        "\n  Workers: " + workers_text(c) + "\n  Worker Class: " + std::string(to_string(c.worker_class)) +
        "\n  Timeout: " + std::to_string(c.worker_timeout) + "s\n  App Module: " + c.app_module +
        "\n  App Callable: " + c.app_callable + "\n");
  return {};
}

Result<void> config_validate_command(const ConfigValidate& args) {
  auto loaded = load_any_layout(args.config);
  if (!loaded) return fail(loaded.error());
  // The unknown keys are not looked at here; only check_command lists them.
  if (auto v = ensure_valid_config(loaded->config); !v) return v;
  print("\u2713 Configuration is valid\n");
  return {};
}

Result<void> check_command(const CheckArgs& args) {
  // For display only: the file is opened through the unchanged args.config, since a path need not
  // be valid UTF-8.
  const std::string shown = utf8_lossy(args.config);
  print("Checking configuration: " + shown + "\n\n");
  auto loaded = load_any_layout(args.config);
  if (!loaded) {
    print("\u2717 Failed to load configuration\n\n");
    return fail(loaded.error());
  }
  print("\u2713 Configuration file loaded successfully\n");
  const ServerConfig& c = loaded->config;
  auto report = validate_config(c);
  if (!report) {
    print("\u2717 Configuration validation failed\n\nErrors:\n  " + report.error().to_string() + "\n\n");
    return fail(report.error());
  }
  print("\u2713 Configuration is valid\n\n");
  std::vector<std::string> warnings = std::move(report->warnings);
  // Unknown keys join the validator's warnings after validation has passed, so they never turn the
  // check into a failure.
  for (const std::string& what : loaded->unknown_keys) warnings.push_back("unknown " + what + " is ignored");
  if (!warnings.empty()) {
    std::string block = "\u26a0\ufe0f  Warnings:\n";
    for (const std::string& w : warnings) block += "  \u2022 " + w + "\n";
    print(block + "\n");
  }
  std::string out = "Configuration Summary:\n";
  out += "  Server:    " + c.host + ":" + std::to_string(c.port) + "\n";
  out += "  Workers:   " + workers_text(c) + " (" + std::string(to_string(c.worker_class)) + ")\n";
  out += "  App:       " + c.app_module + ":" + c.app_callable + "\n\n";
  out += "\u2713 Ready to run!\n\n";
  // In the Python line the path has to be a string literal, hence debug_quote there.
  if (loaded->sectioned) {
    out += "Start the server with:\n  mervane run --config " + shown + "\n";
  } else {
    // `run --config` reads the sectioned layout only; a flat file is a ServerConfig's own form.
    out += "Start the server from Python with:\n  mervane.MervaneServer.from_config(mervane.ServerConfig.from_toml(" +
           debug_quote(shown) + ")).run()\n";
  }
  print(out);
  return {};
}

}  // namespace mervane::cli
