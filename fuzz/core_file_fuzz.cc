// Reads bytes as a core dump and as a crash bundle. No input may crash either
// reader; a core that parses must give every thread the registers of its
// machine, mappings in address order, and memory reads that stay inside the
// input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/core_file.h"

namespace core = gate::host::core;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "core reader: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::Bytes bytes(data, size);
  if (auto info = core::parse_core(bytes)) {
    check(!info->threads.empty(), "a parsed core without a thread");
    for (const core::Thread& t : info->threads) {
      check(t.registers.size() == core::register_count(info->machine), "registers of a thread");
    }
    for (std::size_t i = 1; i < info->mappings.size(); ++i) {
      check(info->mappings[i - 1].start <= info->mappings[i].start, "mappings out of order");
    }
    for (const core::Mapping& m : info->mappings) {
      if (auto head = core::read_image_head(bytes, *info, m.start)) {
        check(head->build_id.size() % 2 == 0, "a build ID of odd length");
      }
    }
    for (const core::Segment& s : info->segments) {
      if (auto m = core::read_memory(bytes, *info, s.vaddr, 16)) {
        check(m->data() >= data && m->data() + m->size() <= data + size, "memory outside the core");
      }
    }
    if (info->auxv && info->auxv->execfn != 0) {
      (void)core::read_string(bytes, *info, info->auxv->execfn, 4096);  // must not crash
    }
  }
  (void)core::file_image_head(bytes);  // must not crash
  std::size_t total = 0;
  core::CoreSink sink{&total, [](void* c, core::Bytes piece) {
                        *static_cast<std::size_t*>(c) += piece.size();
                        // A bomb stops at a bound instead of filling the memory.
                        return *static_cast<std::size_t*>(c) < (std::size_t{64} << 20);
                      }};
  (void)core::extract_bundle_core(bytes, sink);  // must not crash
  return 0;
}
