// Board profiles and device identity. PLACEHOLDER: replaced by the board module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gate::config {
struct Config;
}

namespace gate::board {

struct BoardProfile {
  std::string_view name;
};

[[nodiscard]] const BoardProfile* lookup_board(std::string_view name);
[[nodiscard]] const BoardProfile& detect_board(const config::Config& config);
void ensure_agent_marker(const BoardProfile& profile, const std::string& root);
[[nodiscard]] std::string device_serial(const config::Config& config, const BoardProfile& profile);
[[nodiscard]] bool needs_setup(const BoardProfile& profile, const std::string& root);

}  // namespace gate::board
