#include "host/unwind.h"

#include <archive.h>
#include <archive_entry.h>
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/fd.h"
#include "base/fs.h"
#include "host/core_file.h"

namespace gate::host::unwind {
namespace {

namespace fs = std::filesystem;
using core::Bytes;

// A thread deeper than this is a loop in a corrupt stack, not a program.
constexpr int kMaxFrames = 256;
constexpr std::string_view kSysrootHint =
    "pass --sysroot DIR with the board's root file system (or set SDKTARGETSYSROOT)";

Error invalid(std::string what) { return make_error(ErrorCode::Invalid, std::move(what)); }

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// The last libdwfl error as text. dwfl_errno() clears the error it returns,
// so it is read exactly once.
std::string dwfl_error_text() {
  const int err = dwfl_errno();
  const char* text = dwfl_errmsg(err);
  return text != nullptr && *text != '\0' ? text : "unknown libdwfl error";
}

// DEBUGINFOD_URLS unset for the life of the guard, so that no lookup of a
// missing file goes to the network; restored afterwards.
class NoDebuginfod {
 public:
  NoDebuginfod() {
    if (const char* v = std::getenv("DEBUGINFOD_URLS")) saved_ = v;
    ::unsetenv("DEBUGINFOD_URLS");
  }
  ~NoDebuginfod() {
    if (saved_) ::setenv("DEBUGINFOD_URLS", saved_->c_str(), 1);
  }
  NoDebuginfod(const NoDebuginfod&) = delete;
  NoDebuginfod& operator=(const NoDebuginfod&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A file mapped read-only for the life of the object.
class Mapped {
 public:
  Mapped() = default;
  Mapped(Mapped&& o) noexcept
      : fd_(std::move(o.fd_)), data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  Mapped& operator=(Mapped&&) = delete;
  Mapped(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  static Result<Mapped> open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
      return std::unexpected(make_error(ErrorCode::NotFound, path + ": " + errno_text(errno)));
    return from_fd(std::move(fd), path);
  }
  static Result<Mapped> from_fd(UniqueFd fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(invalid(what + ": " + errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid(what + " is not a regular file"));
    Mapped m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ > 0) {
      void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED) return std::unexpected(invalid(what + ": " + errno_text(errno)));
      m.data_ = p;
    }
    m.fd_ = std::move(fd);
    return m;
  }

  Bytes bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A directory that is removed with its contents when the object goes.
class TempDir {
 public:
  static Result<TempDir> make() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vantic_gate_host.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(make_error(ErrorCode::Io, "cannot create a temporary directory in " +
                                                           pattern + ": " + errno_text(errno)));
    }
    TempDir t;
    t.path_ = pattern;
    return t;
  }
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // (void): a leftover temporary directory is not worth failing the trace for.
    if (!path_.empty()) (void)fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Inputs --------------------------------------------------------------------

// The core as bytes: a bare core is mapped as it is; a bundle's core is
// copied into an unlinked temporary file first.
Result<Mapped> load_core(const std::string& path) {
  auto m = Mapped::open(path);
  if (!m) return std::unexpected(std::move(m.error()));
  if (core::is_elf(m->bytes())) return m;
  if (m->bytes().empty()) return std::unexpected(invalid(path + " is empty"));

  const char* base = std::getenv("TMPDIR");
  std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/vantic_gate_host.core.XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected(make_error(
        ErrorCode::Io, "cannot create a temporary file for the core: " + errno_text(errno)));
  }
  (void)::unlink(name.c_str());  // (void): the file only lives on through the descriptor
  struct Out {
    int fd;
  } out{fd.get()};
  core::CoreSink sink{&out, [](void* c, Bytes piece) {
                        return write_all(static_cast<Out*>(c)->fd, piece).has_value();
                      }};
  // (void): the advice only speeds the one pass.
  (void)::madvise(const_cast<std::uint8_t*>(m->bytes().data()), m->bytes().size(), MADV_SEQUENTIAL);
  auto r = core::extract_bundle_core(m->bytes(), sink);
  if (!r) {
    r.error().message = path + ": " + r.error().message;
    return std::unexpected(std::move(r.error()));
  }
  return Mapped::from_fd(std::move(fd), path);
}

// An ELF file of the package or found for a module.
struct ElfFile {
  std::string path;
  std::string name;  // base name
  core::ImageHead head;
};

std::optional<ElfFile> inspect_elf(const std::string& path) {
  auto m = Mapped::open(path);
  if (!m || !core::is_elf(m->bytes())) return std::nullopt;
  auto head = core::file_image_head(m->bytes());
  if (!head) return std::nullopt;
  return ElfFile{path, fs::path(path).filename().string(), std::move(*head)};
}

struct Package {
  TempDir unpacked;  // holds the tar file's ELF files, when one was given
  std::vector<ElfFile> files;
};

Result<Package> load_package_tar(const std::string& path, Package p);

// The ELF files of a package: an unpacked directory is searched as it is; a
// tar file's regular files are written flat into a temporary directory
// (under numbers, so no name in the archive chooses a path).
Result<Package> load_package(const std::string& path) {
  Package p;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (auto f = inspect_elf(it->path().string())) p.files.push_back(std::move(*f));
    }
    if (ec)
      return std::unexpected(invalid("cannot list the package " + path + ": " + ec.message()));
    return p;
  }
  if (!fs::exists(path, ec)) {
    return std::unexpected(make_error(ErrorCode::NotFound, "package " + path + ": no such file"));
  }
  auto dir = TempDir::make();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return load_package_tar(path, Package{std::move(*dir), {}});
}

