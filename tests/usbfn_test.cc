/*
 * Checks the USB function helpers by reading their output back field by field. The descriptor and
 * string blobs are parsed with le32 and walked record by record. The command-line parser is run
 * over good and bad argument lists. Raw event bytes and endpoint paths are also decoded. The blob
 * walks depend on the header counts matching the records exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usbfn/function.h"

namespace gate::usbfn {
namespace {

// Builds a value from four bytes starting at at, lowest byte first; at+3 must lie inside b.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// A walk over the descriptors of one speed: (type, endpoint address, packet).
struct Desc {
  std::uint8_t type;
  std::uint8_t address;
  std::uint16_t packet;
  bool operator==(const Desc&) const = default;
};

TEST(UsbFunction, DescriptorsGiveEp1ToBulkInAndEp2ToBulkOutAtEverySpeed) {
  const std::vector<std::uint8_t> d = descriptors();
  // The 24-byte header holds the magic, the length, the speed flags and one descriptor count per
  // speed.
  ASSERT_GE(d.size(), 24u);
  EXPECT_EQ(le32(d, 0), 3u) << "version 2 magic";
  EXPECT_EQ(le32(d, 4), d.size()) << "the length covers the whole blob";
  EXPECT_EQ(le32(d, 8), 1u | 2u | 4u) << "full, high and super speed";
  const std::uint32_t counts[] = {le32(d, 12), le32(d, 16), le32(d, 20)};
  const std::uint16_t packets[] = {64, 512, 1024};

  // The per-speed blocks follow the header back to back in full, high, super order, so at carries
  // over from one speed to the next.
  std::size_t at = 24;
  for (int speed = 0; speed < 3; ++speed) {
    SCOPED_TRACE(speed);
    std::vector<Desc> seen;
    for (std::uint32_t i = 0; i < counts[speed]; ++i) {
      // Each record starts with its own length byte, then its type. A length above 1 keeps the
      // walk moving, and the bounds checks stop a count that runs past the blob.
      ASSERT_LT(at + 1, d.size());
      const std::uint8_t length = d[at];
      ASSERT_GT(length, 1u);
      ASSERT_LE(at + length, d.size());
      const std::uint8_t type = d[at + 1];
      if (type == 5) {  // endpoint
        EXPECT_EQ(d[at + 3], 2u) << "bulk";
        // Bit 7 of the address marks an IN endpoint, so 0x81 is endpoint 1 in and 0x02 is endpoint
        // 2 out; the packet size is little-endian at offset 4.
        seen.push_back({type, d[at + 2], static_cast<std::uint16_t>(d[at + 4] | d[at + 5] << 8)});
      } else {
        if (type == 4) {  // interface
          EXPECT_EQ(d[at + 4], 2u) << "two endpoints";
          EXPECT_EQ(d[at + 5], 0xFFu) << "vendor-specific class";
          EXPECT_EQ(d[at + 8], 1u) << "named by the first string";
        }
        seen.push_back({type, 0, 0});
      }
      at += length;
    }
    std::vector<Desc> want = {{4, 0, 0}, {5, 0x81, packets[speed]}, {5, 0x02, packets[speed]}};
    // At super speed each endpoint is followed by a type 0x30 record, and both endpoints use
    // 1024-byte packets.
    if (speed == 2)
      want = {{4, 0, 0}, {5, 0x81, 1024}, {0x30, 0, 0}, {5, 0x02, 1024}, {0x30, 0, 0}};
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(at, d.size()) << "nothing after the last descriptor";
}

TEST(UsbFunction, StringsCarryTheInterfaceNameInEnglish) {
  const std::vector<std::uint8_t> s = strings("vantic-gate");
  // The header gives the magic, the total length, the string count and the language count; the
  // 0x0409 language code and the NUL-terminated name follow.
  EXPECT_EQ(le32(s, 0), 2u);
  EXPECT_EQ(le32(s, 4), s.size());
  EXPECT_EQ(le32(s, 8), 1u);
  EXPECT_EQ(le32(s, 12), 1u);
  EXPECT_EQ(s[16] | s[17] << 8, 0x0409);
  EXPECT_EQ(std::string(s.begin() + 18, s.end()), std::string("vantic-gate\0", 12));
}

TEST(UsbFunction, CommandLineSetsEachSettingOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"defaults", {}, ""},
      {"everything",
       {"--vendor-id",    "0x1234",      "--product-id",   "4660", "--serial",    "S1",
        "--manufacturer", "M",           "--product",      "P",    "--interface", "I",
        "--udc",          "dummy_udc.0", "--endpoint-dir", "/e",   "--gadget",    "g",
        "--configfs",     "/c"},
       ""},
      {"missing value", {"--udc"}, "--udc needs a value"},
      {"unknown option", {"--speed", "high"}, "unknown option \"--speed\""},
      {"id of zero", {"--vendor-id", "0"}, "--vendor-id: expected an id 1..0xffff, got \"0\""},
      {"id too large",
       {"--product-id", "0x10000"},
       "--product-id: expected an id 1..0xffff, got \"0x10000\""},
      {"id with junk",
       {"--product-id", "12ab"},
       "--product-id: expected an id 1..0xffff, got \"12ab\""},
      {"relative endpoint dir",
       {"--endpoint-dir", "usb"},
       "--endpoint-dir: expected an absolute path, got \"usb\""},
      {"gadget with a slash",
       {"--gadget", "a/b"},
       "--gadget: expected a directory name, got \"a/b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error case must fail with exactly the expected message; any other case must parse, and a
    // failure prints its message.
    auto s = parse_args(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error();
  }
  // cases[1] is the all-options case, so reordering the table changes what is checked here. 0x1234
  // and 4660 are the same value, so hex and decimal ids both parse.
  auto all = parse_args(cases[1].args);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->vendor_id, 0x1234);
  EXPECT_EQ(all->product_id, 4660);
  EXPECT_EQ(all->serial, "S1");
  EXPECT_EQ(all->interface_name, "I");
  EXPECT_EQ(all->udc, "dummy_udc.0");
  EXPECT_EQ(all->endpoint_dir, "/e");
  EXPECT_EQ(all->gadget, "g");
  EXPECT_EQ(all->configfs, "/c");
}

TEST(UsbFunction, EventsAndInstanceNames) {
  // A setup (type 4) for a vendor request to the interface, then an enable.
  std::vector<std::uint8_t> raw = {
      0xC1, 0x05, 0x34, 0x12, 0x00, 0x00, 0x40, 0x00, 4, 0, 0, 0,   0,
      0,    0,    0,    0,    0,    0,    0,    2,    0, 0, 0, 0xFF};  // a trailing partial record
                                                                       // is ignored
  const std::vector<Event> events = decode_events(raw);
  // The final byte does not fill a record, so only two events come out.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, Event::Type::Setup);
  EXPECT_EQ(events[0].request_type, 0xC1);
  EXPECT_EQ(events[0].request, 5);
  EXPECT_EQ(events[0].value, 0x1234);
  EXPECT_EQ(events[0].length, 64);
  EXPECT_EQ(events[1].type, Event::Type::Enable);

  // The instance is the last path component, and a trailing slash is ignored. A path with no
  // component gives gate.
  EXPECT_EQ(instance_name("/dev/usb-ffs/gate"), "gate");
  EXPECT_EQ(instance_name("/dev/usb-ffs/gate/"), "gate");
  EXPECT_EQ(instance_name("/"), "gate");
}

}  // namespace
}  // namespace gate::usbfn
