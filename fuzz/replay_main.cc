// Replays a fuzz target's committed corpus without libFuzzer, so that the GCC
// builds (and their sanitizers) run every seed as an ordinary test. Arguments
// are files or directories of seeds; directories are read one level deep.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int seeds = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (!entry.is_regular_file()) continue;
        failures += run_file(entry.path());
        ++seeds;
      }
    } else {
      failures += run_file(arg);
      ++seeds;
    }
  }
  std::printf("replayed %d seeds\n", seeds);
  // An empty corpus means the seeds were lost: that must not pass silently.
  return failures == 0 && seeds > 0 ? 0 : 1;
}
