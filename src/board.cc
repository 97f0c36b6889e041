#include "board.h"

#include "config.h"

namespace gate::board {
namespace {
constexpr BoardProfile kKeembay{"keembay"};
}
const BoardProfile* lookup_board(std::string_view name) {
  return name == "keembay" ? &kKeembay : nullptr;
}
const BoardProfile& detect_board(const config::Config&) { return kKeembay; }
void ensure_agent_marker(const BoardProfile&, const std::string&) {}
std::string device_serial(const config::Config&, const BoardProfile&) { return "tether-gate"; }
bool needs_setup(const BoardProfile&, const std::string&) { return false; }
}  // namespace gate::board