Result<Package> load_package_tar(const std::string& path, Package p) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) {
    return std::unexpected(invalid("package " + path + " is neither a directory nor a tar file: " +
                                   archive_error_string(a.get())));
  }
  int n = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(
          invalid("package " + path + " cannot be read: " + archive_error_string(a.get())));
    }
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const std::string out = p.unpacked.path() + "/" + std::to_string(n++);
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(make_error(ErrorCode::Io, out + ": " + errno_text(errno)));
    if (archive_read_data_into_fd(a.get(), fd.get()) != ARCHIVE_OK) {
      return std::unexpected(
          invalid("package " + path + " cannot be read: " + archive_error_string(a.get())));
    }
    fd.reset();
    if (auto f = inspect_elf(out)) {
      const char* name = archive_entry_pathname(e);
      f->name = fs::path(name != nullptr ? name : "").filename().string();
      p.files.push_back(std::move(*f));
    } else {
      (void)::unlink(out.c_str());  // (void): only ELF files are kept; the rest is clutter
    }
  }
  return p;
}

// ---- Modules -------------------------------------------------------------------

// A module of the core and where the unwinder found it.
struct Region {
  Module module;
  std::uint64_t end = 0;
  std::uint64_t bias = 0;                 // where the file's vaddr 0 is loaded
  bool is_executable = false;             // the program, not a library
  const ElfFile* package_file = nullptr;  // the package's file of the same name, if any
};

bool overlaps_code(const core::CoreInfo& info, std::uint64_t start, std::uint64_t end) {
  return std::any_of(info.segments.begin(), info.segments.end(), [&](const core::Segment& s) {
    return s.executable && s.vaddr < end && start < s.vaddr + s.memsz;
  });
}

