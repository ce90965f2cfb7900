// The definition of the `mervane` command line and its parsing into raw matches.
//
// One table per subcommand lists every argument (id, names, value name, kind, action, help,
// visibility, default); the parser definition is generated from these tables, and the matches
// store each parsed value under its argument id, already converted by its kind. Nothing here runs
// a command: parse_command_line either yields the matches of one subcommand path, or the exit the
// process must take (help, version, usage error) with the text to print.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/value_kinds.hpp"

namespace CLI {
class App;
}

namespace mervane::cli {

inline constexpr std::string_view kCliVersion = "0.1.1";

enum class ArgAction : std::uint8_t { Value, Append, Flag };

struct ArgSpec {
  constexpr ArgSpec(std::string_view id_, std::string_view long_name_, char short_name_,
                    std::string_view value_name_, ValueKind kind_, ArgAction action_,
                    std::string_view help_, bool hidden_ = false, std::string_view default_text_ = {})
      : id(id_), long_name(long_name_), short_name(short_name_), value_name(value_name_), kind(kind_),
        action(action_), help(help_), hidden(hidden_), default_text(default_text_) {}

  std::string_view id;
  std::string_view long_name;  // without dashes; empty for the positional argument
  char short_name = 0;
  std::string_view value_name;
  ValueKind kind = ValueKind::Text;
  ArgAction action = ArgAction::Value;
  std::string_view help;
  bool hidden = false;
  std::string_view default_text;  // parsed like a user's value; empty: no default
};

// The argument tables, in definition order.
std::span<const ArgSpec> run_args();
std::span<const ArgSpec> init_args();
std::span<const ArgSpec> config_file_args();  // `config show`, `config validate` and `check`
std::span<const ArgSpec> status_args();
std::span<const ArgSpec> restart_args();
std::span<const ArgSpec> stop_args();
std::span<const ArgSpec> logger_daemon_args_spec();

// Builds the complete parser definition (a fresh one per call). Cannot fail.
std::unique_ptr<CLI::App> build_cli_command();

// A parsed value: flags are bool; text and path values std::string; the integer kinds and socket
// modes the unsigned type of their width (count and 64-bit share std::uint64_t); append options
// the list of their values in command-line order.
using ArgValue = std::variant<bool, std::string, std::uint16_t, std::uint32_t, std::uint64_t,
                              std::vector<std::string>>;

// The matches of one command: the chosen subcommand (name and its own matches) and the values of
// this level's arguments by id. An argument that was not given and has no default holds no value.
struct Matches {
  std::map<std::string, ArgValue, std::less<>> values;
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;
};

// The process exit a parse ends in: status 0 with `out` for standard output (help, version), or
// status 2 with `err` for standard error (usage errors).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// Parses `args` (element 0 is the program name; help shows its file-name part).
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace mervane::cli
