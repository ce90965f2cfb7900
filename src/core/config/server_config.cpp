/*
 * Supplies the defaults, the text conversions and the key lookups of ServerConfig, and works out
 * how many CPUs the process may use. The CPU count combines a control group quota, found by
 * matching /proc/self/cgroup with /proc/self/mountinfo, with the affinity mask, and falls back to
 * the online count when the mask is unknown. That count sets the default thread number and stands
 * in for an unset worker count.
 */
#include "core/config/server_config.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/config/config_keys.hpp"
#include "core/text.hpp"

namespace mervane {

std::string_view to_string(WorkerClass c) noexcept { return c == WorkerClass::Async ? "async" : "sync"; }
std::string_view to_string(ProtocolType p) noexcept { return p == ProtocolType::Asgi ? "asgi" : "wsgi"; }
std::string_view to_string(LogLevel l) noexcept {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

ServerConfig default_server_config() {
  ServerConfig c;
  // One usable CPU still gives 2 threads, 4 give 4, and 16 give 8.
  c.sync_handler_threads = std::clamp<std::uint64_t>(usable_cpu_count(), 2, 8);
  return c;
}

Result<WorkerClass> parse_worker_class(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "sync") return WorkerClass::Sync;
  if (lower == "async") return WorkerClass::Async;
  // The error carries the lowercased text, unlike parse_protocol, which reports the text as it was
  // given.
  return fail(ServerError::invalid_worker_class(std::move(lower)));
}

Result<ProtocolType> parse_protocol(std::string_view text) {
  const std::string lower = unicode_lower(text);
  if (lower == "wsgi") return ProtocolType::Wsgi;
  if (lower == "asgi") return ProtocolType::Asgi;
  std::string reason = "Unknown protocol type: ";
  reason += text;
  return fail(ServerError::config_error(std::move(reason)));
}

// Matches without regard to case and has no error path: unknown text, like "INFO" itself, gives
// Info.
LogLevel parse_log_level(std::string_view text) {
  const std::string upper = unicode_upper(text);
  if (upper == "TRACE") return LogLevel::Trace;
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "WARN") return LogLevel::Warn;
  if (upper == "ERROR") return LogLevel::Error;
  return LogLevel::Info;
}

