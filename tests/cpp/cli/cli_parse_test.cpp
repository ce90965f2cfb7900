/*
 * Takes command lines from plain words to typed command records without running any command. A
 * word list gets a program name in front, goes through parse_command_line, and ends either as a
 * ParseExit with a status and text or as Matches, which commands_from_matches turns into one
 * alternative of Commands. Tables cover the socket mode parser and the ways a parse can end. The
 * tests after them check help text, the defaults and types in the records, and the errors for
 * Matches that were built by hand instead of parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_command.hpp"
#include "cli/commands.hpp"
#include "cli/value_kinds.hpp"

using namespace mervane::cli;

namespace {

// The parser takes a full argv, program name first. An empty list therefore becomes just
// {"mervane"}, which is how the case of a user typing no arguments is reached.
std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "mervane");
  return words;
}

// Parses and converts; fails the test on any exit.
Commands parse_ok(std::vector<std::string> words) {
  ParseOutcome out = parse_command_line(argv_of(std::move(words)));
  // The ASSERT macros cannot be used in a function that returns a value, so an exit is recorded
  // with ADD_FAILURE and an empty Commands goes back. The calling test carries on, but is already
  // marked as failed.
  if (auto* e = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->out << e->err;
    return Commands{};
  }
  auto cmd = commands_from_matches(std::get<Matches>(out));
  EXPECT_TRUE(cmd.has_value());
  // Conversion can fail even after a good parse. The expectation above records that without
  // stopping, so the result is tested again before it is dereferenced.
  return cmd ? std::move(*cmd) : Commands{};
}

// Puts run in front of the words, and parse_ok then puts the program name in front of that: {"-p",
// "9000"} is parsed as mervane run -p 9000.
RunArgs run_ok(std::vector<std::string> words) {
  words.insert(words.begin(), "run");
  Commands c = parse_ok(std::move(words));
  EXPECT_TRUE(std::holds_alternative<RunArgs>(c));
  // EXPECT_TRUE does not leave the function, and std::get on the wrong alternative would throw, so
  // a mismatch yields a default RunArgs instead.
  return std::holds_alternative<RunArgs>(c) ? std::get<RunArgs>(std::move(c)) : RunArgs{};
}

}  // namespace

// ---- socket modes -----------------------------------------------------------------------------

struct ModeRow {
  const char* input;
  std::uint32_t value;  // 0: refused
  const char* reason;   // "like" or "range" when refused
};

class SocketMode : public testing::TestWithParam<ModeRow> {};

// Zero can stand for "refused" in the table because mode 0 is itself out of range, so no accepted
// row ever needs it as its value.
TEST_P(SocketMode, ParsesOrRefusesWithItsMessage) {
  const ModeRow& row = GetParam();
  auto r = parse_socket_mode(row.input);
  if (row.value != 0) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, row.value);
    return;
  }
  ASSERT_FALSE(r.has_value());
  // The two refusals split by stage: "like" is for text that does not convert to a number, "range"
  // for a number that converts but lies outside 001..777.
  const std::string reason = std::string(row.reason) == "like" ? "expected octal like 660" : "expected octal range 001..777";
  EXPECT_EQ(r.error(), "invalid socket mode '" + std::string(row.input) + "': " + reason);
}

// Values are decimal while inputs are octal: 660 is 6*64 + 6*8 = 432 and 777 is 511. The long rows
// sit on either side of the 32-bit limit: 37777777777 is 4294967295, which still converts and then
// fails the range, while 40000000000 is 4294967296, which does not convert and gets the "like"
// text. A repeated 0o prefix is accepted, and so is one plus sign, even after the prefix, but not
// two.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketMode,
    testing::Values(ModeRow{"660", 432, ""}, ModeRow{"0o660", 432, ""}, ModeRow{"0o0o660", 432, ""},
                    ModeRow{"+660", 432, ""}, ModeRow{"777", 511, ""}, ModeRow{"0o777", 511, ""},
                    ModeRow{"1", 1, ""}, ModeRow{"0", 0, "range"}, ModeRow{"1000", 0, "range"},
                    ModeRow{"0o1000", 0, "range"}, ModeRow{"37777777777", 0, "range"},
                    ModeRow{"8", 0, "like"}, ModeRow{"0o", 0, "like"}, ModeRow{"66x", 0, "like"},
                    ModeRow{"+", 0, "like"}, ModeRow{"", 0, "like"}, ModeRow{"-660", 0, "like"},
                    ModeRow{"++660", 0, "like"}, ModeRow{"40000000000", 0, "like"},
                    ModeRow{"0o+660", 432, ""}));

// ---- parse exits --------------------------------------------------------------------------------

struct ExitRow {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> words;
  int status;              // 0, 2, or -1 for "parses"
  const char* must_print;  // substring of the printed text ("" for none)
};

class ParseExits : public testing::TestWithParam<ExitRow> {};

// Besides the status, this pins the stream: text asked for with status 0 belongs in out with err
// empty, and a usage error belongs in err with out empty, so that piping the output of a
// successful command never mixes the two.
TEST_P(ParseExits, EndsWithTheRightStatusAndStream) {
  const ExitRow& row = GetParam();
  ParseOutcome out = parse_command_line(argv_of(row.words));
  if (row.status < 0) {
    auto* e = std::get_if<ParseExit>(&out);
    // The streamed message is evaluated only when the assertion fails, and e is not null then, so
    // it may be dereferenced here.
    ASSERT_EQ(e, nullptr) << e->out << e->err;
    Matches& m = std::get<Matches>(out);
    // A parse that succeeds must also convert, otherwise an option could be accepted on the line
    // and still have no place in its record.
    EXPECT_TRUE(commands_from_matches(m).has_value());
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ParseExit>(out)) << "parsed, expected exit " << row.status;
  const ParseExit& e = std::get<ParseExit>(out);
  EXPECT_EQ(e.status, row.status);
  if (row.status == 0) {
    EXPECT_TRUE(e.err.empty());
    EXPECT_NE(e.out.find(row.must_print), std::string::npos) << e.out;
  } else {
    EXPECT_TRUE(e.out.empty()) << e.out;
    EXPECT_NE(e.err.find(row.must_print), std::string::npos) << e.err;
  }
}

// The numeric rows probe the first value past each limit: 65536 for the port, 4294967296 for the
// backlog and 18446744073709551616 for the workers, which are 2 to the power 16, 32 and 64.
// PortBounds holds the accepted ends. FlagTwice mixes the long and the short spelling to show that
// both count as one option. Strings with a NUL inside are built with an explicit length, since a
// plain literal would end at the NUL and the row would test nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseExits,
    testing::Values(
        ExitRow{"NothingPrintsHelpAsError", {}, 2, "Run a WSGI/ASGI application"},
        ExitRow{"VersionTop", {"--version"}, 0, "0.1.1"},
        ExitRow{"VersionShort", {"-V"}, 0, "0.1.1"},
        ExitRow{"VersionAfterRun", {"run", "--version"}, 0, "0.1.1"},
        ExitRow{"VersionAfterStatus", {"status", "--version"}, 0, "0.1.1"},
        ExitRow{"HelpTop", {"--help"}, 0, "Configuration management"},
        ExitRow{"HelpSubcommand", {"help", "run"}, 0, "--worker-class"},
        ExitRow{"HelpUnderConfig", {"config", "help", "validate"}, 0, "mervane config validate"},
        ExitRow{"HelpOfUnknown", {"help", "serve"}, 2, "serve"},
        ExitRow{"HelpOfHiddenLoggerDaemon", {"logger-daemon", "--help"}, 0, "drop_oldest"},
        ExitRow{"ConfigAlonePrintsItsHelp", {"config"}, 2, "Validate configuration"},
        ExitRow{"UnknownSubcommand", {"serve"}, 2, "serve"},
        ExitRow{"OptionOfAnotherSubcommand", {"check", "--config", "x"}, 2, "config"},
        ExitRow{"ShortLogStdoutNotOnLoggerDaemon", {"logger-daemon", "-l"}, 2, "-l"},
        ExitRow{"SecondPositionalAfterCheck", {"check", "a.toml", "b.toml"}, 2, "b.toml"},
        ExitRow{"SecondPositionalAfterRun", {"run", "a:b", "c:d"}, 2, "c:d"},
        ExitRow{"ValueOptionTwice", {"run", "--host", "a", "--host", "b"}, 2, "--host"},
        ExitRow{"FlagTwice", {"run", "--daemon", "-d"}, 2, "--daemon"},
        ExitRow{"FlagWithValue", {"run", "--h2c=true"}, 2, "--h2c"},
        ExitRow{"MissingValue", {"run", "--port"}, 2, "port"},
        ExitRow{"PortTooLarge", {"run", "--port", "65536"}, 2, "65536"},
        ExitRow{"PortNegative", {"run", "--port=-1"}, 2, "port"},
        ExitRow{"PortHex", {"run", "--port", "0x10"}, 2, "invalid digit"},
        ExitRow{"BacklogTooLarge", {"run", "--backlog", "4294967296"}, 2, "4294967296"},
        ExitRow{"WorkersTooLarge", {"run", "-w", "18446744073709551616"}, 2, "too large"},
        ExitRow{"EmptyPath", {"stop", "--pid", ""}, 2, "pid"},
        ExitRow{"EmptyPathWithEquals", {"status", "--pid="}, 2, "pid"},
        ExitRow{"SocketModeRange", {"run", "--plugin-socket-mode", "1000"}, 2,
                "invalid socket mode '1000': expected octal range 001..777"},
        ExitRow{"SocketModeDashAfterEquals", {"logger-daemon", "--plugin-socket-mode=-660"}, 2,
                "expected octal like 660"},
        ExitRow{"NonUtf8Text", {"run", "--host", "\xff"}, 2, "UTF-8"},
        // Any argument, option value or not: it would be cut short at the NUL as a C string.
        ExitRow{"NulInValue", {"run", "a:b", "--access-log", std::string("a\0b", 3)}, 2, "NUL character"},
        ExitRow{"NulInPath", {"run", "--config=" + std::string("c\0.toml", 7)}, 2, "NUL character"},
        ExitRow{"RunAlone", {"run"}, -1, ""},
        ExitRow{"H2cPairParses", {"run", "--h2c", "--no-h2c"}, -1, ""},
        ExitRow{"HiddenWorkerOptions", {"run", "--worker-id", "3", "--worker-mode"}, -1, ""},
        ExitRow{"PortBounds", {"run", "--port", "0", "--backlog", "4294967295", "-w", "0"}, -1, ""},
        ExitRow{"PlusSign", {"run", "--port", "+80"}, -1, ""},
        ExitRow{"ShortFlagGroup", {"run", "-ld", "a:b"}, -1, ""}),
    [](const testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

// Hidden entries stay usable, as other tests here parse them, but must not be advertised in the
// help of the level above.
TEST(ParseHelp, HidesHiddenArgumentsAndSubcommandsButShowsDefaults) {
  auto help_of = [](std::vector<std::string> words) {
    ParseOutcome out = parse_command_line(argv_of(std::move(words)));
    // Throws if the words parse instead of exiting, so this helper is only for lines that print
    // help.
    return std::get<ParseExit>(out).out;
  };
  const std::string top = help_of({"--help"});
  EXPECT_EQ(top.find("logger-daemon"), std::string::npos);
  const std::string run = help_of({"run", "--help"});
  EXPECT_EQ(run.find("--worker-id"), std::string::npos);
  EXPECT_EQ(run.find("--worker-mode"), std::string::npos);
  // The placeholder name of an option's value is part of the help text, not just the option
  // itself.
  EXPECT_NE(run.find("PLUGIN_SOCKET_MODE"), std::string::npos);
  const std::string daemon = help_of({"logger-daemon", "--help"});
  EXPECT_NE(daemon.find("/tmp/mervane-logger.sock"), std::string::npos);
  EXPECT_NE(daemon.find("same_user"), std::string::npos);
}

// ---- command records ----------------------------------------------------------------------------

TEST(RunRecord, EmptyRunHasNothingSet) {
  // Unset options must stay empty instead of taking defaults here, because later stages have to
  // tell "not given" from "given with the default value".
  RunArgs a = run_ok({});
  EXPECT_FALSE(a.app || a.host || a.port || a.config || a.pid || a.worker_id);
  EXPECT_FALSE(a.h2c || a.no_h2c || a.daemon || a.worker_mode || a.log_stdout);
  EXPECT_TRUE(a.pythonpath.empty());
}

TEST(RunRecord, ValuesArriveTypedAndInOrder) {
  // Covers the spellings in one line: separate values, values after an equals sign, and a value
  // attached to its short option as in -m0. Only pythonpath is given twice; its values are
  // collected in order, and "b:c" is not split at the colon.
  RunArgs b = run_ok({"app:application", "-p", "9000", "-w", "4", "-C", "async", "-i", "asgi", "--pythonpath",
                      "a", "--pythonpath=b:c", "--plugin-socket-mode", "0o600", "-H", "::1", "--worker-id", "3",
                      "--worker-mode", "--h2c", "--no-h2c", "-m0"});
  EXPECT_EQ(b.app, "app:application");
  EXPECT_EQ(b.port, 9000);
  EXPECT_EQ(b.workers, 4u);
  EXPECT_EQ(b.worker_class, "async");
  EXPECT_EQ(b.protocol, "asgi");
  EXPECT_EQ(b.pythonpath, (std::vector<std::string>{"a", "b:c"}));
  EXPECT_EQ(b.plugin_socket_mode, 0600u);
  EXPECT_EQ(b.host, "::1");
  EXPECT_EQ(b.worker_id, 3u);
  EXPECT_TRUE(b.worker_mode);
  // Opposite flags are both kept by the parser. Refusing the pair is left to the assembly of the
  // configuration.
  EXPECT_TRUE(b.h2c && b.no_h2c);
  EXPECT_EQ(b.max_requests, 0u);  // zero is a value, not "unset"
}

TEST(LoggerDaemonRecord, DefaultsAndSwitches) {
  auto daemon = [](std::vector<std::string> words) {
    words.insert(words.begin(), "logger-daemon");
    // Throws when the record is of another kind, which ends the test at once.
    return std::get<LoggerDaemonArgs>(parse_ok(std::move(words)));
  };
  LoggerDaemonArgs d = daemon({});
  EXPECT_EQ(d.socket, "/tmp/mervane-logger.sock");
  // A raw string, so the quotes around the request field are part of the expected default.
  EXPECT_EQ(d.access_log_format, R"(%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s)");
  EXPECT_FALSE(d.access_log || d.error_log || d.plugin_socket || d.plugin_auth_token);
  EXPECT_FALSE(d.log_stdout);
  EXPECT_EQ(d.plugin_drop_policy, "drop_oldest");
  EXPECT_EQ(d.plugin_max_lagged_events, 2048u);
  EXPECT_EQ(d.plugin_write_timeout_ms, 500u);
  EXPECT_EQ(d.plugin_bus_capacity, 8192u);
  EXPECT_EQ(d.plugin_max_clients, 1024u);
  EXPECT_EQ(d.plugin_subscribe_timeout_ms, 5000u);
  EXPECT_EQ(d.plugin_auth_fail_window_secs, 60u);
  EXPECT_EQ(d.plugin_auth_fail_max_attempts, 10u);
  EXPECT_EQ(d.plugin_acl_mode, "same_user");
  // 432 is octal 660, the same number the socket mode table expects for "660".
  EXPECT_EQ(d.plugin_socket_mode, 432u);
  EXPECT_EQ(d.metrics_interval_ms, 5000u);
  EXPECT_TRUE(d.metrics_workers_enabled);
  EXPECT_FALSE(d.metrics_os_enabled);
  EXPECT_FALSE(d.metrics_percentiles_enabled);
  EXPECT_EQ(d.metrics_top_errors_limit, 5u);

  // Each pair of switches ends in one plain bool, so the no- form must give false and the positive
  // form true, whatever the default was: workers starts true and is turned off, os starts false
  // and is turned on.
  LoggerDaemonArgs s = daemon({"--no-metrics-workers-enabled", "--metrics-os-enabled",
                               "--no-metrics-percentiles-enabled", "--plugin-socket-mode", "600"});
  EXPECT_FALSE(s.metrics_workers_enabled);
  EXPECT_TRUE(s.metrics_os_enabled);
  EXPECT_FALSE(s.metrics_percentiles_enabled);
  // 384 is octal 600, which shows that the text is read as octal and not as the decimal number six
  // hundred.
  EXPECT_EQ(s.plugin_socket_mode, 384u);
}

TEST(OtherRecords, DefaultsAndPositionals) {
  EXPECT_EQ(std::get<CheckArgs>(parse_ok({"check"})).config, "mervane.toml");
  EXPECT_EQ(std::get<CheckArgs>(parse_ok({"check", "prod.toml"})).config, "prod.toml");
  // config has subcommands of its own, so its record is a variant inside the variant and has to be
  // unpacked twice.
  auto v = std::get<ConfigCommands>(parse_ok({"config", "validate", "x.toml"}));
  ASSERT_TRUE(std::holds_alternative<ConfigValidate>(v));
  EXPECT_EQ(std::get<ConfigValidate>(v).config, "x.toml");
  auto s = std::get<ConfigCommands>(parse_ok({"config", "show"}));
  EXPECT_EQ(std::get<ConfigShow>(s).config, "mervane.toml");
  InitArgs i = std::get<InitArgs>(parse_ok({"init"}));
  EXPECT_EQ(i.project_type, "generic");
  EXPECT_EQ(i.output, "mervane.toml");
  EXPECT_FALSE(i.force);
  InitArgs j = std::get<InitArgs>(parse_ok({"init", "-o", "x.toml", "-f"}));
  EXPECT_EQ(j.output, "x.toml");
  EXPECT_TRUE(j.force);
  // No default path is filled in here: a pid option that was not given stays empty.
  EXPECT_FALSE(std::get<StopArgs>(parse_ok({"stop"})).pid.has_value());
  EXPECT_EQ(std::get<RestartArgs>(parse_ok({"restart", "--pid", "p", "-g"})).pid, "p");
  EXPECT_TRUE(std::get<StatusArgs>(parse_ok({"status", "-v"})).verbose);
}

// Builds Matches by hand, since these states are not ones a normal parse is meant to yield. The
// conversion has to answer with an error naming what is absent instead of failing on the lookup.
TEST(CommandConversion, GuardsAgainstDefinitionDrift) {
  Matches none;
  EXPECT_EQ(commands_from_matches(none).error().message, "a subcommand is required but one was not provided");
  Matches odd;
  odd.subcommand_name = "serve";
  odd.subcommand = std::make_unique<Matches>();
  EXPECT_EQ(commands_from_matches(odd).error().message, "the subcommand 'serve' wasn't recognized");
  // A known subcommand with no entries at all: even a flag must have an entry, so a missing h2c is
  // reported instead of being read as false.
  Matches bare;
  bare.subcommand_name = "run";
  bare.subcommand = std::make_unique<Matches>();
  EXPECT_EQ(commands_from_matches(bare).error().message, "the following required argument was not provided: h2c");
}
