// What the HTTP and USB transports share: the one reader of the gate's JSON
// (with its depth guard) and the one saver of crash bundles. Private to
// src/host/: the transports, and the commands that read an answer of their
// own (update, version and ok).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/download.h"
#include "host/transport.h"

namespace gate::host {

// The body as JSON; a discarded value when it is not JSON, nests deeper than
// the gate's bodies ever do (so that no recursion over it can run out of
// stack) or holds text that is not UTF-8.
[[nodiscard]] nlohmann::json parse_answer(std::string_view body);

// A crash bundle on its way to the disk: to `file`, or under the name the gate
// gives in `dir`; with `expected` set, the gate's name must be that one.
class BundleSaver {
 public:
  BundleSaver(std::string file, std::string dir, std::string expected = "")
      : file_(std::move(file)), dir_(std::move(dir)), expected_(std::move(expected)) {}

  // Opens the temporary file once the gate named the bundle; false (the
  // fault kept) when the name is not one the gate makes or the file cannot
  // be made.
  bool start(const std::string& name);
  bool write(std::string_view bytes) { return download_ && download_->write(bytes); }
  // Renames the whole bundle into place; `whole` says the body reached its
  // marked end.
  [[nodiscard]] Outcome<Saved> finish(bool whole);
  [[nodiscard]] const std::optional<Fault>& fault() const { return fault_; }

 private:
  std::string file_{};
  std::string dir_{};
  std::string expected_{};
  std::optional<Download> download_{};
  std::optional<Fault> fault_{};
};

}  // namespace gate::host
