#include "config.h"

namespace gate::config {
Parsed parse_config(std::string_view) { return {}; }
Config load_config() { return {}; }
Config load_config_from(const std::string&, bool) { return {}; }
}  // namespace gate::config