std::string base_name(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The images the core's file note names: one per path with code mapped.
std::vector<Region> regions_from_file_note(Bytes bytes, const core::CoreInfo& info) {
  std::vector<Region> out;
  std::map<std::string, std::size_t> by_path;
  for (const core::Mapping& m : info.mappings) {
    auto [it, added] = by_path.try_emplace(m.path, out.size());
    if (added) {
      Region r;
      r.module.path = m.path;
      r.module.start = m.start;
      r.end = m.end;
      out.push_back(std::move(r));
    }
    Region& r = out[it->second];
    r.module.start = std::min(r.module.start, m.start);
    r.end = std::max(r.end, m.end);
  }
  std::erase_if(out, [&](const Region& r) { return !overlaps_code(info, r.module.start, r.end); });
  for (Region& r : out) {
    if (auto head = core::read_image_head(bytes, info, r.module.start)) {
      r.module.build_id = head->build_id;
    }
    if (info.auxv && info.auxv->phdr >= r.module.start && info.auxv->phdr < r.end) {
      r.is_executable = true;
    }
  }
  return out;
}

struct Resolver {
  const Request& request;
  const core::CoreInfo& info;
  const std::vector<ElfFile>& package;
  bool native = false;  // the core's machine is this host's
};

// Looks for the file of `r`: the package's file of that build, the sysroot's
// file at the recorded path, the host's own file at that path. A file of
// another build is never taken; one is accepted without a check only when the
// core does not hold the module's build ID and the file was pointed at (the
// package, the sysroot, or the host's own path for a core of this machine).
void resolve(const Resolver& rs, Region& r) {
  Module& m = r.module;
  const std::string name = base_name(m.path);
  for (const ElfFile& f : rs.package) {
    if (f.name == name) r.package_file = &f;
  }
  std::vector<std::pair<std::string, bool>> candidates;  // path, may be taken unverified
  if (!m.build_id.empty()) {
    for (const ElfFile& f : rs.package) {
      if (f.head.build_id == m.build_id) candidates.emplace_back(f.path, true);
    }
  }
  if (r.package_file != nullptr) candidates.emplace_back(r.package_file->path, true);
  if (rs.request.sysroot) candidates.emplace_back(*rs.request.sysroot + "/" + m.path, true);
  candidates.emplace_back(m.path, rs.native && !rs.request.sysroot);
  for (const auto& [path, unverified_ok] : candidates) {
    auto f = inspect_elf(path);
    if (!f) continue;
    const bool same = !m.build_id.empty() && f->head.build_id == m.build_id;
    if (same || (m.build_id.empty() && unverified_ok)) {
      m.state = ModuleState::Found;
      m.file = f->path;
      m.file_build_id = f->head.build_id;
      r.bias = f->head.shared ? m.start - (f->head.first_load_vaddr & ~std::uint64_t{0xfff}) : 0;
      return;
    }
    if (m.state != ModuleState::Mismatched) {
      m.state = ModuleState::Mismatched;
      m.file = f->path;
      m.file_build_id = f->head.build_id;
    }
  }
}

// Without a file note (qemu user mode writes none), the package's executable
// is placed where the auxiliary vector says the program was: its program
// headers at AT_PHDR and its entry at AT_ENTRY.
Result<std::optional<Region>> place_executable(Bytes bytes, const core::CoreInfo& info,
                                               const std::vector<ElfFile>& package) {
  if (!info.auxv || info.auxv->phdr == 0) return std::optional<Region>();
  std::string wanted;
  if (info.auxv->execfn != 0) {
    wanted = base_name(core::read_string(bytes, info, info.auxv->execfn, 4096).value_or(""));
  }
  const ElfFile* named = nullptr;
  for (const ElfFile& f : package) {
    if (!wanted.empty() && f.name == wanted) named = &f;
  }
  auto fits = [&](const ElfFile& f) {
    const std::uint64_t bias = f.head.shared ? info.auxv->phdr - f.head.phdr_vaddr : 0;
    return f.head.entry + bias == info.auxv->entry &&
           (f.head.shared || f.head.phdr_vaddr == info.auxv->phdr);
  };
  const ElfFile* chosen = nullptr;
  if (named != nullptr) {
    if (!fits(*named)) {
      return std::unexpected(invalid(fmt::format(
          "the package's {} does not match the core: the core's program starts at {:#x}, "
          "which this file's entry point cannot be",
          named->name, info.auxv->entry)));
    }
    chosen = named;
  } else {
    for (const ElfFile& f : package) {
      if (fits(f)) chosen = &f;
    }
  }
  if (chosen == nullptr) return std::optional<Region>();
  Region r;
  r.bias = chosen->head.shared ? info.auxv->phdr - chosen->head.phdr_vaddr : 0;
  r.module.start = r.bias + (chosen->head.first_load_vaddr & ~std::uint64_t{0xfff});
  r.end = r.bias + chosen->head.end_vaddr;
  r.module.path = wanted.empty() ? chosen->name : wanted;
  if (auto head = core::read_image_head(bytes, info, r.module.start)) {
    r.module.build_id = head->build_id;
  }
  if (!r.module.build_id.empty() && r.module.build_id != chosen->head.build_id) {
    return std::unexpected(invalid(fmt::format(
        "the package's {} does not match the core: build ID {}, the core's program has {}",
        chosen->name, chosen->head.build_id, r.module.build_id)));
  }
  r.module.state = ModuleState::Found;
  r.module.file = chosen->path;
  r.module.file_build_id = chosen->head.build_id;
  r.is_executable = true;
  return std::optional<Region>(std::move(r));
}

// ---- libdwfl --------------------------------------------------------------------

struct DwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};
struct ElfDeleter {
  void operator()(Elf* e) const { elf_end(e); }
};

// What the thread callbacks read: the core's bytes and notes.
struct State {
  Bytes bytes;
  const core::CoreInfo* info = nullptr;
  std::uint64_t pac_mask = 0;  // AArch64: the bits of a code address that carry a signature
  std::size_t next = 0;        // next_thread's position
};

// A code address with its pointer-authentication signature removed.
std::uint64_t strip(const State& s, std::uint64_t v) { return v & ~s.pac_mask; }

bool in_code(const core::CoreInfo& info, std::uint64_t addr) {
  return std::any_of(info.segments.begin(), info.segments.end(), [&](const core::Segment& s) {
    return s.executable && addr >= s.vaddr && addr - s.vaddr < s.memsz;
  });
}

pid_t next_thread(Dwfl*, void* arg, void** thread_arg) {
  auto* s = static_cast<State*>(arg);
  if (s->next >= s->info->threads.size()) return 0;
  *thread_arg = const_cast<core::Thread*>(&s->info->threads[s->next++]);
  return static_cast<core::Thread*>(*thread_arg)->tid;
}

bool get_thread(Dwfl*, pid_t tid, void* arg, void** thread_arg) {
  auto* s = static_cast<State*>(arg);
  for (const core::Thread& t : s->info->threads) {
    if (t.tid == tid) {
      *thread_arg = const_cast<core::Thread*>(&t);
      return true;
    }
  }
  return false;
}

