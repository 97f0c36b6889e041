// Any bytes in: the windowed executable search agrees with a search of the
// whole buffer, however the reads are cut. The first byte chooses the window
// size and a seed for the read lengths, so that names cut by a window's end
// and short reads are both explored. Aborts when the two disagree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knob = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small windows make boundaries frequent; the production window is covered
  // by one knob value.
  const std::size_t window = knob == 0xFF ? gate::ops::kHailoWindow : 65 + (knob & 0x3F);
  std::uint32_t state = knob | 1u;
  std::size_t offset = 0;
  auto read = [&](char* buf, std::size_t len) -> gate::Result<std::size_t> {
    state = state * 1103515245u + 12345u;
    const std::size_t want = 1 + (state >> 16) % len;
    const std::size_t n = std::min({want, len, bytes.size() - offset});
    std::copy_n(bytes.data() + offset, n, buf);
    offset += n;
    return n;
  };
  auto windowed = gate::ops::hailo_scan(read, window);
  if (!windowed) std::abort();
  if (*windowed != gate::ops::hailo_scan_whole(bytes)) std::abort();
  return 0;
}
