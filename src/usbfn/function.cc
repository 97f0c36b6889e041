/*
 * Builds a USB gadget through configfs with one FunctionFS function, mounts that function's
 * endpoint file system, writes its descriptors and strings to ep0, binds the gadget to a device
 * controller, and later tears it all down. Settings from parse_args feed create, which first
 * clears any gadget left under the same names and then runs build; bind attaches the result, and
 * remove undoes it. Gadget carries the configfs directory, the instance name, the endpoint
 * directory and the open ep0 descriptor that these calls share. While bound, bytes read from ep0
 * go through decode_events, and unsupported setup requests are refused with stall.
 */
#include "usbfn/function.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "log.h"
#include "store.h"

namespace gate::usbfn {
namespace {

constexpr std::string_view kLog = "vantic_gate::usbfn";
constexpr std::string_view kConfig = "configs/c.1";
// The configfs directory name for US English; it must name the same language as kLanguageCode,
// which goes into the FunctionFS strings blob.
constexpr std::string_view kLanguage = "0x409";
constexpr std::uint16_t kLanguageCode = 0x0409;
constexpr std::size_t kEventSize = 12;  // struct usb_functionfs_event

// Keeps only the low byte of v.
void put8(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
}

// Little-endian: 0x1234 is written as 0x34 then 0x12.
void put16(std::vector<std::uint8_t>& out, unsigned v) {
  put8(out, v & 0xFF);
  put8(out, (v >> 8) & 0xFF);
}

// Low half first, so the whole value is little-endian like every USB descriptor field.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Overwrites four bytes already reserved at `at`, little-endian; the caller must have written at
// least at+4 bytes.
void set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 9-byte vendor-class interface descriptor with two endpoints; it is emitted once per speed.
void interface(std::vector<std::uint8_t>& out) {
  put8(out, USB_DT_INTERFACE_SIZE);
  put8(out, USB_DT_INTERFACE);
  put8(out, 0);  // bInterfaceNumber: FunctionFS renumbers it
  put8(out, 0);  // bAlternateSetting
  put8(out, 2);  // bNumEndpoints
  put8(out, kVendorClass);
  put8(out, 0);  // bInterfaceSubClass
  put8(out, 0);  // bInterfaceProtocol
  put8(out, 1);  // iInterface: the first string written to ep0
}

// A 7-byte bulk endpoint descriptor; only the address and the speed's packet size vary between
// calls.
void bulk(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint16_t packet) {
  put8(out, USB_DT_ENDPOINT_SIZE);
  put8(out, USB_DT_ENDPOINT);
  put8(out, address);
  put8(out, USB_ENDPOINT_XFER_BULK);
  put16(out, packet);
  put8(out, 0);  // bInterval: bulk OUT at high speed never NAKs on purpose
}

// The super speed endpoint companion, which must directly follow its endpoint descriptor.
void companion(std::vector<std::uint8_t>& out) {
  put8(out, USB_DT_SS_EP_COMP_SIZE);
  put8(out, USB_DT_SS_ENDPOINT_COMP);
  put8(out, 0);   // bMaxBurst
  put8(out, 0);   // bmAttributes: no streams
  put16(out, 0);  // wBytesPerInterval: only periodic endpoints use it
}

std::string join(std::string_view a, std::string_view b) {
  return store::join_path(std::string(a), std::string(b));
}

// Accepts decimal or 0x/0X hex and rejects empty text, trailing characters, zero and values above
// 0xFFFF: "0x1d6b" gives 7531, "0x" leaves empty text and fails, "65536" fails.
std::optional<std::uint16_t> parse_id(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Writes `text` to the configfs attribute `path` (which exists once its
// directory does).
Status write_attr(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("open " + path, errno));
  if (auto w = write_all(fd.get(), text); !w) {
    return std::unexpected(make_error(w.error().code, "write " + path + ": " + w.error().message));
  }
  return {};
}

// An existing directory counts as success, so create can run over what an earlier run left.
Status make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("mkdir " + path, errno));
  }
  return {};
}