// Reads a word of the stack. On AArch64 a word that is a signed return
// address (its signature bits set and, without them, an address in code) is
// handed back stripped: otherwise the caller's frame is looked up at an
// address no module holds, shows as "??" and the frame-pointer fallback
// repeats it.
bool memory_read(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
  auto* s = static_cast<State*>(arg);
  auto word = core::read_memory(s->bytes, *s->info, addr, 8);
  if (!word) return false;
  std::uint64_t v;
  std::memcpy(&v, word->data(), 8);
  if (s->pac_mask != 0 && (v & s->pac_mask) != 0 && in_code(*s->info, strip(*s, v))) {
    v = strip(*s, v);
  }
  *result = v;
  return true;
}

bool set_initial_registers(Dwfl_Thread* thread, void* thread_arg) {
  const auto* t = static_cast<const core::Thread*>(thread_arg);
  const std::vector<std::uint64_t>& r = t->registers;
  if (r.size() == core::register_count(core::Machine::X86_64)) {
    // user_regs_struct in DWARF order: rax rdx rcx rbx rsi rdi rbp rsp r8..r15 rip.
    static constexpr int kOrder[17] = {10, 12, 11, 5, 13, 14, 4, 19, 9, 8, 7, 6, 3, 2, 1, 0, 16};
    Dwarf_Word regs[17];
    for (int i = 0; i < 17; ++i) regs[i] = r[static_cast<std::size_t>(kOrder[i])];
    if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
    dwfl_thread_state_register_pc(thread, r[16]);
    return true;
  }
  // AArch64 user_pt_regs: x0..x30, sp (DWARF 0..31), pc, pstate. The link
  // register was stripped of its signature by the caller of the unwind.
  Dwarf_Word regs[32];
  for (int i = 0; i < 32; ++i) regs[i] = r[static_cast<std::size_t>(i)];
  if (!dwfl_thread_state_registers(thread, 0, 32, regs)) return false;
  dwfl_thread_state_register_pc(thread, r[32]);
  return true;
}

const Dwfl_Thread_Callbacks kCallbacks = {
    next_thread, get_thread, memory_read, set_initial_registers, nullptr, nullptr,
};

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
    if (dwarf_attr_integrate(die, at, &attr) != nullptr) {
      if (const char* s = dwarf_formstring(&attr)) return at == DW_AT_name ? s : demangle(s);
    }
  }
  return {};
}

// The source file of entry `index` in the CU's file table.
std::string cu_file(Dwarf_Die* cu, Dwarf_Word index) {
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrcfiles(cu, &files, &count) != 0 || index >= count) return {};
  const char* name = dwarf_filesrc(files, index, nullptr, nullptr);
  return name != nullptr ? name : "";
}

// The first function (a subprogram or an inlined call) among `n` scopes.
std::optional<Dwarf_Die> first_function(Dwarf_Die* scopes, int n) {
  for (int i = 0; i < n; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) return scopes[i];
  }
  return std::nullopt;
}

// The functions at `addr` in `cu`: the inlined calls innermost first, then
// the subprogram they were inlined into. The scopes of an inlined call lead
// into its abstract definition, so the function around each call is looked up
// from the call's own DIE.
std::vector<Dwarf_Die> function_chain(Dwarf_Die* cu, Dwarf_Addr addr) {
  std::vector<Dwarf_Die> chain;
  if (cu == nullptr) return chain;
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes(cu, addr, &scopes);
  std::optional<Dwarf_Die> f = first_function(scopes, n);
  std::free(scopes);
  // Inlining deeper than this is a loop in corrupt debug information.
  for (int depth = 0; f && depth < 64; ++depth) {
    chain.push_back(*f);
    if (dwarf_tag(&*f) != DW_TAG_inlined_subroutine) break;
    scopes = nullptr;
    const int m = dwarf_getscopes_die(&*f, &scopes);
    // scopes[0] is the call itself; the enclosing function follows.
    f = m > 1 ? first_function(scopes + 1, m - 1) : std::nullopt;
    std::free(scopes);
  }
  return chain;
}

struct Unwinder {
  Dwfl* dwfl = nullptr;
  const State* state = nullptr;
  const std::vector<Region>* regions = nullptr;
};

const Region* region_at(const std::vector<Region>& regions, std::uint64_t addr) {
  for (const Region& r : regions) {
    if (addr >= r.module.start && addr < r.end) return &r;
  }
  return nullptr;
}

// Whether libdwfl found the caller of the frame at `lookup` through CFI: it
// does when the frame's module has CFI for that address, and falls back to the
// frame-pointer chain otherwise.
bool has_cfi(Dwfl* dwfl, std::uint64_t lookup) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, lookup);
  if (mod == nullptr) return false;
  for (auto get : {dwfl_module_eh_cfi, dwfl_module_dwarf_cfi}) {
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = get(mod, &bias);
    Dwarf_Frame* frame = nullptr;
    if (cfi != nullptr && dwarf_cfi_addrframe(cfi, lookup - bias, &frame) == 0) {
      std::free(frame);
      return true;
    }
  }
  return false;
}

