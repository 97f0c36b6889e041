// Gates on the host's USB buses, through libusb-1.0: a gate is a device with
// the configured vendor and product ids that has an interface of the
// vendor-specific class named by the gate's interface string, with one bulk
// endpoint in each direction. Opening one claims that interface (detaching a
// kernel driver if one holds it). Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/usb_client.h"
#include "proto/usb.h"

namespace gate::host::usb {

// What identifies a gate's device; the defaults are what the board's USB
// function program writes unless it was told otherwise.
struct Match {
  std::uint16_t vendor_id = proto::kUsbVendorId;
  std::uint16_t product_id = proto::kUsbProductId;
  std::string interface_name = std::string(proto::kUsbInterfaceName);
};

// "1d6b:0104": a vendor and a product id in hexadecimal.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_ids(
    std::string_view text);

// A gate's device as found on the bus.
struct Found {
  std::string serial;  // the device's serial number string ("" when it has none)
  int bus = 0;
  std::string port;     // "1.4": the port path from the root hub
  std::string problem;  // why it could not be opened, or ""
};

// The gates on the buses. A device with the ids that cannot be opened (no
// permission) is listed with its problem, since its interface cannot be
// read. Fails when libusb cannot start.
[[nodiscard]] ClientResult<std::vector<Found>> find_gates(const Match& match);

// "bus 1 port 1.4": where a gate was found, in messages.
[[nodiscard]] std::string place_text(const Found& found);

// Opens the gate with serial `serial`, or the only gate when it is empty, and
// claims its interface; `at` (a Found of find_gates) picks the device at that
// place instead. Fails with Unreachable naming what was found instead: no
// gate, several gates, none with that serial, or one that cannot be opened
// (with a hint at the device node's permissions).
[[nodiscard]] ClientResult<std::unique_ptr<Device>> open_gate(
    const Match& match, const std::string& serial, const std::optional<Found>& at = std::nullopt);

}  // namespace gate::host::usb
