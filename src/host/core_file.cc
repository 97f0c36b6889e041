/*
 * Reads ELF core dumps that are already in memory, and pulls a core out of a crash bundle.
 * parse_core walks the program headers: it keeps each PT_LOAD segment, trimmed to the bytes the
 * file holds, and collects the PT_NOTE ranges, then feeds every note through for_each_note into
 * parse_note, which fills CoreInfo. Segments are sorted by address last, so read_memory,
 * read_string and read_image_head can binary-search them; these need a CoreInfo made by parse_core
 * from the same bytes. extract_bundle_core puts a tar reader over either raw memory or an
 * igzip-driven Inflater; extract_from finds the core entry, and copy_entry streams it to the sink.
 * Every bounds check goes through load and slice, which return nothing rather than read past the
 * end.
 */
#include "host/core_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace gate::host::core {
namespace {

// The standard ELF values for ET_CORE, ET_DYN, EM_X86_64, EM_AARCH64, PT_LOAD, PT_NOTE and
// PT_PHDR, and the PF_X flag bit.
constexpr std::uint16_t kEtCore = 4;
constexpr std::uint16_t kEtDyn = 3;
constexpr std::uint16_t kEmX86_64 = 62;
constexpr std::uint16_t kEmAarch64 = 183;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtNote = 4;
constexpr std::uint32_t kPtPhdr = 6;
constexpr std::uint32_t kPfX = 1;

// Note types of a Linux core: NT_PRSTATUS, NT_PRPSINFO, NT_AUXV, NT_FILE, NT_SIGINFO and
// NT_ARM_PAC_MASK. NT_GNU_BUILD_ID is a type in the "GNU" name space, so it may share a number
// with a CORE type.
constexpr std::uint32_t kNtPrstatus = 1;
constexpr std::uint32_t kNtPrpsinfo = 3;
constexpr std::uint32_t kNtAuxv = 6;
constexpr std::uint32_t kNtFile = 0x46494c45;
constexpr std::uint32_t kNtSiginfo = 0x53494749;
constexpr std::uint32_t kNtArmPacMask = 0x406;
constexpr std::uint32_t kNtGnuBuildId = 3;

// Offsets in the 64-bit Linux elf_prstatus and elf_prpsinfo records (the same
// on x86-64 and AArch64).
constexpr std::size_t kPrstatusCursig = 12;
constexpr std::size_t kPrstatusPid = 32;
constexpr std::size_t kPrstatusRegs = 112;
constexpr std::size_t kPrpsinfoPid = 24;
constexpr std::size_t kPrpsinfoFname = 40;
constexpr std::size_t kPrpsinfoFnameLen = 16;

// The NT_FILE note of a process with this many mappings is far past any real
// one; the bound keeps a forged count from reserving memory.
constexpr std::uint64_t kMaxMappings = 1 << 20;
// Caps how many thread notes are kept, so a flood of forged NT_PRSTATUS notes cannot grow the
// threads vector without limit.
constexpr std::size_t kMaxThreads = 1 << 16;

// Size of the copy buffer in copy_entry and of the Inflater's output buffer.
constexpr std::size_t kReadPiece = 1 << 20;

// Reads a T at `at`, or nothing when it does not fit. Comparing b.size() - at only after at <=
// size avoids overflowing at + sizeof(T): with 10 bytes and at 8, a uint32 fails because 2 < 4.
// memcpy allows unaligned offsets.
template <typename T>
std::optional<T> load(Bytes b, std::uint64_t at) {
  if (at > b.size() || b.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// The bytes [at, at + n) of `b`, when all are there.
std::optional<Bytes> slice(Bytes b, std::uint64_t at, std::uint64_t n) {
  // Same check as load, so a forged huge `n` cannot wrap around.
  if (at > b.size() || b.size() - at < n) return std::nullopt;
  return b.subspan(at, n);
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

Error invalid(std::string what) { return make_error(ErrorCode::Invalid, std::move(what)); }

// High nibble first: {0xab, 0x01} gives "ab01".
std::string hex(Bytes b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Views into the parsed bytes; they live only as long as those bytes do.
struct Note {
  std::string_view name;
  std::uint32_t type = 0;
  Bytes desc;
};

// Calls `fn` for every note in `data`; stops quietly at the first one that
// does not fit, since a cut-short core keeps the notes before the cut.
template <typename Fn>
void for_each_note(Bytes data, Fn&& fn) {
  // Each note is a header of three 32-bit words (namesz, descsz, type), then the name padded to 4,
  // then the desc padded to 4. For namesz 5 ("CORE\0") the desc starts at at + 12 + 8.
  std::uint64_t at = 0;
  while (at < data.size()) {
    auto namesz = load<std::uint32_t>(data, at);
    auto descsz = load<std::uint32_t>(data, at + 4);
    auto type = load<std::uint32_t>(data, at + 8);
    if (!namesz || !descsz || !type) return;
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + align4(*namesz);
    auto name = slice(data, name_at, *namesz);
    auto desc = slice(data, desc_at, *descsz);
    if (!name || !desc) return;
    std::string_view n(reinterpret_cast<const char*>(name->data()), name->size());
    // Drops the terminating NUL so the name compares equal to "CORE" or "GNU".
    if (!n.empty() && n.back() == '\0') n.remove_suffix(1);
    fn(Note{n, *type, *desc});
    at = desc_at + align4(*descsz);
  }
}

// NT_FILE holds a count, a page size, `count` triples (start, end, offset in pages), and then
// `count` NUL-terminated paths back to back. Any bad part drops the whole note, because info is
// only assigned at the end.
void parse_file_note(Bytes d, CoreInfo& info) {
  auto count = load<std::uint64_t>(d, 0);
  // The triples must fit after the 16-byte header: 100 bytes hold at most (100 - 16) / 24 = 3.
  // This also bounds the reserve below and makes the dereferences of the triple loads safe.
  if (!count || *count > kMaxMappings || *count > (d.size() - 16) / 24) return;
  auto page = load<std::uint64_t>(d, 8);
  if (!page) return;
  std::uint64_t names_at = 16 + *count * 24;
  std::vector<Mapping> maps;
  maps.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = 16 + i * 24;
    Mapping m;
    m.start = *load<std::uint64_t>(d, at);
    m.end = *load<std::uint64_t>(d, at + 8);
    const std::uint64_t pages = *load<std::uint64_t>(d, at + 16);
    // The byte offset is pages times the page size; a product that would overflow drops the note.
    if (*page != 0 && pages > UINT64_MAX / *page) return;
    m.offset = pages * *page;
    if (names_at >= d.size()) return;
    const auto* begin = d.data() + names_at;
    // Each path must end in a NUL inside the note; the next path starts just past it.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, d.size() - names_at));
    if (end == nullptr) return;
    m.path.assign(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    names_at += static_cast<std::uint64_t>(end - begin) + 1;
    maps.push_back(std::move(m));
  }
  std::sort(maps.begin(), maps.end(),
            [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
  info.mappings = std::move(maps);
  // Set only on success, so parse_note still tries a later NT_FILE note when an earlier one was
  // malformed.
  info.has_file_note = true;
}

// Pairs of 64-bit type and value: 3 AT_PHDR, 6 AT_PAGESZ, 9 AT_ENTRY, 31 AT_EXECFN, 33
// AT_SYSINFO_EHDR. Other types and a trailing partial pair are ignored. Auxv is set even when no
// pair is known.
void parse_auxv(Bytes d, CoreInfo& info) {
  Auxv a;
  for (std::uint64_t at = 0; at + 16 <= d.size(); at += 16) {
    const std::uint64_t type = *load<std::uint64_t>(d, at);
    const std::uint64_t value = *load<std::uint64_t>(d, at + 8);
    switch (type) {
      case 3:
        a.phdr = value;
        break;
      case 6:
        a.pagesz = value;
        break;
      case 9:
        a.entry = value;
        break;
      case 31:
        a.execfn = value;
        break;
      case 33:
        a.vdso = value;
        break;
      default:
        break;
    }
    // AT_NULL (type 0) ends the vector; it has no case in the switch, so it is checked after it.
    if (type == 0) break;
  }
  info.auxv = a;
}

void parse_note(const Note& n, CoreInfo& info) {
  if (n.name == "CORE") {
    switch (n.type) {
      case kNtPrstatus: {
        // info.machine is set by parse_core before any note is parsed.
        const std::size_t count = register_count(info.machine);
        // The registers start at byte 112: an x86-64 note needs 112 + 27 * 8 = 328 bytes, an
        // AArch64 one 112 + 34 * 8 = 384. Shorter notes are skipped, which also makes the loads
        // below safe.
        if (info.threads.size() >= kMaxThreads || n.desc.size() < kPrstatusRegs + count * 8) {
          return;
        }
        Thread t;
        t.tid = *load<std::int32_t>(n.desc, kPrstatusPid);
        t.signal = *load<std::int16_t>(n.desc, kPrstatusCursig);
        t.registers.resize(count);
        std::memcpy(t.registers.data(), n.desc.data() + kPrstatusRegs, count * 8);
        info.threads.push_back(std::move(t));
        return;
      }
      case kNtPrpsinfo: {
        // pr_fname is 16 bytes and has no NUL when the name fills all of them.
        auto name = slice(n.desc, kPrpsinfoFname, kPrpsinfoFnameLen);
        if (!name) return;
        std::string s(reinterpret_cast<const char*>(name->data()), name->size());
        // Cuts at the first NUL. The std::string adds its own terminator, so strlen stops after at
        // most 16 bytes.
        s.resize(std::strlen(s.c_str()));
        info.process_name = std::move(s);
        info.pid = load<std::int32_t>(n.desc, kPrpsinfoPid).value_or(0);
        return;
      }
      case kNtSiginfo: {
        // Only the first thread's signal matters: it is the one that took it.
        if (info.siginfo || n.desc.size() < 24) return;
        SignalInfo s;
        // siginfo's si_signo is at 0, si_code at 8 and the fault address at 16, which is why the
        // desc needs 24 bytes.
        s.signal = *load<std::int32_t>(n.desc, 0);
        s.code = *load<std::int32_t>(n.desc, 8);
        s.address = *load<std::uint64_t>(n.desc, 16);
        info.siginfo = s;
        return;
      }
      case kNtAuxv:
        // The first auxv note wins.
        if (!info.auxv) parse_auxv(n.desc, info);
        return;
      case kNtFile:
        if (!info.has_file_note) parse_file_note(n.desc, info);
        return;
      default:
        return;
    }
  }
  // The mask note is named "LINUX", not "CORE", and is taken only from an AArch64 core.
  if (n.name == "LINUX" && n.type == kNtArmPacMask && info.machine == Machine::Aarch64) {
    // struct user_pac_mask { data_mask; insn_mask; }
    if (auto insn = load<std::uint64_t>(n.desc, 8)) info.pac_mask = *insn;
  }
}

// The fields of the 64-bit ELF header that are used here, read from their fixed offsets.
struct ElfHead {
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
  std::uint64_t phoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
};

// Requires the full 64-byte header, class 64 and little-endian, so the loads below cannot fail.
std::optional<ElfHead> elf_head(Bytes b) {
  if (!is_elf(b) || b.size() < 64 || b[4] != 2 /* ELFCLASS64 */ || b[5] != 1 /* LSB */) {
    return std::nullopt;
  }
  ElfHead h;
  h.type = *load<std::uint16_t>(b, 16);
  h.machine = *load<std::uint16_t>(b, 18);
  h.entry = *load<std::uint64_t>(b, 24);
  h.phoff = *load<std::uint64_t>(b, 32);
  h.phentsize = *load<std::uint16_t>(b, 54);
  h.phnum = *load<std::uint16_t>(b, 56);
  return h;
}

// The used fields of a 56-byte 64-bit program header; p_paddr at 24 and p_align at 48 are skipped.
struct Phdr {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
};

std::optional<Phdr> phdr_at(Bytes b, std::uint64_t at) {
  auto raw = slice(b, at, 56);
  if (!raw) return std::nullopt;
  Phdr p;
  p.type = *load<std::uint32_t>(*raw, 0);
  p.flags = *load<std::uint32_t>(*raw, 4);
  p.offset = *load<std::uint64_t>(*raw, 8);
  p.vaddr = *load<std::uint64_t>(*raw, 16);
  p.filesz = *load<std::uint64_t>(*raw, 32);
  p.memsz = *load<std::uint64_t>(*raw, 40);
  return p;
}

// The build ID among the notes in `data`.
std::string build_id_in(Bytes data) {
  std::string id;
  for_each_note(data, [&](const Note& n) {
    if (id.empty() && n.name == "GNU" && n.type == kNtGnuBuildId && !n.desc.empty()) {
      id = hex(n.desc);
    }
  });
  return id;
}

}  // namespace

bool is_elf(Bytes head) {
  return head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Word counts of user_regs_struct (x86-64) and user_pt_regs (AArch64: 31 registers plus sp, pc and
// pstate).
std::size_t register_count(Machine machine) {
  switch (machine) {
    case Machine::X86_64:
      return 27;
    case Machine::Aarch64:
      return 34;
  }
  return 0;
}

Result<CoreInfo> parse_core(Bytes bytes) {
  if (!is_elf(bytes)) return std::unexpected(invalid("not an ELF file"));
  auto head = elf_head(bytes);
  if (!head) return std::unexpected(invalid("not a 64-bit little-endian ELF file"));
  if (head->type != kEtCore) return std::unexpected(invalid("an ELF file but not a core dump"));
  CoreInfo info;
  if (head->machine == kEmX86_64) {
    info.machine = Machine::X86_64;
  } else if (head->machine == kEmAarch64) {
    info.machine = Machine::Aarch64;
  } else {
    return std::unexpected(invalid("a core of machine " + std::to_string(head->machine) +
                                   ", neither x86-64 nor AArch64"));
  }
  // All program headers must lie inside the file; phnum * 56 cannot overflow because phnum is at
  // most 65535.
  if (head->phentsize != 56 || head->phnum == 0 ||
      !slice(bytes, head->phoff, std::uint64_t{head->phnum} * 56)) {
    return std::unexpected(invalid("the core's program headers are missing or cut short"));
  }
  std::vector<Bytes> notes;
  std::uint64_t reach = 0;  // the end of the last segment's bytes in the file
  for (std::uint16_t i = 0; i < head->phnum; ++i) {
    const Phdr p = *phdr_at(bytes, head->phoff + std::uint64_t{i} * 56);
    // Segments whose end would overflow are left out of reach. For a load at offset 4096 with
    // filesz 8192, reach is 12288, so a 10000-byte file is refused below.
    if ((p.type == kPtLoad || p.type == kPtNote) && p.offset <= UINT64_MAX - p.filesz) {
      reach = std::max(reach, p.offset + p.filesz);
    }
    if (p.type == kPtLoad) {
      Segment s{p.vaddr, p.memsz, p.offset, p.filesz, (p.flags & kPfX) != 0};
      // A core cut short keeps the part of each segment that is still there.
      if (s.offset >= bytes.size()) {
        s.filesz = 0;
      } else {
        s.filesz = std::min<std::uint64_t>(s.filesz, bytes.size() - s.offset);
      }
      // filesz never exceeds memsz, so read_memory cannot read past a segment's memory into file
      // bytes that belong to the next one.
      s.filesz = std::min(s.filesz, s.memsz);
      info.segments.push_back(s);
    } else if (p.type == kPtNote) {
      // A note range is cut at the end of the file; one that starts past it is dropped.
      if (p.offset >= bytes.size()) continue;
      notes.push_back(
          bytes.subspan(p.offset, std::min<std::uint64_t>(p.filesz, bytes.size() - p.offset)));
    }
  }
  // A core whose writer stopped early (a full disk, a size limit) has lost
  // the memory of some threads or libraries; its trace would be wrong.
  if (reach > bytes.size()) {
    return std::unexpected(invalid("the core is cut short: it has " + std::to_string(bytes.size()) +
                                   " bytes, its segments reach " + std::to_string(reach)));
  }
  // Notes are parsed in file order, so the first thread in threads is the first NT_PRSTATUS, and
  // the first siginfo and auxv win.
  for (Bytes n : notes) for_each_note(n, [&](const Note& note) { parse_note(note, info); });
  if (info.threads.empty()) {
    return std::unexpected(invalid(notes.empty() ? "the core has no notes (cut short?)"
                                                 : "the core holds no thread (cut short?)"));
  }
  // Sorted only after parsing, for read_memory's upper_bound; threads and mappings keep their own
  // order.
  std::sort(info.segments.begin(), info.segments.end(),
            [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });
  return info;
}

std::optional<Bytes> read_memory(Bytes core, const CoreInfo& info, std::uint64_t addr,
                                 std::size_t size) {
  // upper_bound finds the first segment starting above addr; the one before it is the last
  // starting at or below addr. With segments at 0x1000 (filesz 0x800) and 0x4000, addr 0x1700 and
  // size 0x10 read at offset 0x700. Addr 0x1900 gives nothing, because 0x900 >= filesz even though
  // memsz may cover it.
  auto it = std::upper_bound(info.segments.begin(), info.segments.end(), addr,
                             [](std::uint64_t a, const Segment& s) { return a < s.vaddr; });
  if (it == info.segments.begin()) return std::nullopt;
  const Segment& s = *std::prev(it);
  const std::uint64_t in = addr - s.vaddr;
  // A read never spans two segments, and bytes that were not dumped are absent.
  if (in >= s.filesz || s.filesz - in < size) return std::nullopt;
  return slice(core, s.offset + in, size);
}

// Reads one byte at a time through read_memory. A string without a NUL within `max` bytes comes
// back cut to `max`. An undumped byte before the NUL gives nothing, and max 0 gives an empty
// string.
std::optional<std::string> read_string(Bytes core, const CoreInfo& info, std::uint64_t addr,
                                       std::size_t max) {
  std::string s;
  while (s.size() < max) {
    auto c = read_memory(core, info, addr + s.size(), 1);
    if (!c) return std::nullopt;
    if ((*c)[0] == 0) return s;
    s += static_cast<char>((*c)[0]);
  }
  return s;
}

namespace {

// Fills `image` from the program header `p` of an image; true once all are seen.
void take_phdr(const Phdr& p, ImageHead& image, bool& have_load) {
  if (p.type == kPtLoad) {
    if (!have_load || p.vaddr < image.first_load_vaddr) image.first_load_vaddr = p.vaddr;
    if (p.vaddr + p.memsz > image.end_vaddr) image.end_vaddr = p.vaddr + p.memsz;
    have_load = true;
  } else if (p.type == kPtPhdr) {
    image.phdr_vaddr = p.vaddr;
  }
}

}  // namespace

// Reads the ELF header, then each program header, through the core's memory rather than its file
// offsets.
std::optional<ImageHead> read_image_head(Bytes core, const CoreInfo& info, std::uint64_t addr) {
  auto ehdr = read_memory(core, info, addr, 64);
  if (!ehdr) return std::nullopt;
  auto head = elf_head(*ehdr);
  if (!head || head->phentsize != 56 || head->phnum == 0) return std::nullopt;
  ImageHead image;
  image.shared = head->type == kEtDyn;
  image.entry = head->entry;
  bool have_load = false;
  std::vector<Phdr> note_phdrs;
  for (std::uint16_t i = 0; i < head->phnum; ++i) {
    auto raw = read_memory(core, info, addr + head->phoff + std::uint64_t{i} * 56, 56);
    // Stops at the first header that was not dumped and uses the ones before it.
    if (!raw) break;
    const Phdr p = *phdr_at(*raw, 0);
    take_phdr(p, image, have_load);
    if (p.type == kPtNote) note_phdrs.push_back(p);
  }
  if (!have_load) return std::nullopt;
  // The notes sit in the first page of every ordinary build; their address
  // is their vaddr moved by the image's load bias.
  const std::uint64_t bias = addr - (image.first_load_vaddr & ~std::uint64_t{0xfff});
  for (const Phdr& p : note_phdrs) {
    // Larger note segments are skipped, which also keeps the size cast small.
    if (p.filesz > 4096) continue;
    auto data = read_memory(core, info, bias + p.vaddr, static_cast<std::size_t>(p.filesz));
    if (!data) continue;
    image.build_id = build_id_in(*data);
    if (!image.build_id.empty()) break;
  }
  return image;
}

// Reads the image from file bytes, so note contents are found by file offset. A program header
// outside the file fails the whole image, and phnum 0 gives no PT_LOAD, so nothing.
std::optional<ImageHead> file_image_head(Bytes bytes) {
  auto head = elf_head(bytes);
  if (!head || head->phentsize != 56) return std::nullopt;
  ImageHead image;
  image.shared = head->type == kEtDyn;
  image.entry = head->entry;
  bool have_load = false;
  for (std::uint16_t i = 0; i < head->phnum; ++i) {
    auto p = phdr_at(bytes, head->phoff + std::uint64_t{i} * 56);
    if (!p) return std::nullopt;
    take_phdr(*p, image, have_load);
    if (p->type != kPtNote || !image.build_id.empty()) continue;
    if (auto data = slice(bytes, p->offset, p->filesz)) image.build_id = build_id_in(*data);
  }
  if (!have_load) return std::nullopt;
  // Without PT_PHDR, the address is taken as first_load_vaddr plus phoff: 0x400000 + 64 =
  // 0x400040.
  if (image.phdr_vaddr == 0) image.phdr_vaddr = image.first_load_vaddr + head->phoff;
  return image;
}

// ---- Bundles ------------------------------------------------------------------

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// "core.{pid}" with an optional compression extension.
bool is_core_entry(std::string_view name) {
  // "core.1234" and "core.1234.zst" match. "core.skipped.txt" does not, since "skipped.txt" is not
  // all digits, and neither does "core..zst", whose digit part is empty. Only one extension is
  // stripped.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.starts_with("core.")) return false;
  name.remove_prefix(5);
  for (std::string_view ext : {".zst", ".lz4", ".xz"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string base_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// Reads the current entry of `outer` as the input of an inner reader, so that
// a compressed core is decompressed on the way.
la_ssize_t read_outer(struct archive*, void* data, const void** buffer) {
  // The buffer is static, so the pointer handed back stays valid after return until the next call.
  // A negative count is passed on as the inner reader's error and 0 as its end.
  static thread_local std::uint8_t piece[65536];
  auto* outer = static_cast<struct archive*>(data);
  la_ssize_t n = archive_read_data(outer, piece, sizeof(piece));
  *buffer = piece;
  return n;
}

// A compressed entry is read through a second reader with every filter and the raw format; its
// single entry is the decompressed core. An uncompressed entry is read directly. inner is freed on
// every return path.
Result<void> copy_entry(struct archive* a, bool compressed, CoreSink sink) {
  ArchivePtr inner(nullptr, archive_read_free);
  struct archive* from = a;
  if (compressed) {
    inner.reset(archive_read_new());
    archive_read_support_filter_all(inner.get());
    archive_read_support_format_raw(inner.get());
    if (archive_read_open(inner.get(), a, nullptr, read_outer, nullptr) != ARCHIVE_OK) {
      return std::unexpected(
          invalid("cannot decompress the bundle's core: " + archive_text(inner.get())));
    }
    struct archive_entry* e = nullptr;
    if (archive_read_next_header(inner.get(), &e) != ARCHIVE_OK) {
      return std::unexpected(
          invalid("cannot decompress the bundle's core: " + archive_text(inner.get())));
    }
    from = inner.get();
  }
  std::vector<std::uint8_t> buf(kReadPiece);
  for (;;) {
    la_ssize_t n = archive_read_data(from, buf.data(), buf.size());
    if (n < 0) {
      return std::unexpected(invalid("the bundle's core cannot be read: " + archive_text(from)));
    }
    // 0 is the end of the entry, which is success.
    if (n == 0) return {};
    if (!sink.write(sink.context, Bytes(buf.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(make_error(ErrorCode::Io, "cannot store the bundle's core"));
    }
  }
}

Result<void> extract_from(struct archive* a, CoreSink sink) {
  std::optional<std::string> skipped;
  std::optional<std::string> note;
  // `first` tells a failure on the very first header (not an archive at all) from one inside a
  // tar.
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(invalid(
          (first ? "neither a core nor a crash bundle: " : "not a readable crash bundle: ") +
          archive_text(a)));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = base_name(raw != nullptr ? raw : "");
    // Directories, links and other non-regular entries are skipped.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    if (is_core_entry(name)) {
      // is_core_entry accepted only digits or one of three extensions, so a last character that is
      // not a digit means compressed.
      const bool compressed = name.back() < '0' || name.back() > '9';
      return copy_entry(a, compressed, sink);
    }
    if (name == "core.skipped.txt" || name == "NOTE.txt") {
      // Only the first 4096 bytes are kept; a read error leaves the text empty.
      std::string text(4096, '\0');
      la_ssize_t n = archive_read_data(a, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      (name == "NOTE.txt" ? note : skipped) = std::move(text);
    }
  }
  std::string what = "the bundle holds no core";
  // The core.skipped.txt text takes precedence over the note.
  if (skipped) {
    what += ": " + *skipped;
  } else if (note && note->find("core") != std::string::npos) {
    // Only the note's line about the core belongs in the one line.
    std::string_view n = *note;
    // Keeps the line holding the first "core": a note "a\nno core dumped\nb" gives "no core
    // dumped".
    std::size_t at = n.find("core");
    std::size_t begin = n.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::size_t end = n.find('\n', at);
    what +=
        ": " + std::string(n.substr(begin, end == std::string_view::npos ? n.npos : end - begin));
  }
  return std::unexpected(make_error(ErrorCode::NotFound, std::move(what)));
}

// Only the tar formats and no decompression filter, so a gzip bundle has to come through Inflater.
ArchivePtr tar_reader() {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  return a;
}

// A bundle's gzip stream inflated with igzip, which takes a fraction of
// zlib's time (most of a large core's backtrace went into the inflating),
// handed to libarchive as a plain tar stream. Members that follow one
// another are read as one stream, as gzip does.
struct Inflater {
  // ISAL_GZIP makes igzip parse the gzip header and check the trailer's checksum.
  explicit Inflater(Bytes in) : rest(in), out(kReadPiece) {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
  }

  inflate_state state{};
  Bytes rest;  // input not yet given to igzip (avail_in holds at most 4 GiB)
  std::vector<std::uint8_t> out;
  bool ended = false;
  std::string error{};  // why the stream broke
};

bool is_gzip(Bytes bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

// Fills `out` with up to kReadPiece bytes and returns their count, or 0 once the stream has ended.
// Input is fed from `rest` in chunks of less than 4 GiB.
la_ssize_t inflate_read(struct archive* a, void* data, const void** buffer) {
  auto* z = static_cast<Inflater*>(data);
  inflate_state& s = z->state;
  *buffer = z->out.data();
  if (z->ended) return 0;
  s.next_out = z->out.data();
  s.avail_out = static_cast<std::uint32_t>(z->out.size());
  while (s.avail_out > 0) {
    if (s.avail_in == 0 && !z->rest.empty()) {
      s.next_in = const_cast<std::uint8_t*>(z->rest.data());
      s.avail_in = static_cast<std::uint32_t>(
          std::min<std::size_t>(z->rest.size(), std::numeric_limits<std::uint32_t>::max()));
      z->rest = z->rest.subspan(s.avail_in);
    }
    const int rc = isal_inflate(&s);
    if (rc != ISAL_DECOMP_OK) {
      z->error = rc == ISAL_INCORRECT_CHECKSUM
                     ? "its gzip checksum does not match its data"
                     : fmt::format("corrupt gzip data (igzip error {})", rc);
      archive_set_error(a, EINVAL, "%s", z->error.c_str());
      return ARCHIVE_FATAL;
    }
    // At the end of a member, input that starts with the gzip magic begins another member. The
    // reset clears next_in, so it is saved and restored.
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (!is_gzip(Bytes(s.next_in, s.avail_in))) {
        // Anything after the last member is ignored, as gzip ignores it.
        z->ended = true;
        break;
      }
      std::uint8_t* next = s.next_in;
      const std::uint32_t avail = s.avail_in;
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      s.next_in = next;
      s.avail_in = avail;
      continue;
    }
    if (s.avail_in == 0 && z->rest.empty()) {
      // Input is used up without a member end. Output from this call is returned first; the next
      // call makes none and reports the cut.
      if (s.avail_out < z->out.size()) break;  // what came out first
      z->error = "its gzip stream is cut short";
      archive_set_error(a, EINVAL, "%s", z->error.c_str());
      return ARCHIVE_FATAL;
    }
  }
  return static_cast<la_ssize_t>(z->out.size() - s.avail_out);
}

}  // namespace

Result<void> extract_bundle_core(Bytes archive, CoreSink sink) {
  ArchivePtr a = tar_reader();
  std::optional<Inflater> inflater;
  int opened = ARCHIVE_OK;
  if (is_gzip(archive)) {
    // libarchive keeps the Inflater's address, which stays fixed inside the optional on this stack
    // frame.
    inflater.emplace(archive);
    opened = archive_read_open(a.get(), &*inflater, nullptr, inflate_read, nullptr);
  } else {
    opened = archive_read_open_memory(a.get(), archive.data(), archive.size());
  }
  if (opened != ARCHIVE_OK) {
    return std::unexpected(invalid("neither a core nor a crash bundle: " + archive_text(a.get())));
  }
  auto r = extract_from(a.get(), sink);
  if (!inflater) return r;
  // The tar stream ends before the gzip trailer: the rest is read, so that a
  // damaged bundle is never unwound as if it were whole, and a tar error
  // that damage caused is reported as the damage.
  const void* rest = nullptr;
  // Drains the rest of the gzip stream; the checksum is only checked when the trailer is reached.
  while (inflater->error.empty() && inflate_read(a.get(), &*inflater, &rest) > 0) {
  }
  // Damage overrides even a successful extraction, since the sink got data from a stream that
  // failed its check.
  if (!inflater->error.empty()) {
    return std::unexpected(invalid("the bundle is damaged: " + inflater->error));
  }
  return r;
}

}  // namespace gate::host::core