// The frames at one pc: the inlined calls innermost first, then the function
// they were inlined into.
void symbolize(const Unwinder& u, std::uint64_t pc, bool activation, FoundBy found_by,
               std::vector<Frame>& out) {
  const std::uint64_t lookup = activation ? pc : pc - 1;
  Frame base;
  base.pc = pc;
  base.found_by = found_by;
  if (const Region* r = region_at(*u.regions, lookup)) {
    base.module = r->module.path;
    base.module_offset = pc - r->module.start;
  }
  Dwfl_Module* mod = dwfl_addrmodule(u.dwfl, lookup);
  if (mod == nullptr) {
    if (base.module.empty() && u.state->info->auxv && u.state->info->auxv->vdso != 0 &&
        lookup >= u.state->info->auxv->vdso && lookup - u.state->info->auxv->vdso < 0x10000) {
      base.module = "[vdso]";
      base.module_offset = pc - u.state->info->auxv->vdso;
    }
    out.push_back(std::move(base));
    return;
  }
  GElf_Sym sym;
  GElf_Off off = 0;
  if (const char* name = dwfl_module_addrinfo(mod, lookup, &off, &sym, nullptr, nullptr, nullptr)) {
    std::string_view plain(name);
    plain = plain.substr(0, plain.find('@'));  // "__libc_start_main@@GLIBC_2.34"
    base.function = demangle(std::string(plain).c_str());
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      base.file = file;
      base.line = lineno;
    }
  }
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(mod, lookup, &bias);
  std::vector<Dwarf_Die> functions = function_chain(cu, lookup - bias);
  if (functions.empty() || dwarf_tag(&functions.front()) != DW_TAG_inlined_subroutine) {
    if (!functions.empty() && base.function.empty()) {
      base.function = die_function_name(&functions[0]);
    }
    out.push_back(std::move(base));
    return;
  }
  // Each inlined call's own location is the line table's; the function it
  // was inlined into is at the call's DW_AT_call_file and DW_AT_call_line.
  std::string file = base.file;
  int line = base.line;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    Frame f = base;
    f.inlined = dwarf_tag(&functions[i]) == DW_TAG_inlined_subroutine;
    if (f.inlined || base.function.empty()) f.function = die_function_name(&functions[i]);
    f.file = file;
    f.line = line;
    if (f.inlined) {
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      file.clear();
      line = 0;
      if (dwarf_attr(&functions[i], DW_AT_call_file, &attr) != nullptr &&
          dwarf_formudata(&attr, &value) == 0) {
        file = cu_file(cu, value);
      }
      if (dwarf_attr(&functions[i], DW_AT_call_line, &attr) != nullptr &&
          dwarf_formudata(&attr, &value) == 0) {
        line = static_cast<int>(value);
      }
    }
    out.push_back(std::move(f));
  }
}

struct ThreadWalk {
  const Unwinder* u = nullptr;
  Thread* thread = nullptr;
  int physical = 0;
  std::uint64_t previous_lookup = 0;
};

int on_frame(Dwfl_Frame* frame, void* arg) {
  auto* w = static_cast<ThreadWalk*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) {
    w->thread->error = dwfl_error_text();
    return DWARF_CB_ABORT;
  }
  pc = strip(*w->u->state, pc);
  if (pc == 0 && w->physical > 0) return DWARF_CB_ABORT;
  FoundBy by = FoundBy::Initial;
  if (w->physical > 0) {
    by = has_cfi(w->u->dwfl, w->previous_lookup) ? FoundBy::Cfi : FoundBy::FramePointer;
  }
  symbolize(*w->u, pc, activation, by, w->thread->frames);
  w->previous_lookup = activation ? pc : pc - 1;
  if (++w->physical >= kMaxFrames) {
    w->thread->error = fmt::format("stopped after {} frames", kMaxFrames);
    return DWARF_CB_ABORT;
  }
  return DWARF_CB_OK;
}

std::uint64_t pac_mask_of(const core::CoreInfo& info) {
  if (info.machine != core::Machine::Aarch64) return 0;
  if (info.pac_mask) return *info.pac_mask;
  // Without the kernel's note: every bit above the user address space, whose
  // size is the smallest the kernel offers that holds every mapping.
  std::uint64_t top = 0;
  for (const core::Segment& s : info.segments) top = std::max(top, s.vaddr + s.memsz);
  int bits = 39;
  for (int b : {39, 42, 47, 48, 52}) {
    bits = b;
    if (top <= (std::uint64_t{1} << b)) break;
  }
  return ~((std::uint64_t{1} << bits) - 1);
}

