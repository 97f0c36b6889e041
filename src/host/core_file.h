// Reading a crashed firmware's core dump as bytes: the crash bundle that
// holds it, the core's ELF program headers and its notes (threads and their
// registers, the signal, the mapped files, the auxiliary vector and the
// AArch64 pointer-authentication mask), and its memory. Everything here works
// on bytes in memory, trusts nothing in them and never aborts on bad input:
// a field that does not fit is an Invalid error or is left out. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace gate::host::core {

using Bytes = std::span<const std::uint8_t>;

enum class Machine { X86_64, Aarch64 };

// One PT_LOAD of the core: process memory at `vaddr`, of which the first
// `filesz` bytes are in the core at `offset` (the rest was not dumped).
struct Segment {
  std::uint64_t vaddr = 0;
  std::uint64_t memsz = 0;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
  bool executable = false;
};

// One thread's NT_PRSTATUS: its id, the signal it stopped with and its
// general registers in the kernel's order (user_regs_struct on x86-64,
// user_pt_regs on AArch64).
struct Thread {
  std::int32_t tid = 0;
  int signal = 0;
  std::vector<std::uint64_t> registers;
};

// One NT_FILE entry: a file mapped at [start, end) from `offset` bytes in.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::string path;
};

struct SignalInfo {
  int signal = 0;
  int code = 0;
  std::uint64_t address = 0;
};

struct Auxv {
  std::uint64_t phdr = 0;    // AT_PHDR
  std::uint64_t entry = 0;   // AT_ENTRY
  std::uint64_t execfn = 0;  // AT_EXECFN
  std::uint64_t vdso = 0;    // AT_SYSINFO_EHDR
  std::uint64_t pagesz = 0;  // AT_PAGESZ
};

// What a core says about the process, in the core's own order: the thread
// that took the signal writes its note first.
struct CoreInfo {
  Machine machine = Machine::X86_64;
  std::vector<Segment> segments;
  std::vector<Thread> threads;
  std::optional<SignalInfo> siginfo;  // NT_SIGINFO, of the first thread
  std::string process_name;           // NT_PRPSINFO pr_fname (the main thread's name)
  std::int32_t pid = 0;
  std::optional<Auxv> auxv;
  bool has_file_note = false;
  std::vector<Mapping> mappings;          // NT_FILE, in address order
  std::optional<std::uint64_t> pac_mask;  // NT_ARM_PAC_MASK, the instruction mask
};

// The number of general registers a thread note holds for `machine`.
[[nodiscard]] std::size_t register_count(Machine machine);

// Parses an ELF core (64-bit little-endian, x86-64 or AArch64) from `bytes`.
// Fails with Invalid naming what is wrong (not an ELF file, not a core,
// another machine, headers or notes outside the file, a file shorter than
// its segments (cut short), no thread).
[[nodiscard]] Result<CoreInfo> parse_core(Bytes bytes);

// `size` bytes of process memory at `addr`, when the core holds all of them.
[[nodiscard]] std::optional<Bytes> read_memory(Bytes core, const CoreInfo& info, std::uint64_t addr,
                                               std::size_t size);
// The NUL-terminated string at `addr`, at most `max` bytes, when dumped.
[[nodiscard]] std::optional<std::string> read_string(Bytes core, const CoreInfo& info,
                                                     std::uint64_t addr, std::size_t max);

// What the program headers of an ELF image say about where it goes: its GNU
// build ID (lower-case hex; empty when absent or not dumped), the lowest
// PT_LOAD's virtual address, the end of the highest, the entry point and
// the address of the program headers once loaded.
struct ImageHead {
  std::string build_id;
  std::uint64_t first_load_vaddr = 0;
  std::uint64_t end_vaddr = 0;
  std::uint64_t entry = 0;
  std::uint64_t phdr_vaddr = 0;
  bool shared = false;  // ET_DYN
};
// The image whose ELF header is at `addr` in process memory, as far as the
// core holds its first page; nothing when no ELF header was dumped there.
[[nodiscard]] std::optional<ImageHead> read_image_head(Bytes core, const CoreInfo& info,
                                                       std::uint64_t addr);
// The image held in the file bytes `bytes`; nothing when it is not a 64-bit
// little-endian ELF file with a PT_LOAD.
[[nodiscard]] std::optional<ImageHead> file_image_head(Bytes bytes);

// The core inside a crash bundle (a gzip-compressed tar archive as the gate
// writes it) held in `archive`: the entry "core.{pid}", decompressed when it
// carries a .zst, .lz4 or .xz extension, passed in pieces to `sink` (which
// returns false to stop with an Io error). Fails with NotFound when the
// archive holds no core, with the text of the bundle's core.skipped.txt or
// the USB view's note when it has one, and Invalid when it is not a readable
// archive.
struct CoreSink {
  void* context = nullptr;
  bool (*write)(void* context, Bytes piece) = nullptr;
};
[[nodiscard]] Result<void> extract_bundle_core(Bytes archive, CoreSink sink);

// Whether `head` (the first bytes of a file) starts an ELF file.
[[nodiscard]] bool is_elf(Bytes head);

}  // namespace gate::host::core