// A destination made only of blanks counts as not given.
bool logging_active(const ServerConfig& c) {
  auto given = [](const std::optional<std::string>& v) { return v && !trim_unicode(*v).empty(); };
  return c.log_stdout || given(c.access_log) || given(c.error_log) || given(c.plugin_socket);
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Presence alone counts, so a token set to an empty string still makes the configuration secret.
bool holds_secret(const ServerConfig& config) noexcept {
  for (auto field : kSecretFields)
    if ((config.*field).has_value()) return true;
  return false;
}

// Works on its own copy, so the caller's tokens stay intact. Unset tokens stay unset, which keeps
// "none" distinguishable from a hidden value.
ServerConfig with_secrets_masked(ServerConfig config) {
  for (auto field : kSecretFields)
    if (config.*field) config.*field = std::string(kSecretMask);
  return config;
}

// The result points into kConfigKeys, and parse_flat_config relies on that to compute an index
// from it.
const ConfigKey* find_config_key(std::string_view name) noexcept {
  for (const ConfigKey& k : kConfigKeys)
    if (k.name == name) return &k;
  return nullptr;
}

bool is_secret_key(const ConfigKey& key) noexcept {
  // get_if gives null for members of another type, which cannot be in kSecretFields.
  const auto* member = std::get_if<std::optional<std::string> ServerConfig::*>(&key.field);
  return member != nullptr && std::find(kSecretFields.begin(), kSecretFields.end(), *member) != kSecretFields.end();
}

// Checks both spellings, the flat name and the sectioned file key, without regard to the section a
// key stands in.
bool names_secret_key(std::string_view name) noexcept {
  for (const ConfigKey& k : kConfigKeys)
    if ((k.name == name || k.file_key == name) && is_secret_key(k)) return true;
  return false;
}

// ---- usable CPU count -----------------------------------------------------------------------

namespace {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leading slashes must go, because joining an absolute path would discard `root`. With root
// /tmp/x, "/proc/self/cgroup" becomes /tmp/x/proc/self/cgroup.
std::filesystem::path under(const std::filesystem::path& root, std::string_view abs) {
  std::string_view rel = abs;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return root / std::filesystem::path(rel);
}

// The whole text must be a number once blanks and the final line feed are trimmed: "-1\n" gives
// -1, while "max" or "5x" gives nullopt.
std::optional<std::int64_t> to_int(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// `root` is the directory within the hierarchy that is mounted, and `point` is where it appears in
// the file system.
struct Mount {
  std::string root;
  std::string point;
};

// Finds the mount of the v2 hierarchy (v1 == false) or of the v1 hierarchy carrying "cpu".
std::optional<Mount> find_cgroup_mount(std::string_view mountinfo, bool v1) {
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent maj:min root mount-point options [optional...] - fstype source superoptions
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    // The number of optional fields varies, so the fields after them are located from the "-"
    // separator.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    const std::string& fstype = *(dash + 1);
    if (!v1 && fstype == "cgroup2") return Mount{f[3], f[4]};
    if (v1 && fstype == "cgroup" && dash + 3 < f.end() + 0) {
      std::string_view opts = *(dash + 3);
      // superoptions is a comma list; look for the exact "cpu" controller.
      std::size_t pos = 0;
      // The <= lets the last entry through; after it, pos is size + 1 and the loop ends. Comparing
      // whole entries keeps "cpuset" and "cpuacct" from matching.
      while (pos <= opts.size()) {
        std::size_t end = opts.find(',', pos);
        if (end == std::string_view::npos) end = opts.size();
        if (opts.substr(pos, end - pos) == "cpu") return Mount{f[3], f[4]};
        pos = end + 1;
      }
    }
  }
  return std::nullopt;
}

// Turns a group's path into a directory under the mount point. With root /a, point /sys/fs/cgroup
// and path /a/b, the root is cut off and the result is /sys/fs/cgroup/b. A path equal to the root
// gives the mount point itself.
std::string group_dir(const Mount& m, std::string_view cgroup_path) {
  std::string_view path = cgroup_path;
  if (m.root != "/" && path.starts_with(m.root)) path.remove_prefix(m.root.size());
  std::string dir = m.point;
  if (!path.empty() && path != "/") {
    if (dir.empty() || dir.back() != '/') {
      if (path.front() != '/') dir += '/';
    } else if (path.front() == '/') {
      path.remove_prefix(1);
    }
    dir += path;
  }
  return dir;
}

// Ceil(quota / period) when the process's control group limits CPU time, else nullopt.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  auto cgroup = read_file(under(root, "/proc/self/cgroup"));
  auto mountinfo = read_file(under(root, "/proc/self/mountinfo"));
  if (!cgroup || !mountinfo) return std::nullopt;

  std::istringstream in(*cgroup);
  std::string line;
  std::optional<std::string> v2_path, v1_path;
  while (std::getline(in, line)) {
    // Lines read id:controllers:path. Only the first two colons split, so a path may contain
    // colons itself.
    auto c1 = line.find(':');
    auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string_view ctrls = std::string_view(line).substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    // The v2 entry has id 0 and an empty controller list, as in "0::/app".
    if (line.compare(0, c1, "0") == 0 && ctrls.empty()) {
      v2_path = path;
    } else {
      std::size_t pos = 0;
      while (pos <= ctrls.size()) {
        std::size_t end = ctrls.find(',', pos);
        if (end == std::string_view::npos) end = ctrls.size();
        if (ctrls.substr(pos, end - pos) == "cpu") v1_path = path;
        pos = end + 1;
      }
    }
  }

  auto ceil_div = [](std::int64_t q, std::int64_t p) -> std::optional<std::uint64_t> {
    // A quota of -1 is how v1 says unlimited, so non-positive values mean no limit.
    if (q <= 0 || p <= 0) return std::nullopt;
    // Rounds up, so a quota of 150000 over a period of 100000 gives 249999 / 100000 = 2 CPUs.
    return static_cast<std::uint64_t>((q + p - 1) / p);
  };

  // A v1 "cpu" controller takes precedence. Once both of its numbers parse, the answer is final
  // even if it is "no limit"; v2 is tried only when they cannot be obtained.
  if (v1_path) {
    if (auto m = find_cgroup_mount(*mountinfo, true)) {
      std::string dir = group_dir(*m, *v1_path);
      auto q = read_file(under(root, dir + "/cpu.cfs_quota_us"));
      auto p = read_file(under(root, dir + "/cpu.cfs_period_us"));
      if (q && p) {
        auto qi = to_int(*q), pi = to_int(*p);
        if (qi && pi) return ceil_div(*qi, *pi);
      }
    }
  }
  if (v2_path) {
    if (auto m = find_cgroup_mount(*mountinfo, false)) {
      auto max = read_file(under(root, group_dir(*m, *v2_path) + "/cpu.max"));
      if (max) {
        std::istringstream ms(*max);
        std::string quota, period;
        ms >> quota >> period;
        if (quota == "max") return std::nullopt;
        // A missing period counts as 100000, the kernel's default.
        auto qi = to_int(quota), pi = to_int(period.empty() ? "100000" : period);
        if (qi && pi) return ceil_div(*qi, *pi);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::uint64_t cpu_count_from(std::optional<std::uint64_t> cgroup_limit, std::uint64_t affinity_count,
                             std::int64_t online_count) {
  // An affinity count of 0 means unknown. The online count then serves, raised to 1 if sysconf
  // failed with -1.
  std::uint64_t base = affinity_count;
  if (base == 0) base = online_count < 1 ? 1 : static_cast<std::uint64_t>(online_count);
  // The smaller bound wins: a limit of 2 with 8 CPUs in the mask gives 2, and a limit of 16 with 4
  // gives 4.
  if (cgroup_limit) return std::min(*cgroup_limit, base);
  return base;
}

}  // namespace

// Reads the control group files under the given root on every call, without the cached limit of
// usable_cpu_count.
std::uint64_t compute_usable_cpu_count(const CpuCountSources& src) {
  return cpu_count_from(cgroup_cpu_limit(src.proc_root), src.affinity_count, src.online_count);
}

// A worker count that is set is returned as it stands, even 0.
std::uint64_t resolved_worker_count(const ServerConfig& c) { return c.workers ? *c.workers : usable_cpu_count(); }

std::uint64_t usable_cpu_count() {
  // The quota belongs to the control group and is read once; the affinity mask can change under
  // a running process (taskset, os.sched_setaffinity), so it is read at every use.
  static const std::optional<std::uint64_t> cgroup_limit = cgroup_cpu_limit("/");
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint64_t affinity = 0;
  // On failure, as when the machine has more CPUs than cpu_set_t can hold, affinity stays 0 and
  // the online count is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = static_cast<std::uint64_t>(CPU_COUNT(&set));
  return cpu_count_from(cgroup_limit, affinity, affinity == 0 ? sysconf(_SC_NPROCESSORS_ONLN) : 1);
}

}  // namespace mervane