bool core_is_native(const core::CoreInfo& info) {
#if defined(__x86_64__)
  return info.machine == core::Machine::X86_64;
#elif defined(__aarch64__)
  return info.machine == core::Machine::Aarch64;
#else
  (void)info;
  return false;
#endif
}

}  // namespace

Result<Crash> unwind(const Request& request) {
  NoDebuginfod no_network;
  auto mapped = load_core(request.core);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const Bytes bytes = mapped->bytes();
  auto parsed = core::parse_core(bytes);
  if (!parsed) {
    return std::unexpected(invalid(request.core + ": " + parsed.error().message));
  }
  core::CoreInfo info = std::move(*parsed);

  std::optional<Package> package;
  if (request.package) {
    auto p = load_package(*request.package);
    if (!p) return std::unexpected(std::move(p.error()));
    package.emplace(std::move(*p));
  }
  const std::vector<ElfFile> no_files;
  const std::vector<ElfFile>& package_files = package ? package->files : no_files;

  Crash crash;
  crash.machine = info.machine == core::Machine::X86_64 ? "x86_64" : "aarch64";
  const core::Thread& first = info.threads.front();
  crash.crashed_tid = first.tid;
  if (info.siginfo) {
    crash.signal = info.siginfo->signal;
    crash.code = info.siginfo->code;
    crash.code_known = true;
    const int s = crash.signal;
    if ((s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE || s == SIGTRAP) &&
        crash.code > 0) {
      crash.fault_address = info.siginfo->address;
    }
  } else {
    crash.signal = first.signal;
  }

  // Where each module is and which file holds it.
  std::vector<Region> regions;
  if (info.has_file_note) {
    regions = regions_from_file_note(bytes, info);
    const Resolver rs{request, info, package_files, core_is_native(info)};
    for (Region& r : regions) resolve(rs, r);
    for (const Region& r : regions) {
      if (!request.package || !r.is_executable || r.module.state == ModuleState::Found) continue;
      if (r.package_file != nullptr) {
        return std::unexpected(invalid(fmt::format(
            "the package's {} does not match the core: build ID {}, the core's {} has {}",
            r.package_file->name, r.package_file->head.build_id, r.module.path,
            r.module.build_id.empty() ? "none recorded" : r.module.build_id)));
      }
    }
  } else {
    auto exe = place_executable(bytes, info, package_files);
    if (!exe) return std::unexpected(std::move(exe.error()));
    if (*exe) {
      regions.push_back(std::move(**exe));
      crash.notes.push_back(
          "the core names no mapped files (a core written under user-mode emulation): only the "
          "package's executable is placed, by the core's auxiliary vector");
    } else {
      crash.notes.push_back(
          "the core names no mapped files (a core written under user-mode emulation): pass the "
          "package so that its executable can be placed");
    }
  }

  // Separate debug information is looked up by build ID in the sysroot's
  // /usr/lib/debug (where a board SDK's debug packages put it), then in this
  // machine's; a file of another build is never taken.
  std::string debug_dirs = ":.debug:/usr/lib/debug";
  if (request.sysroot) {
    std::error_code ec;
    const fs::path root = fs::absolute(*request.sysroot, ec);
    if (!ec) debug_dirs = ":.debug:" + (root / "usr/lib/debug").string() + ":/usr/lib/debug";
  }
  char* debuginfo_path = debug_dirs.data();
  Dwfl_Callbacks callbacks{};
  callbacks.find_elf = dwfl_build_id_find_elf;
  callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  callbacks.debuginfo_path = &debuginfo_path;
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
  if (!dwfl) return std::unexpected(invalid("libdwfl cannot start: " + dwfl_error_text()));
  dwfl_report_begin(dwfl.get());
  for (Region& r : regions) {
    if (r.module.state != ModuleState::Found) continue;
    UniqueFd fd(::open(r.module.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    // libdwfl takes the descriptor on success only.
    Dwfl_Module* mod = dwfl_report_elf(dwfl.get(), r.module.path.c_str(), r.module.file.c_str(),
                                       fd.get(), r.bias, false);
    if (mod == nullptr) {
      crash.notes.push_back(r.module.file + " cannot be used: " + dwfl_error_text());
      r.module.state = ModuleState::Missing;
      continue;
    }
    (void)fd.release();
  }
  dwfl_report_end(dwfl.get(), nullptr, nullptr);

  elf_version(EV_CURRENT);
  std::unique_ptr<Elf, ElfDeleter> elf(
      elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size()));
  if (!elf) return std::unexpected(invalid(request.core + ": libelf cannot read the core"));

  // The signed link register of the first frame is stripped here; the
  // signed addresses on the stack by memory_read.
  State state;
  state.bytes = bytes;
  state.pac_mask = pac_mask_of(info);
  if (state.pac_mask != 0) {
    for (core::Thread& t : info.threads) {
      if (t.registers.size() > 32) {
        t.registers[30] = strip(state, t.registers[30]);
        t.registers[32] = strip(state, t.registers[32]);
      }
    }
  }
  state.info = &info;
  const pid_t pid = info.pid != 0 ? info.pid : first.tid;
  if (!dwfl_attach_state(dwfl.get(), elf.get(), pid, &kCallbacks, &state)) {
    return std::unexpected(
        invalid(request.core + ": the core's threads cannot be read: " + dwfl_error_text()));
  }

  const Unwinder u{dwfl.get(), &state, &regions};
  for (const core::Thread& t : info.threads) {
    Thread out;
    out.tid = t.tid;
    out.crashed = &t == &info.threads.front();
    if (t.tid == info.pid) out.name = info.process_name;
    ThreadWalk walk{&u, &out, 0, 0};
    if (dwfl_getthread_frames(dwfl.get(), t.tid, on_frame, &walk) != 0 && out.error.empty()) {
      out.error = dwfl_error_text();
    }
    for (std::size_t i = 0; i < out.frames.size(); ++i) out.frames[i].number = static_cast<int>(i);
    crash.threads.push_back(std::move(out));
  }
  for (Region& r : regions) crash.modules.push_back(std::move(r.module));
  return crash;
}

// ---- Output --------------------------------------------------------------------

std::string signal_name(int signal) {
  static const std::map<int, std::string_view> kNames = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGSYS, "SIGSYS"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
  };
  if (auto it = kNames.find(signal); it != kNames.end()) return std::string(it->second);
  return "signal " + std::to_string(signal);
}

