// The board's USB function for the gate, as the program vantic_gate_usbfn sets
// it up: a configfs gadget with one configuration holding one FunctionFS
// function, whose single vendor-specific interface (named by its interface
// string) carries the gate's two bulk endpoints, "ep1" device to host and
// "ep2" host to device, at full, high and super speed. The program mounts the
// function's file system at the gate's usbEndpointDir, writes the descriptors
// and strings to "ep0", binds a UDC, answers "ep0" events until SIGTERM and
// then removes the gadget. Logs under vantic_gate::usbfn.
//
// Single-threaded: everything here runs on the program's main thread. The
// byte layouts and the command line are pure functions; the gadget functions
// touch configfs, mounts and "ep0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "proto/usb.h"

namespace gate::usbfn {

// Bulk packet sizes per speed (the largest each speed allows).
inline constexpr std::uint16_t kFullSpeedPacket = 64;
inline constexpr std::uint16_t kHighSpeedPacket = 512;
inline constexpr std::uint16_t kSuperSpeedPacket = 1024;
inline constexpr std::uint8_t kVendorClass = proto::kUsbInterfaceClass;
inline constexpr std::uint8_t kInAddress = 0x81;   // first endpoint: the file "ep1"
inline constexpr std::uint8_t kOutAddress = 0x02;  // second endpoint: the file "ep2"

// What the command line sets. Empty texts take the gate's configuration (the
// serial and the endpoint directory) or the first UDC.
struct Settings {
  std::uint16_t vendor_id = proto::kUsbVendorId;
  std::uint16_t product_id = proto::kUsbProductId;
  std::string serial;
  std::string manufacturer = "vantic";
  std::string product = "vantic gate";
  std::string interface_name = std::string(proto::kUsbInterfaceName);
  std::string udc;
  std::string endpoint_dir;
  std::string gadget = "vantic-gate";  // the gadget's directory under usb_gadget
  std::string configfs = "/sys/kernel/config";
  std::string udc_class = "/sys/class/udc";
};

// The usage text printed for a bad command line.
[[nodiscard]] std::string usage();

// Settings from the arguments after the program name: "--name value" pairs of
// --vendor-id, --product-id (hexadecimal with "0x", or decimal, 1..65535),
// --serial, --manufacturer, --product, --interface, --udc, --endpoint-dir
// (absolute), --gadget (no "/"), --configfs. Fails with the first problem.
[[nodiscard]] std::expected<Settings, std::string> parse_args(std::span<const char* const> args);

// The FunctionFS descriptors (version 2 layout) of the interface: for full,
// high and super speed the interface, bulk IN as the first endpoint and bulk
// OUT as the second (each with its companion at super speed).
[[nodiscard]] std::vector<std::uint8_t> descriptors();

// The FunctionFS strings: one language (en-US) with the interface string.
[[nodiscard]] std::vector<std::uint8_t> strings(std::string_view interface_name);

// One "ep0" event. `setup` holds the 8 bytes of a control request.
struct Event {
  enum class Type : std::uint8_t { Bind, Unbind, Enable, Disable, Setup, Suspend, Resume, Other };
  Type type = Type::Other;
  std::uint8_t request_type = 0;  // bmRequestType of a setup
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// The events in what a read of "ep0" returned (whole 12-byte records).
[[nodiscard]] std::vector<Event> decode_events(std::span<const std::uint8_t> bytes);

// "bind", "unbind", "enable", ...: the name in log lines.
[[nodiscard]] std::string_view event_name(Event::Type type);

// The gadget as set up: what teardown must undo.
struct Gadget {
  std::string dir;           // {configfs}/usb_gadget/{gadget}
  std::string instance;      // the FunctionFS instance (and mount source) name
  std::string endpoint_dir;  // where the function's file system is mounted
  UniqueFd ep0;
};

// The instance name for an endpoint directory: its last component ("gate" for
// "/dev/usb-ffs/gate").
[[nodiscard]] std::string instance_name(std::string_view endpoint_dir);

// Creates the gadget, mounts the function at settings.endpoint_dir and writes
// descriptors and strings to "ep0" (which makes "ep1" and "ep2" appear).
// Leftovers of an earlier run under the same names are removed first. On
// failure everything made so far is removed again; the error names the step.
[[nodiscard]] Result<Gadget> create(const Settings& settings);

// Binds the gadget to settings.udc, or to the first UDC in udc_class. Fails
// when there is none or the kernel refuses.
[[nodiscard]] Status bind(const Settings& settings, const Gadget& gadget);

// Stalls the control request of a setup event nobody serves: a read answers
// a device-to-host request, a write a host-to-device one, in the direction
// opposite to its data stage.
void stall(int ep0, const Event& setup);

// Unbinds, closes "ep0", unmounts and removes the gadget's directories, as far
// as they exist. Best effort: failures are logged at WARN.
void remove(Gadget& gadget);

}  // namespace gate::usbfn
