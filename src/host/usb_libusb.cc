/*
 * Finds gate devices through libusb by vendor and product id plus an interface of the gate's class
 * whose string names it, and wraps the chosen one in a Device that does bulk transfers. scan
 * enumerates under a fresh context, opens each device with the ids, and keeps a handle only for
 * those exposing the interface. find_gates reports the place, serial or open problem of each
 * candidate. open_gate picks exactly one candidate, by serial or by bus and port, claims its
 * interface and hands context and handle to LibusbDevice. Every call to either function rescans
 * the bus.
 */
#include "host/usb_libusb.h"

#include <fmt/core.h>
#include <libusb.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>

namespace gate::host::usb {
namespace {

// The hint for a device the tool may not open.
constexpr std::string_view kPermissionHint =
    "give your user access to the device node (a udev rule: see the README)";

struct ContextDeleter {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

// The second argument 1 also drops the list's reference on each device; an opened handle holds its
// own.
struct ListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, ListDeleter>;

struct HandleDeleter {
  void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

struct ConfigDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

std::string usb_error(int code) { return libusb_strerror(code); }

// Each scan gets its own context, which LibusbDevice later keeps alive for as long as its handle.
ClientResult<Context> start() {
  libusb_context* raw = nullptr;
  const int r = libusb_init(&raw);
  if (r != 0) {
    return std::unexpected(ClientError{Failure::Local, "cannot use USB (libusb): " + usb_error(r)});
  }
  return Context(raw);
}

// Index 0 means the descriptor has no string. A failed read also gives an empty string. The text
// fits the 256-byte buffer.
std::string string_descriptor(libusb_device_handle* h, std::uint8_t index) {
  if (index == 0) return {};
  unsigned char text[256] = {};
  const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// Port numbers from the root hub down, joined by dots: ports 1 then 4 give "1.4". An error (n < 0)
// or no numbers gives "-".
std::string port_path(libusb_device* d) {
  std::uint8_t ports[8] = {};
  const int n = libusb_get_port_numbers(d, ports, sizeof ports);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ports[i]);
  }
  return out.empty() ? "-" : out;
}

// The gate's interface on an opened device.
struct Interface {
  int number = -1;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  std::size_t packet = 512;
};

// Returns the first alternate setting of the gate's class that meets two conditions: its interface
// string equals match.interface_name, and it has both a bulk IN and a bulk OUT endpoint. When
// several bulk endpoints share a direction, the last one counts.
std::optional<Interface> gate_interface(libusb_device* d, libusb_device_handle* h,
                                        const Match& match) {
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(d, &raw) != 0) return std::nullopt;
  const Config config(raw);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& intf = config->interface[i];
    for (int a = 0; a < intf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = intf.altsetting[a];
      if (alt.bInterfaceClass != proto::kUsbInterfaceClass) continue;
      if (string_descriptor(h, alt.iInterface) != match.interface_name) continue;
      Interface found;
      found.number = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
          found.in = ep.bEndpointAddress;
          // The low 11 bits of wMaxPacketSize are the packet size; the bits above carry extra
          // transactions per microframe. 0x0200 gives 512.
          found.packet = ep.wMaxPacketSize & 0x7FF;
        } else {
          found.out = ep.bEndpointAddress;
        }
      }
      if (found.in != 0 && found.out != 0 && found.packet > 0) return found;
    }
  }
  return std::nullopt;
}

class LibusbDevice final : public Device {
 public:
  LibusbDevice(Context context, Handle handle, Interface intf)
      : context_(std::move(context)), handle_(std::move(handle)), intf_(intf) {}
  ~LibusbDevice() override {
    // Releases only a claim that claim() actually got, then closes the handle while context_ still
    // lives.
    if (handle_ && claimed_) (void)libusb_release_interface(handle_.get(), intf_.number);
    handle_.reset();
  }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  bool claim() {
    (void)libusb_set_auto_detach_kernel_driver(handle_.get(), 1);  // not on every platform
    claimed_ = libusb_claim_interface(handle_.get(), intf_.number) == 0;
    return claimed_;
  }

  [[nodiscard]] std::size_t packet_size() const override { return intf_.packet; }