std::string signal_code_name(int signal, int code) {
  switch (code) {
    case 0:
      return "SI_USER";
    case 0x80:
      return "SI_KERNEL";
    case -1:
      return "SI_QUEUE";
    case -2:
      return "SI_TIMER";
    case -6:
      return "SI_TKILL";
    default:
      break;
  }
  static const std::map<std::pair<int, int>, std::string_view> kCodes = {
      {{SIGSEGV, 1}, "SEGV_MAPERR"}, {{SIGSEGV, 2}, "SEGV_ACCERR"},  {{SIGSEGV, 3}, "SEGV_BNDERR"},
      {{SIGSEGV, 4}, "SEGV_PKUERR"}, {{SIGSEGV, 8}, "SEGV_MTEAERR"}, {{SIGSEGV, 9}, "SEGV_MTESERR"},
      {{SIGBUS, 1}, "BUS_ADRALN"},   {{SIGBUS, 2}, "BUS_ADRERR"},    {{SIGBUS, 3}, "BUS_OBJERR"},
      {{SIGILL, 1}, "ILL_ILLOPC"},   {{SIGILL, 2}, "ILL_ILLOPN"},    {{SIGILL, 3}, "ILL_ILLADR"},
      {{SIGILL, 4}, "ILL_ILLTRP"},   {{SIGILL, 5}, "ILL_PRVOPC"},    {{SIGILL, 6}, "ILL_PRVREG"},
      {{SIGILL, 7}, "ILL_COPROC"},   {{SIGILL, 8}, "ILL_BADSTK"},    {{SIGFPE, 1}, "FPE_INTDIV"},
      {{SIGFPE, 2}, "FPE_INTOVF"},   {{SIGFPE, 3}, "FPE_FLTDIV"},    {{SIGFPE, 4}, "FPE_FLTOVF"},
      {{SIGFPE, 5}, "FPE_FLTUND"},   {{SIGFPE, 6}, "FPE_FLTRES"},    {{SIGFPE, 7}, "FPE_FLTINV"},
      {{SIGFPE, 8}, "FPE_FLTSUB"},   {{SIGTRAP, 1}, "TRAP_BRKPT"},   {{SIGTRAP, 2}, "TRAP_TRACE"},
  };
  if (auto it = kCodes.find({signal, code}); it != kCodes.end()) return std::string(it->second);
  return "code " + std::to_string(code);
}

namespace {

const Thread* crashed_thread(const Crash& c) {
  for (const Thread& t : c.threads) {
    if (t.crashed) return &t;
  }
  return nullptr;
}

std::string thread_label(std::int32_t tid, const std::string& name) {
  return name.empty() ? fmt::format("thread {}", tid) : fmt::format("thread {} ({})", tid, name);
}

std::string_view found_by_name(FoundBy b) {
  switch (b) {
    case FoundBy::Initial:
      return "initial";
    case FoundBy::Cfi:
      return "cfi";
    case FoundBy::FramePointer:
      return "frame pointer";
  }
  return "cfi";
}

std::string_view state_name(ModuleState s) {
  switch (s) {
    case ModuleState::Found:
      return "found";
    case ModuleState::Missing:
      return "missing";
    case ModuleState::Mismatched:
      return "mismatched";
  }
  return "missing";
}

std::string frame_line(const Frame& f) {
  std::string s = fmt::format("  #{:<2} 0x{:016x} ", f.number, f.pc);
  if (!f.function.empty()) {
    s += f.function;
  } else if (!f.module.empty()) {
    s += fmt::format("{}+{:#x}", base_name(f.module), f.module_offset);
  } else {
    s += "??";
  }
  if (!f.file.empty()) s += fmt::format(" at {}:{}", f.file, f.line);
  if (!f.function.empty() && !f.module.empty()) s += fmt::format(" in {}", base_name(f.module));
  if (f.inlined) s += " [inlined]";
  if (f.found_by == FoundBy::FramePointer) s += " [found by frame pointer]";
  return s;
}

}  // namespace