// Removes `path` when it exists; any other failure is logged when `loud`.
void remove_entry(const std::string& path, bool is_link, bool loud) {
  // ENOENT stays silent, so take_down can run over a gadget built only part of the way.
  const int rc = is_link ? ::unlink(path.c_str()) : ::rmdir(path.c_str());
  if (rc != 0 && errno != ENOENT && loud) {
    GATE_LOG(Warn, kLog, "cannot remove {}: {}", path, os_error_text(errno));
  }
}

// A mount point sits on a different device than its parent directory; if either stat fails the
// path is treated as not mounted.
bool is_mount_point(const std::string& path) {
  struct stat here {};
  struct stat parent {};
  if (::stat(path.c_str(), &here) != 0) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

// Only a mounted path is touched, so take_down can call this on a directory never mounted.
void unmount(const std::string& path, bool loud) {
  if (!is_mount_point(path)) return;
  if (::umount(path.c_str()) == 0) return;
  // The gate may still hold the endpoint files; detached, the mount goes away
  // once it lets go of them.
  if (::umount2(path.c_str(), MNT_DETACH) != 0 && loud) {
    GATE_LOG(Warn, kLog, "cannot unmount {}: {}", path, os_error_text(errno));
  }
}

// Undoes create() as far as it got; `loud` logs what fails.
void take_down(const std::string& dir, const std::string& instance, const std::string& endpoint_dir,
               bool loud) {
  struct stat st {};
  // The UDC attribute exists only while the gadget directory does, so this skips the write when
  // nothing is left.
  if (::stat(join(dir, "UDC").c_str(), &st) == 0) {
    // A gadget that is not bound refuses an empty UDC; that is fine.
    (void)write_attr(join(dir, "UDC"), "\n");
  }
  unmount(endpoint_dir, loud);
  const std::string function = "functions/ffs." + instance;
  // Removal runs in reverse of build: the config's link before the config and function
  // directories, and each strings directory before its parent, since rmdir refuses a directory
  // that still holds them.
  remove_entry(join(dir, std::string(kConfig) + "/ffs." + instance), true, loud);
  remove_entry(join(dir, std::string(kConfig) + "/strings/" + std::string(kLanguage)), false, loud);
  remove_entry(join(dir, kConfig), false, loud);
  remove_entry(join(dir, function), false, loud);
  remove_entry(join(dir, "strings/" + std::string(kLanguage)), false, loud);
  remove_entry(dir, false, loud);
}

// Four hex digits with a prefix: 0x1d6b gives "0x1d6b", 5 gives "0x0005".
std::string hex4(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

Status build(const Settings& settings, Gadget& gadget) {
  const std::string gadgets = join(settings.configfs, "usb_gadget");
  struct stat st {};
  // A mount is tried only when usb_gadget is missing but the configfs directory exists; its result
  // is ignored because the stat below decides.
  if (::stat(gadgets.c_str(), &st) != 0 && ::stat(settings.configfs.c_str(), &st) == 0) {
    // configfs built as a module appears after the service manager's mount
    // of it was skipped.
    (void)::mount("configfs", settings.configfs.c_str(), "configfs", 0, nullptr);  // checked below
  }
  if (::stat(gadgets.c_str(), &st) != 0) {
    return std::unexpected(
        os_error(gadgets + " (is configfs mounted and libcomposite loaded?)", errno));
  }
  const std::string& dir = gadget.dir;
  const std::string strings_dir = join(dir, "strings/" + std::string(kLanguage));
  const std::string config = join(dir, kConfig);
  const std::string config_strings = join(config, "strings/" + std::string(kLanguage));
  const std::string function = join(dir, "functions/ffs." + gadget.instance);
  // Parents are listed before children so each mkdir finds its parent.
  for (const std::string& d : {dir, strings_dir, config, config_strings}) {
    if (auto r = make_dir(d); !r) return r;
  }
  // The configuration string reuses the product text.
  const std::pair<std::string, std::string> attrs[] = {
      {join(dir, "idVendor"), hex4(settings.vendor_id)},
      {join(dir, "idProduct"), hex4(settings.product_id)},
      {join(strings_dir, "serialnumber"), settings.serial},
      {join(strings_dir, "manufacturer"), settings.manufacturer},
      {join(strings_dir, "product"), settings.product},
      {join(config_strings, "configuration"), settings.product},
  };
  for (const auto& [path, value] : attrs) {
    if (auto r = write_attr(path, value); !r) return r;
  }
  // Making the function directory loads the function file system's module.
  if (auto r = make_dir(function); !r) return r;
  const std::string link = join(config, "ffs." + gadget.instance);
  // The link places the function in the configuration; EEXIST is accepted for reruns.
  if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("symlink " + link, errno));
  }
  if (auto r = store::make_dirs(gadget.endpoint_dir, 0755); !r) return r;
  // The mount's device name is the instance, which must match the "ffs.<instance>" function
  // directory made above for FunctionFS to pair them.
  if (::mount(gadget.instance.c_str(), gadget.endpoint_dir.c_str(), "functionfs", 0, nullptr) !=
      0) {
    return std::unexpected(os_error("mount the function at " + gadget.endpoint_dir, errno));
  }
  const std::string ep0 = join(gadget.endpoint_dir, "ep0");
  // The descriptor stays in the gadget for later event reads and stalls; closing it before
  // take_down lets the unmount succeed without detaching.
  gadget.ep0.reset(::open(ep0.c_str(), O_RDWR | O_CLOEXEC));
  if (!gadget.ep0) return std::unexpected(os_error("open " + ep0, errno));
  // Descriptors first, then strings: after both the endpoint files exist.
  if (auto r = write_all(gadget.ep0.get(), descriptors()); !r) {
    return std::unexpected(
        make_error(r.error().code, "write the descriptors to " + ep0 + ": " + r.error().message));
  }
  if (auto r = write_all(gadget.ep0.get(), strings(settings.interface_name)); !r) {
    return std::unexpected(
        make_error(r.error().code, "write the strings to " + ep0 + ": " + r.error().message));
  }
  return {};
}

}  // namespace