  Transfer write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
    // libusb takes a non-const buffer in either direction; an OUT transfer only reads it.
    return bulk(intf_.out, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), timeout);
  }

  Transfer read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    return bulk(intf_.in, buffer.data(), buffer.size(), timeout);
  }

  bool clear_halt(Direction direction) override {
    return libusb_clear_halt(handle_.get(), direction == Direction::In ? intf_.in : intf_.out) == 0;
  }

  bool reset() override {
    // After a reset the device may come back as a new device; this handle is
    // then done with, which is all a failed command needs.
    const int r = libusb_reset_device(handle_.get());
    return r == 0 || r == LIBUSB_ERROR_NOT_FOUND;
  }

 private:
  Transfer bulk(std::uint8_t endpoint, std::uint8_t* data, std::size_t size,
                std::chrono::milliseconds timeout) {
    // libusb treats a timeout of 0 as no limit, so the value is kept at 1 ms or more. Both 0 and
    // negative durations wait 1 ms.
    const auto ms =
        static_cast<unsigned>(std::clamp<std::int64_t>(timeout.count(), 1, std::int64_t{UINT_MAX}));
    int moved = 0;
    const int r =
        libusb_bulk_transfer(handle_.get(), endpoint, data, static_cast<int>(size), &moved, ms);
    Transfer t;
    // The moved count is kept whatever the result, so a timed-out or failed transfer still reports
    // how much got through.
    t.bytes = moved < 0 ? 0 : static_cast<std::size_t>(moved);
    switch (r) {
      case 0:
        t.status = Transfer::Status::Ok;
        break;
      case LIBUSB_ERROR_TIMEOUT:
        t.status = Transfer::Status::TimedOut;
        break;
      case LIBUSB_ERROR_PIPE:
        t.status = Transfer::Status::Stalled;
        break;
      case LIBUSB_ERROR_NO_DEVICE:
        t.status = Transfer::Status::Gone;
        break;
      default:
        t.status = Transfer::Status::Failed;
        t.detail = usb_error(r);
        break;
    }
    return t;
  }

  // Declared first so it is destroyed last, after handle_, because libusb needs handles closed
  // before libusb_exit.
  Context context_;
  Handle handle_;
  Interface intf_;
  bool claimed_ = false;
};

// One candidate device: its place, and once opened its serial and
// interface.
struct Candidate {
  Found found;
  libusb_device* device = nullptr;
  Handle handle;
  // Set only for a device that opened and has the gate's interface. A device that failed to open
  // carries a problem text instead, with no handle.
  std::optional<Interface> intf;
};

// Every device with the ids; the ones that open and have the gate's
// interface keep their handle.
ClientResult<std::pair<Context, std::vector<Candidate>>> scan(const Match& match) {
  // The returned pair keeps this context beside the candidates' handles.
  auto context = start();
  if (!context) return std::unexpected(std::move(context.error()));
  libusb_device** raw = nullptr;
  const ssize_t n = libusb_get_device_list(context->get(), &raw);
  if (n < 0) {
    return std::unexpected(
        ClientError{Failure::Local, "cannot list USB devices: " + usb_error(static_cast<int>(n))});
  }
  // An opened handle keeps its device; the list's references go with it.
  const DeviceList list(raw);
  std::vector<Candidate> out;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device* d = raw[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(d, &desc) != 0) continue;
    if (desc.idVendor != match.vendor_id || desc.idProduct != match.product_id) continue;
    Candidate c;
    c.device = d;
    c.found.bus = libusb_get_bus_number(d);
    c.found.port = port_path(d);
    libusb_device_handle* h = nullptr;
    // An open failure is still kept as a candidate with its problem, so discover and open_gate can
    // report it. An access error adds the permission hint.
    if (const int r = libusb_open(d, &h); r != 0) {
      c.found.problem = fmt::format("cannot open it: {}", usb_error(r));
      if (r == LIBUSB_ERROR_ACCESS) c.found.problem += fmt::format("; {}", kPermissionHint);
      out.push_back(std::move(c));
      continue;
    }
    c.handle.reset(h);
    c.intf = gate_interface(d, h, match);
    if (!c.intf) continue;  // the same ids, another function
    // The serial is read only from opened gates.
    c.found.serial = string_descriptor(h, desc.iSerialNumber);
    out.push_back(std::move(c));
  }
  // std::pair destroys its second member first, so the candidates' handles close before
  // libusb_exit runs.
  return std::pair{std::move(*context), std::move(out)};
}

}  // namespace

