/*
 * Writes a starter configuration file for a chosen kind of project and prints what to do next. The
 * texts are put together from shared and per-project parts, and a table links each project name to
 * its text and its hints. init_command checks everything it can refuse before it touches the disk,
 * then creates the directories, writes the file whole and prints the steps. project_template gives
 * access to the same texts without writing anything.
 */
#include "cli/project_templates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/pid_file.hpp"
#include "core/file_write.hpp"
#include "core/text.hpp"

namespace mervane::cli {

namespace {

// Each template is the concatenation of its parts, byte for byte.
// The settings every template shares, from the asgi_event_loop_fallback line of [app] to the
// level of [logging], and from the log files to the end of [ssl].
constexpr std::string_view kAppTail = R"(asgi_event_loop_fallback = true
asgi_submit_timeout_ms = 30000
asgi_scheduler = "task"
asgi_max_inflight = 2048
asgi_send_pool_size = 4096

[logging]
)";

// Continues the [logging] table that kAppTail opens, after the level line of each template. The
// log paths have to agree with the directory that init_command creates. Everything inside these
// raw strings, "#" lines included, ends up in the user's file.
constexpr std::string_view kLogTail = R"(access_log = "./logs/access.log"
error_log = "./logs/error.log"
plugin_drop_policy = "drop_oldest"
plugin_max_lagged_events = 2048
plugin_write_timeout_ms = 500
plugin_bus_capacity = 8192
plugin_max_clients = 1024
plugin_subscribe_timeout_ms = 5000
plugin_auth_fail_window_secs = 60
plugin_auth_fail_max_attempts = 10
plugin_acl_mode = "same_user"
plugin_socket_mode = 0o660

[ssl]
enabled = false
)";

// The order of the parts matters because a TOML key belongs to the last table header above it: the
// first part must end inside [app], where kAppTail goes on, and the level line must follow
// kAppTail to land in [logging].
constexpr std::string_view kGenericParts[] = {R"(# Generic WSGI Application Configuration

[server]
host = "127.0.0.1"
port = 8000
backlog = 2048

[workers]
count = 4
class = "sync"        # Change to "async" (and [server] protocol to "asgi") for ASGI apps
timeout = 30

[performance]
buffer_size = 4096
keepalive_timeout = 5
max_connections = 2048

[app]
module = "app"
callable = "application"
pythonpath = []
asgi_event_loop = "asyncio"
)", kAppTail, R"(level = "INFO"
)", kLogTail, R"()"};

// The last part adds its commented certificate lines below the [ssl] table that ends kLogTail, so
// they belong to that table once uncommented.
constexpr std::string_view kFlaskParts[] = {R"(# Flask Application Configuration

[server]
host = "127.0.0.1"
port = 8000
backlog = 2048

[workers]
count = 4
class = "sync"        # Flask uses blocking I/O
timeout = 30
max_requests = 1000
max_requests_jitter = 50

[performance]
buffer_size = 4096
keepalive_timeout = 5
max_connections = 2048

[app]
module = "app"        # Change to your Flask module
callable = "app"      # Change to your Flask app variable name
pythonpath = []
asgi_event_loop = "asyncio"
)", kAppTail, R"(level = "INFO"
format = "%(h)s %(l)s %(u)s %(t)s \"%(r)s\" %(s)s %(b)s"
)", kLogTail, R"(# certfile = "./certs/cert.pem"
# keyfile = "./certs/key.pem"
)"};

constexpr std::string_view kDjangoParts[] = {R"(# Django Application Configuration

[server]
host = "0.0.0.0"
port = 8000
backlog = 2048

[workers]
count = 4
class = "sync"        # Django with mod_wsgi compatibility
timeout = 30
max_requests = 1000

[performance]
buffer_size = 4096
keepalive_timeout = 5
max_connections = 2048

[app]
module = "myproject.wsgi"    # Change to your Django project
callable = "application"
pythonpath = ["."]
asgi_event_loop = "asyncio"
)", kAppTail, R"(level = "INFO"
)", kLogTail, R"()"};

// Sets protocol and worker class together: "asgi" goes with "async", the same pair that the
// comment in the generic template asks for.
constexpr std::string_view kFastAPIParts[] = {R"(# FastAPI Application Configuration

[server]
host = "0.0.0.0"
port = 8000
backlog = 2048
protocol = "asgi"

[workers]
count = 8
class = "async"       # FastAPI works best with async workers
timeout = 30
max_requests = 1000

[performance]
buffer_size = 8192
keepalive_timeout = 5
max_connections = 4096

[app]
module = "main"       # Change to your FastAPI module
callable = "app"      # Change to your FastAPI app variable
pythonpath = []
asgi_event_loop = "asyncio"  # or "uvloop"
)", kAppTail, R"(level = "DEBUG"
)", kLogTail, R"()"};

// One text per template, joined on first use.
template <const auto& Parts>
const std::string& joined() {
  // Each array in Parts gives its own instantiation and so its own static string, built once even
  // when threads race for it. The reference stays valid until the program's statics are destroyed,
  // which lets project_template return a view of it.
  static const std::string text = [] {
    std::string t;
    for (std::string_view p : Parts) t += p;
    return t;
  }();
  return text;
}

