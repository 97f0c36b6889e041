// The one-line progress bar of uploads and downloads, drawn on standard error
// only when that is a terminal, so that a log or a pipe gets no control
// characters. Single-threaded.
#pragma once

#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "host/client.h"

namespace gate::host {

class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)), on_(::isatty(2) == 1) {}
  ~ProgressBar() { finish(); }

  void operator()(std::uint64_t done, std::uint64_t total) {
    if (!on_) return;
    const int percent = total == 0 || done >= total ? 100 : static_cast<int>(done * 100 / total);
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * kWidth / 100;
    fmt::print(stderr, "\r{:<8} [{}{}] {:3}%", label_,
               std::string(static_cast<std::size_t>(filled), '#'),
               std::string(static_cast<std::size_t>(kWidth - filled), ' '), percent);
    drawn_ = true;
  }
  void finish() {
    if (drawn_) fmt::print(stderr, "\n");
    drawn_ = false;
  }
  Progress callback() {
    return [this](std::uint64_t done, std::uint64_t total) { (*this)(done, total); };
  }

 private:
  static constexpr int kWidth = 30;
  std::string label_;
  bool on_;
  bool drawn_ = false;
  int last_ = -1;
};

}  // namespace gate::host