std::string place_text(const Found& f) { return fmt::format("bus {} port {}", f.bus, f.port); }

// Parses VID:PID in hex, each side up to 4 digits with an optional 0x prefix, which is stripped
// because from_chars rejects it. "0x1d6b:0104" gives (0x1d6b, 0x0104). "1d6b", "1d6b:" and
// "12345:1" are rejected.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_ids(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hex = [](std::string_view part) -> std::optional<std::uint16_t> {
    if (part.starts_with("0x") || part.starts_with("0X")) part.remove_prefix(2);
    std::uint16_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (part.empty() || part.size() > 4 || ec != std::errc() || end != part.data() + part.size())
      return std::nullopt;
    return v;
  };
  auto vendor = hex(text.substr(0, colon));
  auto product = hex(text.substr(colon + 1));
  if (!vendor || !product) return std::nullopt;
  return std::pair{*vendor, *product};
}

// Devices that opened without the gate's interface are already dropped. Those that failed to open
// keep their problem text and an empty serial.
ClientResult<std::vector<Found>> find_gates(const Match& match) {
  auto scanned = scan(match);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::vector<Found> out;
  for (Candidate& c : scanned->second) out.push_back(std::move(c.found));
  return out;
}

// With `at`, the device at that bus and port is chosen whatever its serial. Otherwise the one with
// `serial` is chosen, or any when serial is empty. Exactly one must match.
ClientResult<std::unique_ptr<Device>> open_gate(const Match& match, const std::string& serial,
                                                const std::optional<Found>& at) {
  auto scanned = scan(match);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto& [context, candidates] = *scanned;
  const std::string ids = fmt::format("{:04x}:{:04x}", match.vendor_id, match.product_id);
  std::vector<Candidate*> chosen;
  std::vector<std::string> blocked;
  for (Candidate& c : candidates) {
    // Unopenable devices are never chosen; the first of them is named in the not-found message.
    if (!c.found.problem.empty()) {
      blocked.push_back(fmt::format("{} ({}): {}", ids, place_text(c.found), c.found.problem));
      continue;
    }
    if (at) {
      if (c.found.bus == at->bus && c.found.port == at->port) chosen.push_back(&c);
    } else if (serial.empty() || c.found.serial == serial) {
      chosen.push_back(&c);
    }
  }
  if (chosen.empty()) {
    std::string what = serial.empty()
                           ? fmt::format("no gate on USB (device {} with the interface \"{}\")",
                                         ids, match.interface_name)
                           : fmt::format("no gate with the serial \"{}\" on USB", serial);
    if (!blocked.empty()) what += "; found " + blocked.front();
    return std::unexpected(ClientError{Failure::Unreachable, what});
  }
  // Several matches is an error that lists their serials, e.g. "2 gates on USB (A, B)".
  if (chosen.size() > 1) {
    std::string serials;
    for (const Candidate* c : chosen) {
      serials += (serials.empty() ? "" : ", ") + c->found.serial;
    }
    return std::unexpected(ClientError{
        Failure::Unreachable,
        fmt::format("{} gates on USB ({}); choose one with --usb=SERIAL", chosen.size(), serials)});
  }
  Candidate& c = *chosen.front();
  // intf is always set here, since only opened gates without a problem reach chosen. The context
  // moves into the device so it outlives the handle. The other candidates close when scanned is
  // destroyed.
  auto device = std::make_unique<LibusbDevice>(std::move(context), std::move(c.handle), *c.intf);
  if (!device->claim()) {
    return std::unexpected(ClientError{
        Failure::Unreachable,
        fmt::format("cannot claim the gate's interface on {} (another program holds it)",
                    place_text(c.found))});
  }
  return std::unique_ptr<Device>(std::move(device));
}

}  // namespace gate::host::usb