// One row of the table. Holding a function instead of the text lets the table be constexpr and
// leaves the joining to the first use.
struct ProjectType {
  // In lower case, because find_type compares exactly and init_command lowers the user's word
  // first.
  std::string_view name;
  const std::string& (*text)();
  std::string_view hints;  // the lines after the next steps, each ending in a line feed
};

// A new row also has to be named in the "Valid types" message of init_command, which is written
// out by hand.
constexpr ProjectType kProjectTypes[] = {
    {"flask", &joined<kFlaskParts>,
     "Flask Configuration:\n"
     "  \u2022 Update 'app.module' to match your Flask app module\n"
     "  \u2022 Update 'app.callable' to your Flask app variable name\n"
     "  \u2022 Use 'sync' workers for Flask applications\n"
     "  \u2022 Example: mervane run --config mervane.toml myapp:app\n"},
    {"django", &joined<kDjangoParts>,
     "Django Configuration:\n"
     "  \u2022 Update 'app.module' to 'your_project.wsgi'\n"
     "  \u2022 Keep 'app.callable' as 'application'\n"
     "  \u2022 Ensure DJANGO_SETTINGS_MODULE is set\n"
     "  \u2022 Example: DJANGO_SETTINGS_MODULE=myproject.settings mervane run ...\n"},
    {"fastapi", &joined<kFastAPIParts>,
     "FastAPI Configuration:\n"
     "  \u2022 Update 'app.module' to your FastAPI module\n"
     "  \u2022 Update 'app.callable' to your FastAPI app variable\n"
     "  \u2022 Use 'async' workers for FastAPI\n"
     "  \u2022 Example: mervane run --worker-class async --protocol asgi --config mervane.toml\n"},
    {"generic", &joined<kGenericParts>,
     "Generic Configuration:\n"
     "  \u2022 Update 'app.module' and 'app.callable' for your app\n"
     "  \u2022 Choose 'sync' or 'async' worker class based on your app\n"},
};

// Returns a pointer into the static table, or null for an unknown name; nothing has to be freed.
const ProjectType* find_type(std::string_view lower) {
  for (const ProjectType& t : kProjectTypes) {
    if (t.name == lower) return &t;
  }
  return nullptr;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing. That agrees with
  // link(2), which refuses such a name as well.
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts `text` at `path`: written to a file beside it first, then linked in place (failing when
// something is there already) or, with `replace`, renamed over the old file.
Result<void> write_whole_file(const std::string& path, std::string_view text, bool replace) {
  std::filesystem::path temp;
  // The temporary file lies in the target's directory, since neither rename nor link works across
  // file systems. A negative result carries the error number.
  const int fd = create_sibling(path, temp);
  if (fd < 0) return fail(ServerError::io_error(-fd));
  int err = write_all(fd, text);
  // Synced before the file gets its name, so that a crash does not leave the final name on a file
  // with missing content.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed in every case, but its error counts only when nothing failed earlier.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    // link fails when the name is taken, in one step, so a file that appears after init_command's
    // own check is not overwritten. rename replaces whatever file is there, and readers see either
    // the old content or the new.
    const int placed = replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
    if (placed != 0) err = errno;
  }
  ::unlink(temp.c_str());  // after a link the file stays under its new name
  // The same message as the early check in init_command, for a file created in between; with
  // `replace` the error is reported as it is.
  if (err == EEXIST && !replace) {
    return fail(ServerError::custom("Configuration file already exists: " + utf8_lossy(path) +
                                    "\nUse --force to overwrite"));
  }
  if (err != 0) return fail(ServerError::io_error(err));
  return {};
}

}  // namespace

std::optional<std::string_view> project_template(std::string_view lower_type) {
  const ProjectType* t = find_type(lower_type);
  if (t == nullptr) return std::nullopt;
  return t->text();
}

Result<void> init_command(const InitArgs& args) {
  const std::string shown = utf8_lossy(args.output);
  // An early answer that spares the directories; the binding check is the link in
  // write_whole_file.
  if (!args.force && exists(args.output)) {
    return fail(ServerError::custom("Configuration file already exists: " + shown + "\nUse --force to overwrite"));
  }
  // "Flask" and "FLASK" both find "flask". The error message shows the lowered word, the success
  // message the word as typed.
  const std::string lower = unicode_lower(args.project_type);
  const ProjectType* type = find_type(lower);
  if (type == nullptr) {
    return fail(ServerError::custom("Unknown project type: '" + lower +
                                    "'\nValid types: flask, django, fastapi, generic"));
  }
  // Both refusals lie behind this point, so an unknown type or an existing file leaves no new
  // directories.
  if (auto r = ensure_parent_dir(args.output); !r) return r;
  // The templates log to ./logs; a server refuses to start when it cannot open its log files.
  if (auto r = ensure_parent_dir("./logs/access.log"); !r) return r;
  // args.force becomes `replace`: without it the file is linked into place, with it renamed over
  // the old one.
  if (auto r = write_whole_file(args.output, type->text(), args.force); !r) return r;

  std::string out;
  out += "\u2713 Created " + utf8_lossy(args.project_type) + " configuration file\n";
  out += "  File: " + shown + "\n\n";
  out += "Next steps:\n";
  out += "  1. Edit " + shown + " to configure your application\n";
  out += "  2. Run: mervane run --config " + shown + " your_app:application\n\n";
  out += type->hints;
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace mervane::cli
