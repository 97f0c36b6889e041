// Round trip of a discovery request from a loopback client: the gate's
// responder (snapshot read and setup-marker checks per answer) beside a
// responder that only echoes a fixed answer, in the same run. Reports answers
// per second and the 99th percentile round trip in microseconds (p99_us).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"

namespace {

using namespace gate;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

UniqueFd bound_loopback(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopback(port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::abort();
  }
  return sock;
}

std::uint16_t port_of(const UniqueFd& sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  (void)::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Sends one request per iteration and waits for its answer; the first
// requests also wait for the responder to bind.
void measure(benchmark::State& state, std::uint16_t port) {
  UniqueFd client = bound_loopback(0);
  const sockaddr_in server = loopback(port);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::uint8_t request[4] = {1, 0, 0, 0};
  std::uint8_t answer[64];
  // Until bound, requests come back refused.
  for (;;) {
    (void)::send(client.get(), request, sizeof(request), 0);
    if (::recv(client.get(), answer, sizeof(answer), 0) == 56) break;
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)::send(client.get(), request, sizeof(request), 0);
    if (::recv(client.get(), answer, sizeof(answer), 0) != 56) {
      state.SkipWithError("short answer");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  const auto p99 = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() * 99 / 100);
  std::nth_element(micros.begin(), p99, micros.end());
  state.counters["p99_us"] = *p99;
}

void BM_GateResponder(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "gate-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  // keembay with no setup marker: every answer looks for both markers.
  const board::DeviceIdentity identity{.serial = "SN-0001",
                                       .root_dir = root,
                                       .board = board::lookup_board("keembay"),
                                       .platform_id = 3,
                                       .http_port = 11492,
                                       .https_port = 11492};
  const controller::Channels channels = controller::make_channels();
  const std::uint16_t port = port_of(bound_loopback(0));
  std::stop_source stop;
  std::thread responder([&] {
    discovery::serve({"127.0.0.1", port}, identity, channels, discovery::wait_unless_stopped,
                     stop.get_token());
  });
  measure(state, port);
  stop.request_stop();
  responder.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_GateResponder)->UseRealTime();

void BM_TrivialResponder(benchmark::State& state) {
  UniqueFd sock = bound_loopback(0);
  const std::uint16_t port = port_of(sock);
  std::atomic<bool> stopping{false};
  std::thread responder([&] {
    std::uint8_t buf[1500];
    std::uint8_t answer[56] = {4};
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(sock.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (stopping.load()) return;
      if (n == 4) {
        (void)::sendto(sock.get(), answer, sizeof(answer), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&from), len);
      }
    }
  });
  measure(state, port);
  stopping.store(true);
  (void)::shutdown(sock.get(), SHUT_RD);  // wakes the blocked recvfrom
  responder.join();
}
BENCHMARK(BM_TrivialResponder)->UseRealTime();

}  // namespace
