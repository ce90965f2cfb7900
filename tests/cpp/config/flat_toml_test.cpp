/*
 * Covers the way of a ServerConfig to flat TOML text and back, first in memory and then through
 * files. Many tests take the text of write_flat_config, drop or replace single lines and parse the
 * result, so they lean on the writer's layout of one key per line. The SaveFile tests work in a
 * temporary directory and check what a save does to an existing file: its content, mode, links and
 * neighbours.
 */
#include "core/config/flat_toml.hpp"
#include "core/config/sectioned_toml.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mervane {
namespace {

// Error texts can span several lines with the reason at the end. Without a line feed rfind gives
// npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

// Of the optional fields only control_socket is set by default, so clearing it leaves none.
ServerConfig no_optionals() {
  ServerConfig c = default_server_config();
  c.control_socket.reset();
  return c;
}

TEST(FlatToml, DefaultConfigWritesExactLayoutAndReadsBack) {
  // sync_handler_threads is spliced in from the config, so the expected text does not fix its
  // default. Modes are written in decimal: 432 is octal 660. Unset optionals get no line at all,
  // and the log format stands in single quotes because it contains double ones.
  ServerConfig c = default_server_config();
  std::string expected =
      "host = \"127.0.0.1\"\nport = 8000\nbacklog = 2048\nprotocol = \"wsgi\"\nh2c_enabled = false\n"
      "strict_http = false\nworker_class = \"sync\"\nworker_timeout = 30\nworker_mode = false\n"
      "buffer_size = 4096\nkeepalive_timeout = 5\nmax_connections = 2048\nsync_handler_threads = " +
      std::to_string(c.sync_handler_threads) +
      "\nsync_conn_queue_capacity = 4096\nasync_worker_threads = 4\nasync_max_blocking_threads = 100\n"
      "app_module = \"app\"\napp_callable = \"application\"\npythonpath = []\nasgi_event_loop = \"asyncio\"\n"
      "asgi_event_loop_fallback = true\nasgi_submit_timeout_ms = 30000\nasgi_scheduler = \"task\"\n"
      "asgi_max_inflight = 256\nasgi_send_pool_size = 4096\nlog_stdout = false\nlog_level = \"INFO\"\n"
      "access_log_format = '%(h)s %(l)s %(u)s %(t)s \"%(r)s\" %(s)s %(b)s'\n"
      "plugin_drop_policy = \"drop_oldest\"\nplugin_max_lagged_events = 2048\nplugin_write_timeout_ms = 500\n"
      "plugin_bus_capacity = 8192\nplugin_max_clients = 1024\nplugin_subscribe_timeout_ms = 5000\n"
      "plugin_auth_fail_window_secs = 60\nplugin_auth_fail_max_attempts = 10\nplugin_acl_mode = \"same_user\"\n"
      "plugin_socket_mode = 432\nmetrics_interval_ms = 5000\nmetrics_workers_enabled = true\n"
      "metrics_os_enabled = false\nmetrics_percentiles_enabled = false\nmetrics_top_errors_limit = 5\n"
      "control_socket = \"/tmp/mervane-control.sock\"\ncontrol_acl_mode = \"same_user\"\n"
      "control_socket_mode = 432\nssl_enabled = false\n";
  auto text = write_flat_config(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
  auto back = parse_flat_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(FlatToml, OptionalKeysTakeTheirPlaceAndEveryFieldRoundTrips) {
  ServerConfig c = no_optionals();
  auto plain = write_flat_config(c);
  ASSERT_TRUE(plain);
  // One line per key: the empty pythonpath stays on a single line, and the default layout's 47th
  // line, control_socket, is gone.
  EXPECT_EQ(std::count(plain->begin(), plain->end(), '\n'), 46);

  c.workers = 3;
  c.ssl_keyfile = "/k.pem";
  auto text = write_flat_config(c);
  ASSERT_TRUE(text);
  // Optional keys are not gathered at the end; workers appears between its fixed neighbours.
  EXPECT_NE(text->find("strict_http = false\nworkers = 3\nworker_class"), std::string::npos);
  EXPECT_TRUE(text->ends_with("ssl_enabled = false\nssl_keyfile = \"/k.pem\"\n"));

  // Every optional set, odd texts, extreme but writable numbers.
  c.max_requests = 9223372036854775807ull;
  // A zero here and the empty control_auth_token below are set values and must not come back as
  // unset. The max_requests above is 2^63 - 1, the largest integer the writer can put in TOML.
  c.max_requests_jitter = 0;
  c.access_log = "a\"b";
  c.error_log = "x'y\"z\\";
  c.plugin_socket = "line1\nline2";
  c.plugin_auth_token = "tab\there\rcr";
  c.control_socket = "'''\"\"\"\n";
  c.control_auth_token = "";
  c.ssl_certfile = "\x01\x7f";
  // Three elements take the multi-line array form, and the middle one holds both kinds of quote.
  c.pythonpath = {"a", "b'\"", "c"};
  c.port = 65535;
  c.backlog = 4294967295u;
  c.worker_class = WorkerClass::Async;
  c.protocol = ProtocolType::Asgi;
  text = write_flat_config(c);
  ASSERT_TRUE(text);
  auto back = parse_flat_config(*text);
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(*back, c);
}

// Text on one line goes in double quotes, in single quotes if it contains a double one, and in
// triple single quotes if it contains both kinds. A carriage return forces double quotes, since it
// has to be escaped. Text with a line feed takes a triple-quoted form that opens with an extra
// line feed, which TOML drops on reading; a backslash there leads to the single-quoted kind, so
// that it can stand unescaped.
TEST(FlatToml, StringRuleChoosesTheForm) {
  struct Row {
    std::string value;
    std::string written;
  } rows[] = {
      {"plain\tx", "\"plain\\tx\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\" \\", "'''it's \"x\" \\'''"},
      {"cr\rhere", "\"cr\\rhere\""},
      {"a\nb\"c", "\"\"\"\na\nb\"c\"\"\""},
      // Quotes may stand right before the closing delimiter.
      {"it's\n\"q\"", "\"\"\"\nit's\n\"q\"\"\"\""},
      {"x\\'y\n''", "'''\nx\\'y\n'''''"},
      {"\"\"\"\\\n", "'''\n\"\"\"\\\n'''"},
      // A line feed with a control character and a run of three quotes: the third is escaped.
      {"\"\"\"\x01\n", "\"\"\"\n\"\"\\\"\\u0001\n\"\"\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    ServerConfig c = no_optionals();
    c.app_module = r.value;
    auto text = write_flat_config(c);
    ASSERT_TRUE(text);
    // The line feeds on both sides make the match cover the whole value, not just its beginning.
    EXPECT_NE(text->find("\napp_module = " + r.written + "\n"), std::string::npos) << *text;
    // Reading back proves that the chosen form means the same text, which the comparison of the
    // written form alone cannot show.
    auto back = parse_flat_config(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->app_module, r.value);
  }
}

TEST(FlatToml, PythonpathArrayForms) {
  ServerConfig c = no_optionals();
  c.pythonpath = {"/one"};
  EXPECT_NE(write_flat_config(c)->find("\npythonpath = [\"/one\"]\n"), std::string::npos);
  // With three elements each gets its own line, indented by four spaces, and the last one also
  // ends in a comma.
  c.pythonpath = {"/a", "/b", "/c"};
  EXPECT_NE(write_flat_config(c)->find("\npythonpath = [\n    \"/a\",\n    \"/b\",\n    \"/c\",\n]\n"),
            std::string::npos);
}

// The 37 required keys and nothing else.
std::string required_only() {
  // Works line by line, which holds because none of these values spans lines and the text ends in
  // a line feed. The optional fields are already unset here, so the filter only has to drop the
  // nine keys that have defaults: 46 lines become 37.
  ServerConfig c = no_optionals();
  std::string text = *write_flat_config(c);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos + 1);
    std::string key = line.substr(0, line.find(' '));
    if (key != "h2c_enabled" && key != "strict_http" && !key.starts_with("sync_") && !key.starts_with("async_") &&
        key != "asgi_scheduler" && key != "asgi_max_inflight" && key != "asgi_send_pool_size")
      out += line;
    pos = nl + 1;
  }
  return out;
}

TEST(FlatToml, RequiredKeysAloneReadWithDefaultsAndUnsetOptionals) {
  std::string doc = required_only();
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 37);
  // Unknown keys of any shape are passed over, and Host with a capital is one of them, so its
  // number does no harm. config_path is ignored too: a document cannot set that field.
  auto c = parse_flat_config(doc + "config_path = \"/x\"\nextra = { a = 1 }\nlist = [1, \"a\"]\nHost = 5\n");
  ASSERT_TRUE(c) << c.error();
  ServerConfig expected = no_optionals();
  EXPECT_EQ(*c, expected);
  EXPECT_FALSE(c->control_socket.has_value());
  EXPECT_FALSE(c->config_path.has_value());

  // Swaps the one line between the two keys for an octal literal; 0o660 is 6 * 64 + 6 * 8 = 432.
  auto octal = parse_flat_config(doc.substr(0, doc.find("plugin_socket_mode")) + "plugin_socket_mode = 0o660\n" +
                                 doc.substr(doc.find("metrics_interval_ms")));
  ASSERT_TRUE(octal) << octal.error();
  EXPECT_EQ(octal->plugin_socket_mode, 432u);
}

TEST(FlatToml, FullUnsignedRangeReads) {
  std::string doc = required_only();
  // Cuts out max_connections alone, since app_module is the next key once the sync_ and async_
  // lines are gone. Leaving it in would make the added line a duplicate.
  std::string base = doc.substr(0, doc.find("max_connections")) + doc.substr(doc.find("app_module"));
  for (std::string lit : {"18446744073709551615", "0xFFFF_FFFF_FFFF_FFFF", "+18_446_744_073_709_551_615"}) {
    SCOPED_TRACE(lit);
    // The unknown keys also hold integers above 2^63 - 1, one of them in an array behind two-byte
    // characters, where byte and character counts differ. Neither may disturb the value under
    // test.
    auto c = parse_flat_config("max_connections = " + lit + "\nunknown = 9999999999999999999\n\"\xc3\xa9\xc3\xa9\" = [\"\xc3\xa9\", 10000000000000000000]\n" + base);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->max_connections, 18446744073709551615ull);
    // Reading reaches further than writing: the reader takes all 64 bits, but the writer refuses
    // anything above 2^63 - 1 and names the key.
    auto written = write_flat_config(*c);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("max_connections"), std::string::npos);
  }
  // 2^63 is the first value past the signed range.
  auto c = parse_flat_config("max_connections = 9223372036854775808\n" + base);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_connections, 9223372036854775808ull);
  // A text shaped like the internal stand-in for a big integer is still a text.
  auto forged = parse_flat_config("max_connections = \"\\u0000mervane-u64:5\"\nzz = 18446744073709551615\n" + base);
  // The zz key puts a real big integer in the same document, so the look-alike text is tested
  // while such integers are being handled. It must be refused as a string, not read as 5.
  ASSERT_FALSE(forged);
  EXPECT_EQ(last_line(forged.error()), "invalid type: string \"\\0mervane-u64:5\", expected u64");
}

