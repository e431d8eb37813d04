#include "config.hpp"

#include <yaml.h>

#include <cstdlib>

#include "file.hpp"

namespace pictitle {

std::string configFilePathForHome(std::string_view home) {
  return std::string(home) + "/.config/pictitle.yaml";  // TODO clean
}

std::expected<std::string, Error> getConfigFilePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(Error("$HOME is not defined"));
  }
  return configFilePathForHome(home);
}

std::expected<Config, Error> decodeConfig(std::string_view /*yaml*/) {
  return Config{};  // TODO
}

std::expected<Config, Error> loadConfig(const std::string& configFilePath) {
  auto text = readWholeFile(configFilePath);
  if (!text) return std::unexpected(text.error());
  return decodeConfig(*text);
}

}  // namespace pictitle
