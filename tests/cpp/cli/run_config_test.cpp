/*
 * Follows the run command's settings from command line words to a finished ServerConfig, and from
 * there onto the command lines of child processes. assemble parses words and hands the record to
 * assemble_run_config, which merges defaults, an optional file, the environment and the options.
 * The logger daemon and worker tests go the other way: they build arguments from a configuration,
 * parse them back and compare, so that a child ends up with what its parent had. Tokens travel on
 * standard input instead, and that exchange is tested here with a pipe in place of the real one.
 * Some tests change the environment or standard input of the whole process and put it back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <vector>

#include "cli/cli_command.hpp"
#include "cli/commands.hpp"
#include "cli/run_command.hpp"
#include "cli/secret_handoff.hpp"
#include "core/config/config_keys.hpp"
#include "core/runtime/worker_manager.hpp"

using namespace mervane;
using namespace mervane::cli;

namespace {

// The words follow run directly. On a failed parse an empty record is returned, so the test still
// reaches its own assertions, but it is already marked as failed.
RunArgs run_args_of(std::vector<std::string> words) {
  words.insert(words.begin(), {"mervane", "run"});
  ParseOutcome out = parse_command_line(words);
  EXPECT_TRUE(std::holds_alternative<Matches>(out));
  if (!std::holds_alternative<Matches>(out)) return {};
  auto cmd = commands_from_matches(std::get<Matches>(out));
  return std::get<RunArgs>(std::move(*cmd));
}

// Tests use this for both outcomes: only the parse is expected to succeed, and an assembly error
// is handed back for the caller to inspect.
Result<ServerConfig> assemble(std::vector<std::string> words) {
  RunArgs a = run_args_of(std::move(words));
  return assemble_run_config(a);
}

}  // namespace

struct RefusalRow {
  const char* name;
  std::vector<std::string> words;
  const char* text;
};

class RunConfigRefusals : public testing::TestWithParam<RefusalRow> {};

// Compares the whole message, prefix included, since this is what a user gets to read.
TEST_P(RunConfigRefusals, FailWithTheirText) {
  auto r = assemble(GetParam().words);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), GetParam().text);
}

// H2cBeforeFile names a file that does not exist, so a file error there would mean the checks ran
// in the wrong order. FirstPairReported gives the ssl pair first on the line, yet h2c is reported:
// the order of the checks counts, not that of the words. A worker class is lowercased before it is
// tested, so Threads shows up as threads.
INSTANTIATE_TEST_SUITE_P(
    Table, RunConfigRefusals,
    testing::Values(
        // The pair is refused before the (missing) file is looked at; the first pair wins.
        RefusalRow{"H2cBeforeFile", {"a:b", "--h2c", "--no-h2c", "--config", "/nonexistent/x.toml"},
                   "Conflicting flags: --h2c and --no-h2c"},
        RefusalRow{"FirstPairReported", {"a:b", "--no-ssl-enabled", "--ssl-enabled", "--no-h2c", "--h2c"},
                   "Conflicting flags: --h2c and --no-h2c"},
        RefusalRow{"MetricsPercentiles",
                   {"a:b", "--metrics-percentiles-enabled", "--no-metrics-percentiles-enabled"},
                   "Conflicting flags: --metrics-percentiles-enabled and --no-metrics-percentiles-enabled"},
        RefusalRow{"NoApplication", {}, "Application is required. Use positional app 'module:callable' or --app-module/--app-callable"},
        RefusalRow{"NoColon", {"mod"}, "Invalid app format. Expected 'module:callable'"},
        RefusalRow{"EmptyModule", {":app"}, "Invalid app format. Expected non-empty 'module:callable'"},
        RefusalRow{"EmptyCallable", {"mod:"}, "Invalid app format. Expected non-empty 'module:callable'"},
        RefusalRow{"ModuleAlone", {"--app-module", "m"}, "Both --app-module and --app-callable must be provided together"},
        RefusalRow{"BadProtocol", {"a:b", "--protocol", "http"}, "Configuration error: Unknown protocol type: http"},
        RefusalRow{"BadWorkerClass", {"a:b", "-C", "Threads"}, "Invalid worker class: threads. Must be 'sync' or 'async'"}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

TEST(RunConfig, ApplicationArgumentSplitsAtFirstColonAndOptionsOverride) {
  // Only the first colon separates, so the callable may contain colons itself: "pkg.mod:make:app"
  // gives pkg.mod and make:app.
  auto a = assemble({"pkg.mod:make:app"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->app_module, "pkg.mod");
  EXPECT_EQ(a->app_callable, "make:app");
  // With a positional application present, one of the two options is enough and replaces just its
  // half.
  auto b = assemble({"a:b", "--app-callable", "c"});
  EXPECT_EQ(b->app_module, "a");
  EXPECT_EQ(b->app_callable, "c");
  auto c = assemble({"--app-module", " m ", "--app-callable", "f"});
  EXPECT_EQ(c->app_module, " m ");  // no white space is removed from the application
}

TEST(RunConfig, OptionsReachTheirFields) {
  // Mixed case in ASYNC and ASGI shows that both names are matched without regard to case.
  // max-requests 0 must arrive as a set zero and not as an unset option.
  auto c = assemble({"app:application", "-p", "9000", "-w", "4", "-C", "ASYNC", "-i", "ASGI", "--timeout", "7",
                     "--keepalive", "9", "--no-metrics-workers-enabled", "--metrics-os-enabled", "--h2c",
                     "--no-asgi-event-loop-fallback", "--plugin-socket-mode", "600", "--pythonpath", "a",
                     "--pythonpath", "b", "--worker-mode", "--max-requests", "0", "--log-level", "bogus"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->port, 9000);
  EXPECT_EQ(c->workers, 4u);
  EXPECT_EQ(c->worker_class, WorkerClass::Async);
  EXPECT_EQ(c->protocol, ProtocolType::Asgi);
  EXPECT_EQ(c->worker_timeout, 7u);
  EXPECT_EQ(c->keepalive_timeout, 9u);
  EXPECT_FALSE(c->metrics_workers_enabled);
  EXPECT_TRUE(c->metrics_os_enabled);
  EXPECT_TRUE(c->h2c_enabled);
  EXPECT_FALSE(c->asgi_event_loop_fallback);
  EXPECT_EQ(c->plugin_socket_mode, 0600u);
  EXPECT_EQ(c->pythonpath, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c->worker_mode);
  EXPECT_EQ(c->max_requests, 0u);
  EXPECT_EQ(c->log_level, "bogus");  // names are not tested here
  EXPECT_FALSE(c->config_path.has_value());
}

TEST(RunConfig, OptionalTextsWithoutFileKeepTheirBlanksButABlankMeansNone) {
  // Three kinds of text: blanks only, empty, and a name with blanks around it. The first two
  // become unset; the third is kept as it is, because nothing trims it when no file is read.
  auto c = assemble({"a:b", "--access-log", "   ", "--error-log", "", "--control-socket", " s "});
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->access_log.has_value()) << "a blank log path means no log, not a file named by blanks";
  EXPECT_FALSE(c->error_log.has_value());
  EXPECT_EQ(c->control_socket, " s ");
}

namespace {

// A logger-daemon command line as the daemon reads it.
LoggerDaemonArgs parsed_back(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"mervane"};
  argv.insert(argv.end(), args.begin(), args.end());
  ParseOutcome out = parse_command_line(argv);
  EXPECT_TRUE(std::holds_alternative<Matches>(out));
  if (!std::holds_alternative<Matches>(out)) return {};
  auto cmd = commands_from_matches(std::get<Matches>(out));
  EXPECT_TRUE(cmd.has_value());
  return cmd ? std::get<LoggerDaemonArgs>(*cmd) : LoggerDaemonArgs{};
}

}  // namespace

// A setting lost or misspelled on this line would make the daemon fall back to its own default
// without an error, so both the words and their meaning after parsing are checked.
TEST(LoggerDaemonArgs, CarryEverySettingInTheirFormat) {
  ServerConfig c = default_server_config();
  c.log_stdout = true;
  c.plugin_socket_mode = 0600;
  c.access_log = " ";
  // It travels in the same word as its option, joined by an equals sign. As a word of its own it
  // would be read as the h2c flag.
  c.access_log_format = "--h2c=%(h)s";  // a value that looks like an option stays a value
  const std::vector<std::string> args = logger_daemon_args(c, "/run/m.sock");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
            (std::vector<std::string>{"logger-daemon", "--socket=/run/m.sock", "--access-log-format=--h2c=%(h)s",
                                      "--access-log= "}));
  // The last seven words are compared by position. Modes are written in octal, so 0600 becomes
  // 600, and switches are spelled out in both directions instead of relying on the daemon's
  // defaults.
  const std::vector<std::string> tail(args.end() - 7, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--plugin-socket-mode=600", "--metrics-interval-ms=5000",
                                             "--metrics-workers-enabled", "--no-metrics-os-enabled",
                                             "--no-metrics-percentiles-enabled", "--metrics-top-errors-limit=5",
                                             "--log-stdout"}));

  // The list parses back under `logger-daemon` to the same settings.
  const LoggerDaemonArgs d = parsed_back(args);
  EXPECT_EQ(d.plugin_socket_mode, 0600u);
  EXPECT_TRUE(d.log_stdout);
  EXPECT_EQ(d.access_log, " ");
  EXPECT_EQ(d.access_log_format, "--h2c=%(h)s");
  EXPECT_EQ(d.socket, "/run/m.sock");
  // A setting that is not set gets no word at all and so comes back unset, unlike the access log,
  // whose single blank is carried unchanged.
  EXPECT_FALSE(d.error_log.has_value());
  EXPECT_FALSE(d.secrets_stdin);
}

// A command line is public: the event-bus token goes on the daemon's standard input, and the
// command line only says so.
TEST(LoggerDaemonArgs, CarryNoToken) {
  ServerConfig c = default_server_config();
  c.plugin_socket = "/run/bus.sock";
  c.plugin_auth_token = "tok-31415";
  const std::vector<std::string> args = logger_daemon_args(c, "/run/m.sock");
  // Each word is searched, so the token may not appear inside a longer argument either.
  for (const std::string& a : args) EXPECT_EQ(a.find("tok-31415"), std::string::npos) << a;
  const LoggerDaemonArgs d = parsed_back(args);
  // Without this switch the daemon would not know that a token is waiting on its standard input.
  // It is absent when there is no token, as the test before shows.
  EXPECT_TRUE(d.secrets_stdin);
  EXPECT_FALSE(d.plugin_auth_token.has_value());
}

// What a child reads on its standard input: exactly its parent's secrets, or a refusal.
TEST(HandedSecrets, AreReadWholeOrRefused) {
  ServerConfig both = default_server_config();
  both.plugin_auth_token = "p";
  // The encoding has to keep "set to empty" apart from "not set", which the "both" and "none" rows
  // check between them.
  both.control_auth_token = "";  // set, although empty
  const std::string encoded = encode_secrets(both);
  struct Row {
    const char* name;
    std::string input;
    bool ok;
  } rows[] = {
      {"both", encoded, true},
      {"none", encode_secrets(default_server_config()), true},
      {"cut_short", encoded.substr(0, encoded.size() - 1), false},
      {"trailing_bytes", encoded + "x", false},
      {"empty", "", false},
  };
  // The loop replaces the process's standard input, so the original is kept under another
  // descriptor and restored after the last row.
  const int saved = ::dup(STDIN_FILENO);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int fds[2];
    // The input is written before anyone reads, which works because it is far smaller than a
    // pipe's buffer. Closing the write end then gives the reader an end of file; with it open, the
    // reader would wait for more.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], r.input.data(), r.input.size()), static_cast<ssize_t>(r.input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    ServerConfig c = default_server_config();
    // Shows two things: a good message replaces this value even when the parent had none, and a
    // refused one leaves it untouched.
    c.control_auth_token = "from the file";  // replaced by what the parent had, whatever it was
    auto taken = take_handed_secrets(c);
    ASSERT_EQ(taken.has_value(), r.ok) << (taken ? "" : taken.error().to_string());
    if (!r.ok) {
      // After a refusal the configuration must not be half changed, so the old token has to be
      // there still.
      EXPECT_TRUE(taken.error().to_string().starts_with("Could not read the secrets handed on standard input: "));
      EXPECT_EQ(c.control_auth_token, "from the file");
    } else if (r.input == encoded) {
      EXPECT_EQ(c.plugin_auth_token, "p");
      EXPECT_EQ(c.control_auth_token, "");
    } else {
      EXPECT_FALSE(c.plugin_auth_token || c.control_auth_token);
    }
    char byte;
    // Reading 0 bytes means end of file: nothing of the message is left for code that reads
    // standard input later.
    EXPECT_EQ(::read(STDIN_FILENO, &byte, 1), 0) << "standard input is /dev/null afterwards";
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

// ---- the worker command line ------------------------------------------------------------------

namespace {

// Sets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // List a name only once. Values are saved as the list is walked, so a repeated name would save
  // the value just set, and the destructor would restore that one last.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      // getenv returns a pointer that setenv may make invalid, so the old value is copied into a
      // string before the variable is changed.
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value, 1);
    }
  }
  // A variable that did not exist before is removed again, since an empty value is not the same as
  // none.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct WorkerLineRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*edit)(ServerConfig&);
};

class WorkerCommandLine : public testing::TestWithParam<WorkerLineRow> {};

}  // namespace

// The master builds the command line, the worker parses and assembles it as `run` does: the
// worker must end up with exactly the master's value of every setting it uses.
TEST_P(WorkerCommandLine, GivesTheWorkerTheMastersConfiguration) {
  // Starts from the defaults so that each row states just what it changes.
  ServerConfig master = default_server_config();
  GetParam().edit(master);
  // Inherited variables must not bring back what the master's options or file overrode.
  ScopedEnv env{{"MERVANE_PLUGIN_SOCKET", "/elsewhere.sock"}, {"MERVANE_STRICT_HTTP", "1"},
                {"MERVANE_PORT", "1"}, {"MERVANE_LOG_LEVEL", "ERROR"}, {"MERVANE_WORKERS", "5"}};

  // 3 is the worker's id. It is checked on the parsed record, since the comparison at the end is
  // about the configuration.
  std::vector<std::string> words = worker_arguments(master, 3);
  // Rows that set a token use the text "secret", which is what makes this search meaningful.
  for (const std::string& w : words) EXPECT_EQ(w.find("secret"), std::string::npos) << "tokens stay off the line";
  words.insert(words.begin(), "mervane");
  ParseOutcome out = parse_command_line(words);
  ASSERT_TRUE(std::holds_alternative<Matches>(out)) << std::get<ParseExit>(out).err;
  auto cmd = commands_from_matches(std::get<Matches>(out));
  ASSERT_TRUE(cmd.has_value());
  RunArgs args = std::get<RunArgs>(std::move(*cmd));
  EXPECT_EQ(args.worker_id, 3u);
  auto worker = assemble_run_config(args);
  ASSERT_TRUE(worker.has_value()) << worker.error().to_string();

  // Built by rule, not by hand: settings marked to_worker are copied from the master through their
  // member pointers, and the rest keep their defaults. A new key added to kConfigKeys is covered
  // without touching this test.
  ServerConfig expected = default_server_config();  // what a setting left off the line falls back to
  for (const ConfigKey& key : kConfigKeys) {
    if (key.to_worker) std::visit([&](auto member) { expected.*member = master.*member; }, key.field);
  }
  // The one deliberate difference: the master does not run in worker mode, the process it starts
  // does.
  expected.worker_mode = true;
  // Compares whole configurations, so a leak from the environment shows as well: MERVANE_PORT=1
  // would give port 1 where the default is 8000.
  EXPECT_EQ(*worker, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, WorkerCommandLine,
    testing::Values(
        WorkerLineRow{"Defaults", [](ServerConfig&) {}},
        WorkerLineRow{"ValuesThatLookLikeOptions",
                      [](ServerConfig& c) {
                        c.access_log_format = "--h2c=%(h)s";
                        // Looks like the short form of an option. It must reach the worker as the
                        // value of log_level.
                        c.log_level = "-v";
                        // Three path entries with a leading dash, a blank inside and a lone dash;
                        // each has to come back as one entry, in this order.
                        c.pythonpath = {"--x", "/b c", "-"};
                        c.app_module = "pkg.mod";
                        c.app_callable = "make:app";
                        c.access_log = " a.log";
                        c.error_log = "-e.log";
                        c.host = "::1";
                        c.ssl_certfile = "--ssl-keyfile=k.pem";
                      }},
        WorkerLineRow{"EverySwitchAndOptionalSetting",
                      [](ServerConfig& c) {
                        c.strict_http = true;
                        c.h2c_enabled = true;
                        c.log_stdout = true;
                        c.ssl_enabled = true;
                        // Switches are moved in both directions across this row, so a worker line
                        // that carried only the enabled ones would be noticed.
                        c.asgi_event_loop_fallback = false;
                        c.metrics_workers_enabled = false;
                        c.metrics_os_enabled = true;
                        c.metrics_percentiles_enabled = true;
                        c.worker_class = WorkerClass::Async;
                        c.protocol = ProtocolType::Asgi;
                        c.max_requests = 5;
                        c.max_requests_jitter = 0;
                        c.plugin_socket = "/tmp/p.sock";
                        c.ssl_keyfile = "k.pem";
                        c.port = 65535;
                      }},
        WorkerLineRow{"EmptyTextsAndSettingsNotCarried",
                      [](ServerConfig& c) {
                        // An empty text is a value of its own and must arrive empty, not be left
                        // out and replaced by the default format.
                        c.access_log_format = "";
                        c.ssl_certfile = "";
                        c.workers = 9;
                        // Tokens may not be on the line, so the worker assembled here is expected
                        // to have none; they reach a real worker another way.
                        c.plugin_auth_token = "secret";
                        c.control_auth_token = "secret";
                        c.control_socket = "/tmp/c.sock";
                        c.plugin_bus_capacity = 1;
                      }}),
    [](const testing::TestParamInfo<WorkerLineRow>& info) { return std::string(info.param.name); });

TEST(RunBanner, SummaryLines) {
  ServerConfig c = default_server_config();
  c.app_module = "examples.hello";
  c.app_callable = "app";
  // The second argument is the worker count shown while the configuration sets none. Below,
  // workers = 2 wins over the same 4.
  std::string b = render_run_banner(c, 4);
  EXPECT_NE(b.find("   Address:      127.0.0.1:8000\n"), std::string::npos);
  EXPECT_NE(b.find("   Workers:      4 (sync)\n"), std::string::npos);
  EXPECT_NE(b.find("   Interface:    wsgi\n"), std::string::npos);
  EXPECT_NE(b.find("   H2C:          disabled\n"), std::string::npos);
  EXPECT_NE(b.find("   App:          examples.hello:app\n"), std::string::npos);
  // The line is left out entirely when the list is empty, instead of showing empty brackets.
  EXPECT_EQ(b.find("Python Path"), std::string::npos);
  EXPECT_NE(b.find("v0.1.1"), std::string::npos);
  EXPECT_TRUE(b.starts_with("\n\n"));
  EXPECT_TRUE(b.ends_with("═\n\n"));

  c.workers = 2;
  c.pythonpath = {"src", "a\"b"};
  b = render_run_banner(c, 4);
  EXPECT_NE(b.find("   Workers:      2 (sync)\n"), std::string::npos);
  // Entries are quoted and inner quotes escaped, so a path containing a quote or a comma cannot be
  // mistaken for two.
  EXPECT_NE(b.find("   Python Path:  [\"src\", \"a\\\"b\"]\n"), std::string::npos);
}

// ---- with a sectioned file and the environment -------------------------------------------------

namespace {

// Gives each test its own configuration directory, and clears the port variable afterwards even if
// an assertion ended the test early.
class RunConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run in parallel processes from
    // writing to the same main.toml.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("cli_run_config_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "conf");
  }
  void TearDown() override {
    // With an error code, remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("MERVANE_PORT");
  }
  // Replaces the previous content, since the path is fixed. The temporary stream is closed at the
  // end of its statement, so the text is on disk before the path is returned.
  std::string write(const std::string& text) {
    const auto path = dir_ / "conf" / "main.toml";
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(RunConfigFile, PrecedenceIsFileThenEnvironmentThenOptions) {
  const std::string path = write("[server]\nport = 8001\nconfig_path = \"other.toml\"\n");
  auto from_file = assemble({"--config", path});
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
  EXPECT_EQ(from_file->port, 8001);
  EXPECT_EQ(from_file->config_path, path);  // the file's own config_path is ignored
  EXPECT_EQ(from_file->backlog, 8192u);     // the file layout's default
  EXPECT_EQ(from_file->app_module, "app");  // the file's application defaults stand in
  EXPECT_EQ(from_file->app_callable, "application");

  ::setenv("MERVANE_PORT", "9000", 1);
  // The variable stays set for the next lines: 9000 beats the file's 8001, and the option 7000
  // then beats both.
  EXPECT_EQ(assemble({"--config", path})->port, 9000);
  EXPECT_EQ(assemble({"--config", path, "--port", "7000"})->port, 7000);
  EXPECT_EQ(assemble({"a:b"})->port, 9000);  // the environment applies without a file too
  // A worker's command line is its master's resolved configuration: the environment the worker
  // inherits is not read again.
  EXPECT_EQ(assemble({"a:b", "--worker-mode"})->port, 8000);
}

TEST_F(RunConfigFile, FileListsAndTrimmedTexts) {
  // One file for two runs, first with its own values and then with options laid over them.
  const std::string path = write(
      "[app]\nmodule = \"m\"\ncallable = \"c\"\npythonpath = [\"x\"]\n"
      "[logging]\naccess_log = \"/tmp/a.log\"\n[control]\nsocket = \"  \"\n[ssl]\ncertfile = \" c.pem\"\n"
      "[workers]\nclass = \"Async\"\n[server]\nworker_mode = true\n");
  auto kept = assemble({"--config", path});
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->app_module, "m");
  EXPECT_EQ(kept->pythonpath, (std::vector<std::string>{"x"}));
  EXPECT_EQ(kept->access_log, "/tmp/a.log");
  EXPECT_FALSE(kept->control_socket.has_value());
  // Unlike the blank control socket, which becomes unset, this text keeps its leading blank.
  EXPECT_EQ(kept->ssl_certfile, " c.pem");
  EXPECT_EQ(kept->worker_class, WorkerClass::Async);
  EXPECT_TRUE(kept->worker_mode);  // nothing on the command line clears it

  // Options replace the file's list instead of adding to it, so "x" is gone and only a and b
  // remain.
  auto replaced = assemble({"--config", path, "--pythonpath", "a", "--pythonpath", "b", "--access-log", "   ",
                            "--error-log", " e.log "});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->pythonpath, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(replaced->access_log.has_value());  // blank clears what the file set
  // Trimmed here, where a file takes part, while the run without a file kept " s " for its control
  // socket unchanged.
  EXPECT_EQ(replaced->error_log, "e.log");

  // The file does name a callable, but it may not complete the pair: otherwise module z would be
  // run with the callable meant for m.
  auto module_alone = assemble({"--config", path, "--app-module", "z"});
  ASSERT_FALSE(module_alone.has_value());
  EXPECT_EQ(module_alone.error().to_string(), "Both --app-module and --app-callable must be provided together");
}

TEST_F(RunConfigFile, UnknownKeysAreNamedAndAFileOfUnknownKeysOnlyIsRefused) {
  testing::internal::CaptureStderr();
  // The misspelled key comes with a good one, so the file still sets something. It is accepted
  // with port 9001, and the warning names file, key and table.
  auto typo = assemble({"--config", write("[server]\nportt = 9000\nport = 9001\n")});
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(typo.has_value());
  EXPECT_EQ(typo->port, 9001);
  EXPECT_NE(warned.find("Warning: " + (dir_ / "conf" / "main.toml").string() +
                        ": unknown key 'portt' in table [server] is ignored\n"),
            std::string::npos)
      << warned;

  // Both keys are real names but stand outside any table, so none is recognised. Continuing would
  // start a server on port 8000 while the file says 9000.
  auto flat = assemble({"--config", write("host = \"0.0.0.0\"\nport = 9000\n")});
  ASSERT_FALSE(flat.has_value()) << "a flat-layout file must not run on every default";
  EXPECT_NE(flat.error().to_string().find("sets nothing"), std::string::npos) << flat.error().to_string();
}

TEST_F(RunConfigFile, FileErrors) {
  auto missing = assemble({"--config", (dir_ / "none.toml").string()});
  ASSERT_FALSE(missing.has_value());
  // Only the beginning is compared, because the rest depends on the path and the system's wording.
  EXPECT_TRUE(missing.error().to_string().starts_with("Configuration error: Failed to read config file '"));
  auto syntax = assemble({"--config", write("[server\n")});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().to_string().starts_with("Configuration error: Failed to parse TOML: "));
  // Values from the file are refused as those from options are: the class is shown in lower case,
  // the protocol as it was written.
  auto bad_class = assemble({"--config", write("[workers]\nclass = \"Threads\"\n")});
  EXPECT_EQ(bad_class.error().to_string(), "Invalid worker class: threads. Must be 'sync' or 'async'");
  auto bad_protocol = assemble({"--config", write("[server]\nprotocol = \"HTTP\"\n")});
  EXPECT_EQ(bad_protocol.error().to_string(), "Configuration error: Unknown protocol type: HTTP");
}
