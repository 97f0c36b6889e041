// Cost of a log call whose level is off (must be one comparison) and of a
// written line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"

namespace {

constexpr std::string_view kLog = "vantic_gate::bench";

void BM_SuppressedLine(benchmark::State& state) {
  gate::log::set_max_level(gate::log::Level::Warn);
  int value = 42;
  for (auto _ : state) {
    GATE_LOG(Debug, kLog, "request {} {}", value, "GET /api/v1/sessions");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SuppressedLine);

void BM_WrittenLine(benchmark::State& state) {
  // Lines go to /dev/null so that the terminal does not dominate.
  int saved = ::dup(STDERR_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  gate::log::set_max_level(gate::log::Level::Debug);
  int value = 42;
  for (auto _ : state) {
    GATE_LOG(Debug, kLog, "request {} {}", value, "GET /api/v1/sessions");
  }
  gate::log::set_max_level(gate::log::Level::Warn);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null_fd);
}
BENCHMARK(BM_WrittenLine);

}  // namespace