TEST(FlatToml, BadInputGivesItsMessage) {
  std::string doc = required_only();
  // Removes the line of a key so that a row can put its own version on top without a duplicate.
  // The host line comes first, with no line feed before it: the search gives npos, at + 1 wraps to
  // 0, and the first line is dropped, which is the right one. The key must therefore be in the
  // document, or host would vanish instead.
  auto without = [&](std::string key) {
    std::size_t at = doc.find("\n" + key + " = ");
    std::size_t end = doc.find('\n', at + 1);
    return doc.substr(0, at + 1) + doc.substr(end + 1);
  };
  // Values are checked in sorted key order, so backlog is reported although port stands first in
  // the text, and a wrong type is reported ahead of a missing field. A [workers] table collides
  // with the flat workers number, while [server] is merely an unknown key, which leaves only the
  // missing host to complain about.
  struct Row {
    const char* name;
    std::string text;
    std::string message;  // the last line of the error
  } rows[] = {
      {"empty", "", "missing field `host`"},
      {"wrong_case_key", "Host = \"x\"\n" + without("host"), "missing field `host`"},
      {"upper_worker_class", "worker_class = \"SYNC\"\n" + without("worker_class"),
       "unknown variant `SYNC`, expected `sync` or `async`"},
      {"upper_protocol", "protocol = \"ASGI\"\n" + without("protocol"),
       "unknown variant `ASGI`, expected `wsgi` or `asgi`"},
      {"port_too_big", "port = 65536\n" + without("port"), "invalid value: integer `65536`, expected u16"},
      {"port_negative", "port = -1\n" + without("port"), "invalid value: integer `-1`, expected u16"},
      {"backlog_too_big", "backlog = 4294967296\n" + without("backlog"),
       "invalid value: integer `4294967296`, expected u32"},
      {"port_float", "port = 8000.0\n" + without("port"), "invalid type: floating point `8000.0`, expected u16"},
      {"port_string", "port = \"8000\"\n" + without("port"), "invalid type: string \"8000\", expected u16"},
      {"first_sorted_bad_key_wins", "port = \"1\"\nbacklog = \"2\"\n", "invalid type: string \"2\", expected u32"},
      {"sectioned_file", "[server]\nport = 1\n[workers]\ncount = 2\n", "invalid type: map, expected u64"},
      {"sectioned_without_workers", "[server]\nport = 1\n", "missing field `host`"},
      {"pythonpath_element", "pythonpath = [\"a\", 1]\n" + without("pythonpath"),
       "invalid type: integer `1`, expected a string"},
      {"big_int_for_text", "host = 18446744073709551615\n" + without("host"),
       "invalid type: integer `18446744073709551615`, expected a string"},
      {"too_big_for_u64", "max_connections = 18446744073709551616\n" + without("max_connections"),
       "Error while parsing decimal integer: '18446744073709551616' is not representable in 64 bits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = parse_flat_config(r.text);
    ASSERT_FALSE(c);
    EXPECT_EQ(last_line(c.error()), r.message) << c.error();
  }
  auto dup = parse_flat_config("host = \"a\"\nhost = \"b\"\n");
  ASSERT_FALSE(dup);
  // The column is left open; only the line of the second host is fixed.
  EXPECT_TRUE(dup.error().starts_with("TOML parse error at line 2, column ")) << dup.error();
}

// A reader's message shows the faulty line and describes the value; for a token it shows neither
// value: the message reaches the terminal, the log and control replies.
TEST(FlatToml, AFaultySecretNeverShowsItsValue) {
  std::string doc = required_only();
  // An empty message skips the check of the last line, as for the unterminated string. With the
  // inline table the line starts with control, so everything after that key's equals sign is
  // masked.
  struct Row {
    const char* name;
    std::string text;
    bool sectioned;
    std::string shown_line;  // the source line as the message shows it
    std::string message;     // the last line of the error
  } rows[] = {
      {"flat_number", "control_auth_token = 31415926\n" + doc, false, "control_auth_token = ***",
       "invalid type: integer, expected a string"},
      {"flat_unterminated", "plugin_auth_token = \"31415926\n" + doc, false, "plugin_auth_token = ***", ""},
      {"sectioned_number", "[control]\nauth_token = 31415926\n", true, "auth_token = ***",
       "invalid type: integer, expected a string"},
      {"sectioned_inline_table", "control = { auth_token = 31415926 }\n", true, "control = ***",
       "invalid type: integer, expected a string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Takes error() without asking first, so each row has to be an input that its parser refuses.
    const std::string error = r.sectioned ? parse_config_file(r.text).error() : parse_flat_config(r.text).error();
    EXPECT_EQ(error.find("31415926"), std::string::npos) << error;
    // The line feed after the masked text makes sure that nothing of the value trails behind the
    // stars.
    EXPECT_NE(error.find(" | " + r.shown_line + "\n"), std::string::npos) << error;
    if (!r.message.empty()) {
      EXPECT_EQ(last_line(error), r.message);
    }
  }
  // Other keys keep their values in the message.
  ASSERT_TRUE(doc.starts_with("host = "));
  // Replaces the first line, which the assertion above has shown to be host. The number is visible
  // here, so the masking does not reach ordinary keys.
  EXPECT_EQ(last_line(parse_flat_config("host = 31415926\n" + doc.substr(doc.find('\n') + 1)).error()),
            "invalid type: integer `31415926`, expected a string");
}

TEST(FlatToml, LoadFileWrapsErrorsAndSetsPath) {
  auto missing = load_flat_config_file("/nonexistent-dir-for-test/x.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Configuration error: Failed to read config: No such file or directory (os error 2)");
}

class SaveFile : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string read(const std::filesystem::path& p) {
    std::ostringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }
  // The directory order is unspecified, so comparing the result with a fixed list works only for a
  // single entry.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  test_support::TempDir temp_{"mervane-save"};
  // Refers to the path inside temp_, so temp_ has to be declared, and thus constructed, before it.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(SaveFile, WritesTheLayoutAndReadsBack) {
  ServerConfig c = default_server_config();
  c.pythonpath = {"a", "b"};
  const auto path = dir_ / "c.toml";
  // The unnamed stream closes at the end of the statement, so the old text is on disk before the
  // save starts.
  std::ofstream(path) << "an older, longer file that the new text replaces entirely\n\n\n\n\n\n\n\n";
  ASSERT_TRUE(save_flat_config_file(c, path));
  EXPECT_EQ(read(path), *write_flat_config(c));
  auto back = load_flat_config_file(path);
  ASSERT_TRUE(back);
  // Loading records the file's path in the config, and the saved config has none, so it is cleared
  // before the comparison.
  back->config_path.reset();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(entries(), std::vector<std::string>{"c.toml"});  // no temporary file left
}

// The previous file survives every failure: a value TOML cannot hold, and a write that the
// system refuses half-way (here the file-size limit, standing in for a full disk).
TEST_F(SaveFile, AFailedWriteKeepsThePreviousFile) {
  const auto path = dir_ / "c.toml";
  std::ofstream(path) << "old";
  ServerConfig big = default_server_config();
  // 2^63 does not fit TOML's signed integer, so the save fails while making the text.
  big.buffer_size = 9223372036854775808ull;
  auto unserializable = save_flat_config_file(big, path);
  ASSERT_FALSE(unserializable);
  EXPECT_TRUE(unserializable.error().to_string().starts_with("Configuration error: Failed to serialize: "))
      << unserializable.error().to_string();
  EXPECT_EQ(read(path), "old");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with error 27 instead.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers only the soft limit, which may be raised again without privileges. The default document
  // is far longer than 100 bytes, so the write breaks off inside it.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut_short = save_flat_config_file(default_server_config(), path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the assertions, because a failed ASSERT leaves the test
  // at once and later tests would inherit them.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error().to_string(), "Configuration error: Failed to write config: File too large (os error 27)");
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"c.toml"});
}