std::string usage() {
  return "usage: vantic_gate_usbfn [--vendor-id ID] [--product-id ID] [--serial TEXT]\n"
         "         [--manufacturer TEXT] [--product TEXT] [--interface TEXT] [--udc NAME]\n"
         "         [--endpoint-dir DIR] [--gadget NAME] [--configfs DIR]\n";
}

// Options come in name/value pairs; a repeated option overrides the earlier one. A trailing name
// such as {"--serial"} fails with "--serial needs a value".
std::expected<Settings, std::string> parse_args(std::span<const char* const> args) {
  Settings s;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
    const std::string_view value = args[i + 1];
    if (name == "--vendor-id" || name == "--product-id") {
      auto id = parse_id(value);
      if (!id) {
        return std::unexpected(
            fmt::format("{}: expected an id 1..0xffff, got \"{}\"", name, value));
      }
      (name == "--vendor-id" ? s.vendor_id : s.product_id) = *id;
    } else if (name == "--serial") {
      s.serial = value;
    } else if (name == "--manufacturer") {
      s.manufacturer = value;
    } else if (name == "--product") {
      s.product = value;
    } else if (name == "--interface") {
      s.interface_name = value;
    } else if (name == "--udc") {
      s.udc = value;
    } else if (name == "--endpoint-dir" || name == "--configfs") {
      // Only absolute paths are accepted, so later joins never depend on the working directory.
      if (!value.starts_with('/')) {
        return std::unexpected(
            fmt::format("{}: expected an absolute path, got \"{}\"", name, value));
      }
      (name == "--endpoint-dir" ? s.endpoint_dir : s.configfs) = value;
    } else if (name == "--gadget") {
      // The name is joined under usb_gadget, so it must be a single path component that is not "."
      // or "..".
      if (value.empty() || value.find('/') != std::string_view::npos || value == "." ||
          value == "..") {
        return std::unexpected(
            fmt::format("--gadget: expected a directory name, got \"{}\"", value));
      }
      s.gadget = value;
    } else {
      return std::unexpected(fmt::format("unknown option \"{}\"", name));
    }
  }
  return s;
}