std::string headline(const Crash& c) {
  std::string s = signal_name(c.signal);
  if (c.code_known) s += " (" + signal_code_name(c.signal, c.code) + ")";
  if (c.fault_address) s += fmt::format(" at {:#x}", *c.fault_address);
  const Thread* t = crashed_thread(c);
  s += " in " + thread_label(c.crashed_tid, t != nullptr ? t->name : std::string());
  return s;
}

std::string format_text(const Crash& c) {
  std::string out = headline(c) + "\n";
  for (const std::string& n : c.notes) out += "note: " + n + "\n";
  // Only the modules a frame is in, and the program itself, are worth a line.
  for (const Module& m : c.modules) {
    if (m.state == ModuleState::Found) continue;
    bool used = false;
    for (const Thread& t : c.threads) {
      for (const Frame& f : t.frames) used = used || f.module == m.path;
    }
    if (!used) continue;
    if (m.state == ModuleState::Missing) {
      out += fmt::format("note: {} not found{}: its frames show as module+offset; {}\n", m.path,
                         m.build_id.empty() ? "" : " (build ID " + m.build_id + ")", kSysrootHint);
    } else {
      out += fmt::format(
          "note: {} is another build (build ID {}, the core's {}) and is not used; {}\n", m.file,
          m.file_build_id.empty() ? "none" : m.file_build_id, m.build_id, kSysrootHint);
    }
  }
  for (const Thread& t : c.threads) {
    out += "\n" + thread_label(t.tid, t.name) + (t.crashed ? " [crashed]" : "") + "\n";
    for (const Frame& f : t.frames) out += frame_line(f) + "\n";
    if (!t.error.empty() && t.frames.size() < 2) out += "  (the unwind stops: " + t.error + ")\n";
  }
  return out;
}

nlohmann::json to_json(const Crash& c) {
  using Json = nlohmann::json;
  Json j;
  j["machine"] = c.machine;
  j["signal"] = signal_name(c.signal);
  j["signal_number"] = c.signal;
  j["code"] = c.code_known ? Json(signal_code_name(c.signal, c.code)) : Json(nullptr);
  j["code_number"] = c.code_known ? Json(c.code) : Json(nullptr);
  j["fault_address"] =
      c.fault_address ? Json(fmt::format("{:#x}", *c.fault_address)) : Json(nullptr);
  j["crashed_tid"] = c.crashed_tid;
  j["summary"] = headline(c);
  Json threads = Json::array();
  for (const Thread& t : c.threads) {
    Json frames = Json::array();
    for (const Frame& f : t.frames) {
      frames.push_back({
          {"number", f.number},
          {"pc", fmt::format("{:#x}", f.pc)},
          {"function", f.function.empty() ? Json(nullptr) : Json(f.function)},
          {"module", f.module.empty() ? Json(nullptr) : Json(f.module)},
          {"module_offset", fmt::format("{:#x}", f.module_offset)},
          {"file", f.file.empty() ? Json(nullptr) : Json(f.file)},
          {"line", f.line > 0 ? Json(f.line) : Json(nullptr)},
          {"inlined", f.inlined},
          {"found_by", found_by_name(f.found_by)},
      });
    }
    threads.push_back({{"tid", t.tid},
                       {"name", t.name.empty() ? Json(nullptr) : Json(t.name)},
                       {"crashed", t.crashed},
                       {"frames", std::move(frames)},
                       {"error", t.error.empty() ? Json(nullptr) : Json(t.error)}});
  }
  j["threads"] = std::move(threads);
  Json modules = Json::array();
  for (const Module& m : c.modules) {
    modules.push_back(
        {{"path", m.path},
         {"start", fmt::format("{:#x}", m.start)},
         {"build_id", m.build_id.empty() ? Json(nullptr) : Json(m.build_id)},
         {"state", state_name(m.state)},
         {"file", m.file.empty() ? Json(nullptr) : Json(m.file)},
         {"file_build_id", m.file_build_id.empty() ? Json(nullptr) : Json(m.file_build_id)}});
  }
  j["modules"] = std::move(modules);
  j["notes"] = c.notes;
  return j;
}

}  // namespace gate::host::unwind
