/*
 * Implements the shared test helpers: a self-removing temporary directory, whole-file writing and
 * reading, line splitting, a scoped environment variable, and a pidfd-based wait for a process's
 * end. Filesystem errors go through error codes, so destructors never throw.
 */
#include "test_util.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace gate::testing {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // If the standard lookup fails, for example because TMPDIR names a missing directory, /tmp is
  // used.
  if (ec) base = "/tmp";
  std::string pattern = (base / "gate-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `pattern`'s own buffer; without a directory no test can run, so
  // the process stops.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    std::abort();
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(std::string_view relative) const { return (path_ / relative).string(); }

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // A failure here is not checked by itself; it shows up as the failed write below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // ASSERT in a void helper returns only from this function, not from the calling test.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Skips the line feed. "a\n\nb" gives "a", "", "b", and a final line feed ends the loop
    // without an empty line.
    start = end + 1;
  }
  return lines;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is read before any change, so the destructor can restore it; an unset
  // variable leaves previous_ empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  // ESRCH means the process is already gone, which counts as ended; any other failure counts as
  // not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = static_cast<int>(fd), .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    // A pidfd becomes readable when the process ends. After EINTR the full bound starts again.
    ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  // 0 means the bound passed first.
  return ready == 1;
}

}  // namespace gate::testing