// A FunctionFS v2 descriptor blob: a 24-byte header of magic, total length, speed flags and one
// descriptor count per speed, then the descriptors. Full and high speed take 9+7+7 = 23 bytes
// each, super speed 9+7+6+7+6 = 35, so the total is 105.
std::vector<std::uint8_t> descriptors() {
  std::vector<std::uint8_t> out;
  put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  put32(out, 0);  // the length, set below
  put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC);
  put32(out, 3);  // full speed: interface and two endpoints
  put32(out, 3);  // high speed: the same
  put32(out, 5);  // super speed: with a companion after each endpoint
  // Full and high speed descriptors differ only in packet size.
  for (const std::uint16_t packet : {kFullSpeedPacket, kHighSpeedPacket}) {
    interface(out);
    bulk(out, kInAddress, packet);
    bulk(out, kOutAddress, packet);
  }
  interface(out);
  bulk(out, kInAddress, kSuperSpeedPacket);
  companion(out);
  bulk(out, kOutAddress, kSuperSpeedPacket);
  companion(out);
  // The length is known only once every descriptor is written, so its placeholder is filled last.
  set32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// A FunctionFS strings blob with one language and one string: 16 bytes of header, the 2-byte
// language code, then the NUL-terminated name. "gate" gives 16 + 2 + 5 = 23 bytes.
std::vector<std::uint8_t> strings(std::string_view interface_name) {
  std::vector<std::uint8_t> out;
  put32(out, FUNCTIONFS_STRINGS_MAGIC);
  put32(out, 0);  // the length, set below
  put32(out, 1);  // str_count
  put32(out, 1);  // lang_count
  put16(out, kLanguageCode);
  out.insert(out.end(), interface_name.begin(), interface_name.end());
  put8(out, 0);
  set32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// Each 12-byte record holds the 8-byte setup packet and the event type at byte 8. A trailing
// partial record is dropped: 25 bytes give two events.
std::vector<Event> decode_events(std::span<const std::uint8_t> bytes) {
  std::vector<Event> events;
  for (; bytes.size() >= kEventSize; bytes = bytes.subspan(kEventSize)) {
    Event e;
    const std::uint8_t type = bytes[8];
    switch (type) {
      case FUNCTIONFS_BIND:
        e.type = Event::Type::Bind;
        break;
      case FUNCTIONFS_UNBIND:
        e.type = Event::Type::Unbind;
        break;
      case FUNCTIONFS_ENABLE:
        e.type = Event::Type::Enable;
        break;
      case FUNCTIONFS_DISABLE:
        e.type = Event::Type::Disable;
        break;
      case FUNCTIONFS_SETUP:
        e.type = Event::Type::Setup;
        break;
      case FUNCTIONFS_SUSPEND:
        e.type = Event::Type::Suspend;
        break;
      case FUNCTIONFS_RESUME:
        e.type = Event::Type::Resume;
        break;
      default:
        e.type = Event::Type::Other;
    }
    // Little-endian: bytes 0x34 then 0x12 give 0x1234.
    auto le16 = [&bytes](std::size_t at) {
      return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    };
    // The setup fields are copied from the same bytes whatever the event type.
    e.request_type = bytes[0];
    e.request = bytes[1];
    e.value = le16(2);
    e.index = le16(4);
    e.length = le16(6);
    events.push_back(e);
  }
  return events;
}

std::string_view event_name(Event::Type type) {
  switch (type) {
    case Event::Type::Bind:
      return "bind";
    case Event::Type::Unbind:
      return "unbind";
    case Event::Type::Enable:
      return "enable";
    case Event::Type::Disable:
      return "disable";
    case Event::Type::Setup:
      return "setup";
    case Event::Type::Suspend:
      return "suspend";
    case Event::Type::Resume:
      return "resume";
    case Event::Type::Other:
      return "unknown";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// Trailing slashes are stripped, then the last component is taken: "/dev/usb-ffs/gate/" gives
// "gate", while "/" and "" leave nothing and fall back to "gate".
std::string instance_name(std::string_view endpoint_dir) {
  while (endpoint_dir.size() > 1 && endpoint_dir.ends_with('/')) endpoint_dir.remove_suffix(1);
  const std::size_t slash = endpoint_dir.rfind('/');
  std::string name(slash == std::string_view::npos ? endpoint_dir : endpoint_dir.substr(slash + 1));
  return name.empty() ? std::string("gate") : name;
}

Result<Gadget> create(const Settings& settings) {
  Gadget gadget;
  gadget.dir = join(join(settings.configfs, "usb_gadget"), settings.gadget);
  gadget.instance = instance_name(settings.endpoint_dir);
  gadget.endpoint_dir = settings.endpoint_dir;
  // A run that was killed leaves its gadget behind; its names are ours.
  take_down(gadget.dir, gadget.instance, gadget.endpoint_dir, false);
  if (auto r = build(settings, gadget); !r) {
    // Closing ep0 first lets take_down unmount the endpoint files at once.
    gadget.ep0.reset();
    take_down(gadget.dir, gadget.instance, gadget.endpoint_dir, false);
    return std::unexpected(std::move(r.error()));
  }
  return gadget;
}

// Writing a controller name to the gadget's UDC attribute binds it.
Status bind(const Settings& settings, const Gadget& gadget) {
  std::string udc = settings.udc;
  if (udc.empty()) {
    // With no controller given, the smallest name that does not start with a dot is picked, so the
    // choice is the same when several exist.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(settings.udc_class.c_str()), ::closedir);
    if (!dir) return std::unexpected(os_error("list " + settings.udc_class, errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    if (names.empty()) {
      return std::unexpected(
          make_error(ErrorCode::NotFound, "no USB device controller in " + settings.udc_class));
    }
    udc = *std::min_element(names.begin(), names.end());
  }
  if (auto r = write_attr(join(gadget.dir, "UDC"), udc); !r) return r;
  GATE_LOG(Info, kLog, "USB function bound to {}", udc);
  return {};
}

// Refuses a setup request by moving zero bytes in the wrong direction.
void stall(int ep0, const Event& setup) {
  std::uint8_t none = 0;
  // The direction opposite to the data stage halts ep0 (EL2HLT).
  const long rc =
      (setup.request_type & USB_DIR_IN) != 0 ? ::read(ep0, &none, 0) : ::write(ep0, &none, 0);
  // EL2HLT is the expected result of a stall, so only other errors are logged.
  if (rc < 0 && errno != EL2HLT) {
    GATE_LOG(Debug, kLog, "stalling a setup request: {}", os_error_text(errno));
  }
}

void remove(Gadget& gadget) {
  // Unbound first, so that the host sees the device leave before its
  // function's files go.
  const std::string udc = join(gadget.dir, "UDC");
  struct stat st {};
  if (::stat(udc.c_str(), &st) == 0) (void)write_attr(udc, "\n");  // unbound already: refused
  // ep0 is closed before take_down so the endpoint file system can be unmounted without a detach.
  gadget.ep0.reset();
  // Unlike create, this pass logs what it cannot remove.
  take_down(gadget.dir, gadget.instance, gadget.endpoint_dir, true);
}

}  // namespace gate::usbfn
