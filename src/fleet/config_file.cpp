/*
 * Reads options for a CLI11 app from a TOML file. useConfigFile registers --config and installs
 * TomlConfig as the app's config formatter. CLI11 then hands the file's stream to from_config,
 * which parses it and walks the top-level keys in file order. Each key is matched to an option by
 * find, and its value is converted by valueText, which runs the option's number checks and rebases
 * relative paths through pathBesideConfig. Every failure is thrown as a ConfigFileError that
 * begins with "path:line: ".
 */
#include "fleet/config_file.h"

#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/network_text.h"

namespace cfgsnap::fleet {

namespace {

// Selects how valueText reads a value: Flag takes a TOML boolean, Number a non-negative integer,
// Path a string rebased beside the file, Text a string as written.
enum class ValueKind { Flag, Number, Path, Text };

// What a key names: the option, the item name CLI11 looks it up by, and
// the type of value it takes.
struct Key {
  CLI::Option* option = nullptr;
  // The name CLI11 matches the ConfigItem against: "INVENTORY" for the positional, otherwise the
  // key itself.
  std::string itemName;
  ValueKind kind = ValueKind::Text;
  bool repeatable = false;  // Given more than once on a command line.
};

// A byte-for-byte copy, so std::filesystem reads the text as UTF-8 rather than in the native
// narrow encoding.
std::u8string asU8(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string fromU8(const std::u8string& text) {
  return {text.begin(), text.end()};
}

class TomlConfig : public CLI::Config {
 public:
  TomlConfig(CLI::App& app, CLI::Option& fileOption) : app_(app), fileOption_(fileOption) {}

  // Writing a config from the app yields an empty string.
  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // The --config value: the prefix of every error and the base for relative paths.
    const std::string path = fileOption_.as<std::string>();
    toml::table table;
    try {
      table = toml::parse(input, path);
    } catch (const toml::parse_error& error) {
      throw ConfigFileError(path + ":" + std::to_string(error.source().begin.line) + ": " +
                            printableText(error.description()));
    }

    struct Entry {
      std::uint32_t line;
      std::string key;
      const toml::node* value;
    };
    std::vector<Entry> entries;
    for (const auto& [key, value] : table) {
      // The node pointer points into `table`, which outlives every use of `entries` in this call.
      entries.push_back({key.source().begin.line, std::string(key.str()), &value});
    }
    // A table is a map: its order is not the file's, and the first error
    // reported must be the first in the file.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.line < b.line; });

    std::vector<CLI::ConfigItem> result;
    for (const Entry& entry : entries) {
      const std::string where = path + ":" + std::to_string(entry.line) + ": ";
      const std::optional<Key> key = find(entry.key);
      if (!key) throw ConfigFileError(where + "unknown key \"" + printableText(entry.key) + "\"");
      std::string reason;
      CLI::ConfigItem item;
      item.name = key->itemName;
      // A repeatable option takes a list; each value is judged as one.
      const toml::array* list = entry.value->as_array();
      // A single value for a repeatable key counts as one input. A list for a key that is not
      // repeatable goes to valueText whole, and no value_exact there accepts an array, so it is
      // rejected.
      if (list != nullptr && key->repeatable) {
        for (const toml::node& element : *list) {
          std::optional<std::string> text = valueText(*key, element, path, reason);
          if (!text) throw ConfigFileError(where + printableText(entry.key) + ": " + reason);
          item.inputs.push_back(std::move(*text));
        }
        // An empty list adds no item, as if the key were absent.
        if (item.inputs.empty()) continue;
      } else {
        std::optional<std::string> text = valueText(*key, *entry.value, path, reason);
        if (!text) throw ConfigFileError(where + printableText(entry.key) + ": " + reason);
        item.inputs.push_back(std::move(*text));
      }
      result.push_back(std::move(item));
    }
    return result;
  }

 private:
  std::optional<Key> find(const std::string& name) const {
    if (name == "inventory") {
      for (CLI::Option* option : app_.get_options()) {
        if (option->get_positional() && option->get_name() == "INVENTORY") {
          return Key{option, "INVENTORY", ValueKind::Path};
        }
      }
      return std::nullopt;
    }
    // An empty name, "help" and "config" are reported as unknown keys.
    if (name.empty() || name == "help" || name == "config") return std::nullopt;
    CLI::Option* option = app_.get_option_no_throw("--" + name);
    // An option without a group is hidden from --help: for tests, not for
    // an operator's file.
    if (option == nullptr || option->get_group().empty()) return std::nullopt;
    const auto& longNames = option->get_lnames();
    // The key must be exactly one of the option's long names; otherwise it is unknown.
    if (std::find(longNames.begin(), longNames.end(), name) == longNames.end()) return std::nullopt;
    ValueKind kind = ValueKind::Text;
    // CLI11 appends its checks' descriptions ("N:UINT in [...]").
    std::string type = option->get_type_name();
    // For example "N:UINT in [1 - 10]" becomes "N".
    type = type.substr(0, type.find(':'));
    // An option that expects no value is a flag, whatever its type name.
    if (option->get_expected_min() == 0) {
      kind = ValueKind::Flag;
    } else if (type == "N" || type == "PERCENT") {
      kind = ValueKind::Number;
    } else if (type == "FILE" || type == "DIR") {
      kind = ValueKind::Path;
    }
    // Flags are never repeatable, so a list given to a flag fails as "not true or false".
    const bool repeatable =
        option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll && kind != ValueKind::Flag;
    return Key{option, name, kind, repeatable};
  }

  static std::optional<std::string> valueText(const Key& key, const toml::node& value,
                                              const std::string& path, std::string& reason) {
    switch (key.kind) {
      case ValueKind::Flag:
        // Only a TOML boolean passes; the string "true" does not.
        if (const auto flag = value.value_exact<bool>()) return *flag ? "true" : "false";
        reason = "not true or false";
        return std::nullopt;
      case ValueKind::Number: {
        const auto number = value.value_exact<std::int64_t>();
        if (!number) {
          reason = "not a whole number";
          return std::nullopt;
        }
        // Negative numbers are refused here, before any of the option's checks run.
        if (*number < 0) {
          reason = "Value " + std::to_string(*number) + " is negative";
          return std::nullopt;
        }
        std::string text = std::to_string(*number);
        // The option's own checks, here where the line is known, rather
        // than in CLI11's callback after the file is read.
        for (int index = 0;; ++index) {
          const CLI::Validator* check = nullptr;
          try {
            check = key.option->get_validator(index);
          } catch (const CLI::OptionNotFound&) {
            break;
          }
          reason = (*check)(text);
          if (!reason.empty()) return std::nullopt;
        }
        return text;
      }
      case ValueKind::Path:
      case ValueKind::Text: {
        const auto text = value.value_exact<std::string>();
        if (!text) {
          reason = "not a string";
          return std::nullopt;
        }
        // An inventory of "-" stays as written rather than becoming a path beside the file.
        if (key.kind == ValueKind::Text || (key.itemName == "INVENTORY" && *text == "-")) {
          return *text;
        }
        return pathBesideConfig(path, *text);
      }
    }
    // The switch covers all four kinds, so this is reached only for a value outside the enum.
    return std::nullopt;
  }

  CLI::App& app_;
  CLI::Option& fileOption_;
};

}  // namespace

void useConfigFile(CLI::App& app) {
  CLI::Option* file =
      app.set_config("--config", "",
                     "Read long options from a TOML file: each key is an option's name without "
                     "--, and inventory = \"PATH\" gives the inventory; relative paths are taken "
                     "from the file's directory, and the command line overrides the file");
  // Giving --config twice is an error rather than a silent override.
  file->type_name("FILE")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.config_formatter(std::make_shared<TomlConfig>(app, *file));
  // Any item CLI11 cannot match to an option raises an error.
  app.allow_config_extras(CLI::config_extras_mode::error);
}

std::string pathBesideConfig(const std::string& configPath, const std::string& value) {
  namespace fs = std::filesystem;
  const fs::path given(asU8(value));
  const fs::path directory = fs::path(asU8(configPath)).parent_path();
  // With config "etc/fleet.toml", "inv.txt" becomes "etc/inv.txt". With config "fleet.toml" the
  // parent is empty, so "inv.txt" is kept as written, as is any absolute path.
  if (given.is_absolute() || directory.empty()) return value;
  return fromU8((directory / given).u8string());
}

}  // namespace cfgsnap::fleet
