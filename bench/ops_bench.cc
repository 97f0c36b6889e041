// Start-to-end cost of one external command: spawning `true` in its own
// process group, watching it and reaping it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "ops.h"

namespace {

// Times one run_command of `true` with stdout piped into a callback that drops it and a 10 s
// timeout, stopping at the first failure or nonzero exit code.
void BM_RunTrue(benchmark::State& state) {
  const gate::ops::CommandContext context = gate::ops::current_context();
  gate::ops::Command command = gate::ops::board_command(context, "true");
  command.stdout_to = gate::ops::Stdio::Pipe;
  for (auto _ : state) {
    auto outcome = gate::ops::run_command(
        command, std::chrono::milliseconds(10000), [](std::string_view) {}, gate::ops::Check());
    if (!outcome || outcome->code != 0) {
      state.SkipWithError("true did not run");
      break;
    }
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

// The same command and checks as BM_RunTrue, but with use_pidfd false, so the gap between the two
// lines is the cost of watching the child without a pidfd.
void BM_RunTruePolling(benchmark::State& state) {
  const gate::ops::CommandContext context = gate::ops::current_context();
  gate::ops::Command command = gate::ops::board_command(context, "true");
  command.stdout_to = gate::ops::Stdio::Pipe;
  for (auto _ : state) {
    auto outcome = gate::ops::run_command(
        command, std::chrono::milliseconds(10000), [](std::string_view) {}, gate::ops::Check(),
        gate::ops::RunTiming{.use_pidfd = false});
    if (!outcome || outcome->code != 0) {
      state.SkipWithError("true did not run");
      break;
    }
  }
}
BENCHMARK(BM_RunTruePolling)->Unit(benchmark::kMicrosecond);

}  // namespace