// A token in a file is for its owner alone: new or replaced, the file keeps no bit for the group
// or others, whatever the umask allows.
TEST_F(SaveFile, AFileWithATokenIsTheOwnersAlone) {
  ServerConfig c = default_server_config();
  c.control_auth_token = "t";
  const auto fresh = dir_ / "fresh.toml";
  const auto replaced = dir_ / "replaced.toml";
  std::ofstream(replaced) << "old";
  // Group and others start with access, so simply keeping the old mode would not pass.
  ASSERT_EQ(::chmod(replaced.c_str(), 0664), 0);
  // With a umask of 0 nothing is masked, so the 0600 must come from the save itself. The outcome
  // goes into ok so that the umask is restored before an assertion can leave the test.
  const mode_t saved = ::umask(0);
  const bool ok = save_flat_config_file(c, fresh) && save_flat_config_file(c, replaced);
  ::umask(saved);
  ASSERT_TRUE(ok);
  for (const auto& path : {fresh, replaced}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(SaveFile, KeepsModeFollowsLinksAndNeedsTheDirectory) {
  const auto path = dir_ / "c.toml";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The target is relative and resolves from the link's own directory. Saving through the link
  // must update c.toml and leave the link a link; a rename onto the link's name would replace it.
  std::filesystem::create_symlink("c.toml", dir_ / "link.toml");
  ASSERT_TRUE(save_flat_config_file(default_server_config(), dir_ / "link.toml"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.toml"));
  EXPECT_EQ(read(path), *write_flat_config(default_server_config()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // This config holds no token, so the group's read bit survives, unlike in the test above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A missing parent directory is an error; the save does not create it.
  auto missing = save_flat_config_file(default_server_config(), dir_ / "no-such-dir" / "c.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Configuration error: Failed to write config: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mervane

namespace mervane {
namespace {

// Every truncation of a full document either reads (and then writes back what it read) or gives
// a message: never a crash.
TEST(FlatToml, EveryPrefixOfADocumentIsHandled) {
  ServerConfig c = default_server_config();
  c.workers = 2;
  c.pythonpath = {"a", "b"};
  // Both kinds of quote force the triple single-quoted form, so some cuts fall inside its
  // delimiters. The two pythonpath entries do the same for an array.
  c.access_log = "it's \"x\"";
  std::string text = *write_flat_config(c);
  // Runs up to and including the full size, so both the empty and the complete document are tried.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto r = parse_flat_config(text.substr(0, n));
    if (r) {
      // Compares with what the prefix gave, not with c, since a shortened document need not carry
      // the same values.
      auto again = parse_flat_config(*write_flat_config(*r));
      ASSERT_TRUE(again) << n;
      EXPECT_EQ(*again, *r);
    } else {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
}  // namespace mervane
