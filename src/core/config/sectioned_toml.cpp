#include "core/config/sectioned_toml.hpp"

#include <algorithm>

#include "core/config/config_keys.hpp"
#include "core/config/detail/toml_read.hpp"

namespace mervane {

namespace {

// This layout's defaults: the core defaults with the larger listen backlog.
ServerConfig sectioned_defaults() {
  ServerConfig c = default_server_config();
  c.backlog = 8192;
  return c;
}

}  // namespace

TextResult<ConfigFile> parse_config_file(std::string_view text) {
  auto doc = config_detail::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));

  ConfigFile file;
  file.values = sectioned_defaults();
  // Tables in the order the reader hands them over (ascending names), so that of two faulty
  // tables the one whose name sorts first is reported.
  for (std::string_view root_key : config_detail::sorted_keys(doc->table)) {
    auto named = std::find(kConfigSectionNames.begin(), kConfigSectionNames.end(), root_key);
    const toml::node* section_node = doc->table.get(root_key);
    if (named == kConfigSectionNames.end()) {
      // Skipped (a file may carry settings of another version), but named to the operator.
      file.unknown_keys.push_back(section_node->is_table()
                                      ? "table [" + std::string(root_key) + "]"
                                      : "key '" + std::string(root_key) + "' outside any table");
      continue;
    }
    auto s = static_cast<std::size_t>(named - kConfigSectionNames.begin());
    const toml::table* table = section_node->as_table();
    if (table == nullptr)
      return std::unexpected(config_detail::positioned(
          text, section_node->source(),
          "invalid type: " + config_detail::describe(*doc, *section_node) + ", expected struct " +
              std::string(kConfigSectionRecords[s])));
    auto section = static_cast<ConfigSection>(s);
    for (std::string_view name : config_detail::sorted_keys(*table)) {
      const toml::node& node = *table->get(name);
      std::optional<std::string> err;
      bool known = true;
      if (section == ConfigSection::Workers && name == "class") {
        auto v = config_detail::read_string(*doc, node);
        if (v) file.worker_class = std::move(*v); else err = v.error();
      } else if (section == ConfigSection::Server && name == "protocol") {
        auto v = config_detail::read_string(*doc, node);
        if (v) file.protocol = std::move(*v); else err = v.error();
      } else if (section == ConfigSection::Server && name == "config_path") {
        // Read for its kind only: config_path is always the path the file was loaded from.
        auto v = config_detail::read_string(*doc, node);
        if (!v) err = v.error();
      } else {
        auto key = std::find_if(kConfigKeys.begin(), kConfigKeys.end(), [&](const ConfigKey& k) {
          return k.section == section && k.file_key == name;
        });
        known = key != kConfigKeys.end();
        if (known) err = config_detail::read_value(*doc, node, key->field, file.values);
      }
      if (err) return std::unexpected(config_detail::positioned(text, node.source(), *err));
      if (known) {
        ++file.known_keys;
      } else {
        file.unknown_keys.push_back("key '" + std::string(name) + "' in table [" + std::string(root_key) + "]");
      }
    }
  }
  return file;
}

Result<ServerConfig> server_config_from_file(ConfigFile file, std::string_view path) {
  ServerConfig c = std::move(file.values);
  // The worker class first: a file wrong in both reports the worker class.
  auto worker_class = parse_worker_class(file.worker_class);
  if (!worker_class) return fail(std::move(worker_class.error()));
  c.worker_class = *worker_class;
  auto protocol = parse_protocol(file.protocol);
  if (!protocol) return fail(std::move(protocol.error()));
  c.protocol = *protocol;
  // A blank log path, socket or token means "none", not a file named by blanks.
  for (const ConfigKey& key : kConfigKeys) {
    if (!key.trimmed) continue;
    auto& value = c.*std::get<std::optional<std::string> ServerConfig::*>(key.field);
    if (value) value = trimmed_or_none(*value);
  }
  c.config_path = std::string(path);
  return c;
}

Result<ServerConfig> load_sectioned_config_file(const std::filesystem::path& path,
                                                std::vector<std::string>* unknown_keys) {
  auto text = config_detail::read_file(path);
  if (!text)
    return fail(ServerError::config_error("Failed to read config file '" + path.string() + "': " +
                                          os_error_text(text.error())));
  auto file = parse_config_file(*text);
  if (!file) return fail(ServerError::config_error("Failed to parse TOML: " + file.error()));
  if (file->known_keys == 0 && !file->unknown_keys.empty()) {
    // Running on every default while the operator believes the file applies would be worse than
    // not running: such a file is most likely another layout, or settings outside their tables.
    std::string tables;
    for (std::string_view name : kConfigSectionNames) {
      tables += (tables.empty() ? "[" : ", [") + std::string(name) + "]";
    }
    return fail(ServerError::config_error("Config file '" + path.string() +
                                          "' sets nothing: none of its keys is known (first: " +
                                          file->unknown_keys.front() + "); settings belong in the tables " + tables));
  }
  if (unknown_keys != nullptr) *unknown_keys = std::move(file->unknown_keys);
  return server_config_from_file(std::move(*file), path.string());
}

bool is_sectioned_config_file(const std::filesystem::path& path) {
  auto text = config_detail::read_file(path);
  if (!text) return false;
  auto doc = config_detail::parse_document(*text);
  if (!doc) return false;
  return std::any_of(kConfigSectionNames.begin(), kConfigSectionNames.end(), [&](std::string_view name) {
    const toml::node* node = doc->table.get(name);
    return node != nullptr && node->is_table();
  });
}

}  // namespace mervane
