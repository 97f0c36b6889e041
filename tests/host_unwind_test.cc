#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/core_file.h"
#include "host/unwind.h"
#include "test_util.h"

extern char** environ;

namespace gate::host::unwind {
namespace {

namespace fs = std::filesystem;
using gate::testing::read_file;
using gate::testing::TempDir;
using gate::testing::write_file;

Request request(std::string core, std::optional<std::string> package = std::nullopt,
                std::optional<std::string> sysroot = std::nullopt) {
  return Request{std::move(core), std::move(package), std::move(sysroot)};
}

// Runs `argv` (PATH searched) in `cwd` and returns its wait status, or -1
// when it cannot start.
int run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool have(const std::string& program) {
  return run({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

// The first file in `dir` whose name starts with `prefix`.
std::string find_file(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) return e.path().string();
  }
  return {};
}

// The line of crasher.c that holds `text`.
int source_line(std::string_view text) {
  std::ifstream in(GATE_CRASHER_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) return n;
  }
  return -1;
}

// The machine's core pattern when the kernel writes a plain file into the
// crashing process's directory.
bool plain_core_pattern() {
  auto pattern = read_file("/proc/sys/kernel/core_pattern").value_or("|");
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  return !pattern.empty() && pattern.find_first_of("|/%") == std::string::npos;
}

// Functions of `t`'s frames, in order.
std::vector<std::string> functions(const Thread& t) {
  std::vector<std::string> out;
  for (const Frame& f : t.frames) out.push_back(f.function);
  return out;
}

// Whether `want` appears in `have` in this order, one right after another.
bool has_run(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return std::search(have.begin(), have.end(), want.begin(), want.end()) != have.end();
}

const Frame* frame_named(const Thread& t, std::string_view name) {
  for (const Frame& f : t.frames) {
    if (f.function == name) return &f;
  }
  return nullptr;
}

// Checks the crashing worker's stack: the four calls in order, each at its
// line of crasher.c, the inlined one marked.
void expect_worker_stack(const Thread& t) {
  EXPECT_TRUE(has_run(functions(t), {"deepest", "level_three", "level_two", "level_one", "worker"}))
      << ::testing::PrintToString(functions(t));
  EXPECT_EQ(t.frames.front().function, "deepest");
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"deepest", "*where = sink;"},          {"level_three", "  deepest(where);"},
      {"level_two", "  level_three(where);"}, {"level_one", "  level_two(where);"},
      {"worker", "  level_one(NULL);"},
  };
  for (const auto& [name, text] : lines) {
    SCOPED_TRACE(name);
    const Frame* f = frame_named(t, name);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->file.ends_with("host_unwind_crasher.c")) << f->file;
    EXPECT_EQ(f->line, source_line(text));
    EXPECT_EQ(f->inlined, name == "level_two");
  }
  EXPECT_EQ(t.frames.front().found_by, FoundBy::Initial);
}

// A crasher built with -g, crashed on this machine, with its core; then the
// file at the path the core records replaced by another build of the same
// code. pkg/ holds the build that crashed, other/ the other build.
class NativeCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path().string();
    fs::create_directories(d + "/pkg");
    fs::create_directories(d + "/other");
    exe_ = d + "/crasher";
    auto build = [&](const std::string& out, const std::string& variant) {
      return run({"cc", "-g", "-O0", "-pthread", "-DVARIANT=" + variant, "-o", out,
                  GATE_CRASHER_SOURCE}) == 0;
    };
    if (!build(exe_, "1") || !build(d + "/other/crasher", "2")) {
      skip_ = "cannot compile the crasher with cc";
      return;
    }
    fs::copy_file(exe_, d + "/pkg/crasher");
    int status = -1;
    if (plain_core_pattern()) {
      status = run({"sh", "-c", "ulimit -c unlimited && exec ./crasher"}, d);
      core_ = find_file(d, "core");
    } else if (have("gdb")) {
      // A core pattern that pipes elsewhere is the machine's to keep: gdb
      // writes the core of the stopped process instead.
      status = run({"gdb", "-batch", "-nx", "-ex", "run", "-ex", "generate-core-file core", "-ex",
                    "kill", "./crasher"},
                   d);
      core_ = find_file(d, "core");
    }
    if (core_.empty()) {
      skip_ = "no core: the core pattern is not a plain file name and gdb is missing (status " +
              std::to_string(status) + ")";
      return;
    }
    fs::copy_file(d + "/other/crasher", exe_, fs::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string sub(std::string_view s) { return dir_->sub(s); }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string exe_;
  static inline std::string core_;
  static inline std::string skip_;
};

TEST_F(NativeCrash, CrashedThreadFirstThenTheThreadBlockedInASystemCall) {
  auto crash = unwind(request(core_, sub("pkg")));
  ASSERT_TRUE(crash) << crash.error().message;
  EXPECT_EQ(crash->signal, SIGSEGV);
  EXPECT_EQ(signal_code_name(crash->signal, crash->code), "SEGV_MAPERR");
  ASSERT_TRUE(crash->fault_address);
  EXPECT_EQ(*crash->fault_address, 0u);
  ASSERT_EQ(crash->threads.size(), 2u);
  const Thread& worker = crash->threads[0];
  EXPECT_TRUE(worker.crashed);
  EXPECT_EQ(worker.tid, crash->crashed_tid);
  EXPECT_EQ(headline(*crash).rfind(
                "SIGSEGV (SEGV_MAPERR) at 0x0 in thread " + std::to_string(worker.tid), 0),
            0u)
      << headline(*crash);
  expect_worker_stack(worker);
  // The frames above the first are found by CFI, never by guesswork.
  for (const Frame& f : worker.frames) {
    if (f.number > 0) {
      EXPECT_EQ(f.found_by, FoundBy::Cfi) << f.function;
    }
  }

  const Thread& blocked = crash->threads[1];
  EXPECT_FALSE(blocked.crashed);
  EXPECT_EQ(blocked.name, "crasher");  // the main thread carries the process's name
  EXPECT_TRUE(has_run(functions(blocked), {"wait_forever", "main"}))
      << ::testing::PrintToString(functions(blocked));
  EXPECT_TRUE(blocked.frames.front().module.find("libc") != std::string::npos)
      << blocked.frames.front().module;

  const std::string text = format_text(*crash);
  EXPECT_TRUE(text.starts_with(headline(*crash) + "\n")) << text;
  EXPECT_NE(text.find("[crashed]"), std::string::npos) << text;
  EXPECT_NE(text.find("level_two at "), std::string::npos) << text;
  EXPECT_NE(text.find("[inlined]"), std::string::npos) << text;

  const nlohmann::json j = to_json(*crash);
  EXPECT_EQ(j["signal"], "SIGSEGV");
  EXPECT_EQ(j["code"], "SEGV_MAPERR");
  EXPECT_EQ(j["fault_address"], "0x0");
  EXPECT_EQ(j["threads"][0]["crashed"], true);
  EXPECT_EQ(j["threads"][0]["frames"][0]["function"], "deepest");
  EXPECT_EQ(j["threads"][0]["frames"][0]["found_by"], "initial");
}

TEST_F(NativeCrash, AnotherBuildAtTheRecordedPathIsNamedAndNotUsed) {
  auto crash = unwind(request(core_));
  ASSERT_TRUE(crash) << crash.error().message;
  const auto module = std::find_if(crash->modules.begin(), crash->modules.end(),
                                   [](const Module& m) { return m.path == exe_; });
  ASSERT_NE(module, crash->modules.end());
  EXPECT_EQ(module->state, ModuleState::Mismatched);
  EXPECT_EQ(module->file, exe_);
  EXPECT_NE(module->build_id, module->file_build_id);
  // No name from the wrong file: the executable's frames are module+offset.
  const Thread& worker = crash->threads[0];
  EXPECT_EQ(frame_named(worker, "deepest"), nullptr);
  EXPECT_EQ(worker.frames.front().module, exe_);
  EXPECT_TRUE(worker.frames.front().function.empty());
  const std::string text = format_text(*crash);
  EXPECT_NE(text.find("note: " + exe_ + " is another build"), std::string::npos) << text;
  EXPECT_NE(text.find("--sysroot"), std::string::npos) << text;
  EXPECT_NE(text.find("crasher+0x"), std::string::npos) << text;
}

TEST_F(NativeCrash, AMissingModuleLeavesModuleAndOffsetAndSaysWhatToPass) {
  // Nothing at the recorded path for the time of the test.
  fs::rename(exe_, exe_ + ".away");
  struct Back {
    ~Back() { fs::rename(exe_ + ".away", exe_); }
  } back;
  auto crash = unwind(request(core_, std::nullopt, sub("empty-root")));
  ASSERT_TRUE(crash) << crash.error().message;
  const Frame& top = crash->threads[0].frames.front();
  EXPECT_TRUE(top.function.empty());
  EXPECT_EQ(top.module, exe_);
  EXPECT_GT(top.module_offset, 0u);
  const std::string text = format_text(*crash);
  EXPECT_NE(text.find("note: " + exe_ + " not found (build ID "), std::string::npos) << text;
  EXPECT_NE(text.find("pass --sysroot DIR"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("crasher+{:#x}", top.module_offset)), std::string::npos) << text;
  // The host's libc is the same build: it still names the blocked thread's frames.
  EXPECT_TRUE(has_run(functions(crash->threads[1]), {"read"}))
      << ::testing::PrintToString(functions(crash->threads[1]));
}

TEST_F(NativeCrash, TheSysrootGivesTheModuleByItsRecordedPath) {
  // A sysroot holding the build that crashed at the recorded path.
  const std::string root = sub("root");
  fs::create_directories(root + fs::path(exe_).parent_path().string());
  fs::copy_file(sub("pkg/crasher"), root + exe_, fs::copy_options::overwrite_existing);
  auto crash = unwind(request(core_, std::nullopt, root));
  ASSERT_TRUE(crash) << crash.error().message;
  expect_worker_stack(crash->threads[0]);
}

TEST_F(NativeCrash, TheSysrootsDebugFilesNameAStrippedModule) {
  if (!have("strip") || !have("objcopy")) GTEST_SKIP() << "needs strip and objcopy (binutils)";
  // The package ships the program stripped, as boards do; its debug
  // information is in the sysroot by build ID, as a board SDK's debug
  // packages lay it out.
  const std::string build_id = [&] {
    auto crash = unwind(request(core_, sub("pkg")));
    for (const Module& m : crash ? crash->modules : std::vector<Module>{}) {
      if (m.path == exe_) return m.build_id;
    }
    return std::string();
  }();
  ASSERT_GT(build_id.size(), 2u);
  const std::string debug = sub("debug-root/usr/lib/debug/.build-id/" + build_id.substr(0, 2) +
                                "/" + build_id.substr(2) + ".debug");
  fs::create_directories(fs::path(debug).parent_path());
  fs::create_directories(sub("stripped"));
  fs::create_directories(sub("bare-root"));
  ASSERT_EQ(run({"strip", "--strip-all", "-o", sub("stripped/crasher"), sub("pkg/crasher")}), 0);
  ASSERT_EQ(run({"objcopy", "--only-keep-debug", sub("pkg/crasher"), debug}), 0);

  auto bare = unwind(request(core_, sub("stripped"), sub("bare-root")));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(frame_named(bare->threads[0], "deepest"), nullptr)
      << ::testing::PrintToString(functions(bare->threads[0]));

  auto crash = unwind(request(core_, sub("stripped"), sub("debug-root")));
  ASSERT_TRUE(crash) << crash.error().message;
  expect_worker_stack(crash->threads[0]);
}

TEST_F(NativeCrash, CoreInsideACrashBundle) {
  const std::string b = sub("bundle");
  fs::create_directories(b);
  fs::copy_file(core_, b + "/core.4242", fs::copy_options::overwrite_existing);
  write_file(b + "/vantic-gate-stdout.log", "starting\n");
  ASSERT_EQ(run({"tar", "czf", "../bundle.tar.gz", "vantic-gate-stdout.log", "core.4242"}, b), 0);
  // The same tar stream cut in two gzip members, as concatenated gzip files
  // are: read as one stream, as gzip reads them.
  ASSERT_EQ(run({"sh", "-c",
                 "tar cf - vantic-gate-stdout.log core.4242 > ../bundle.tar && "
                 "head -c 100000 ../bundle.tar | gzip > ../two.tar.gz && "
                 "tail -c +100001 ../bundle.tar | gzip >> ../two.tar.gz"},
                b),
            0);
  for (const char* name : {"bundle.tar.gz", "two.tar.gz"}) {
    SCOPED_TRACE(name);
    auto crash = unwind(request(sub(name), sub("pkg")));
    ASSERT_TRUE(crash) << crash.error().message;
    expect_worker_stack(crash->threads[0]);
  }
}

TEST_F(NativeCrash, BadInputsFailWithOneLine) {
  const auto core_bytes = read_file(core_).value();
  write_file(sub("bad/cut"), core_bytes.substr(0, core_bytes.size() / 2));
  write_file(sub("bad/notes-only"), core_bytes.substr(0, 2000));
  write_file(sub("bad/text"), "this is not a core\n");
  write_file(sub("bad/empty"), "");
  write_file(sub("bad/nocore/core.skipped.txt"), "core of 9 bytes is over the 1 byte limit\n");
  ASSERT_EQ(run({"tar", "czf", "../nocore.tar.gz", "core.skipped.txt"}, sub("bad/nocore")), 0);
  write_file(sub("bad/whole/core.4242"), core_bytes);
  ASSERT_EQ(run({"tar", "czf", "../whole.tar.gz", "core.4242"}, sub("bad/whole")), 0);
  const auto bundle = read_file(sub("bad/whole.tar.gz")).value();
  write_file(sub("bad/bundle-cut.tar.gz"), bundle.substr(0, bundle.size() / 2));
  std::string corrupt = bundle;
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
  write_file(sub("bad/bundle-corrupt.tar.gz"), corrupt);
  struct Case {
    std::string name;
    Request request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cut short", request(sub("bad/cut")), "cut short"},
      {"cut inside the notes", request(sub("bad/notes-only")), "cut short"},
      {"an executable, not a core", request(sub("pkg/crasher")), "not a core dump"},
      {"text", request(sub("bad/text")), "neither a core nor a crash bundle"},
      {"empty", request(sub("bad/empty")), "empty"},
      {"missing", request(sub("bad/none")), "No such file"},
      {"bundle cut short", request(sub("bad/bundle-cut.tar.gz")), "gzip stream is cut short"},
      {"bundle corrupt", request(sub("bad/bundle-corrupt.tar.gz")), "the bundle is damaged: "},
      {"bundle without a core", request(sub("bad/nocore.tar.gz")),
       "the bundle holds no core: core of 9 bytes is over the 1 byte limit"},
      {"package of another build", request(core_, sub("other")),
       "the package's crasher does not match the core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto crash = unwind(c.request);
    ASSERT_FALSE(crash);
    EXPECT_NE(crash.error().message.find(c.want), std::string::npos) << crash.error().message;
    EXPECT_EQ(crash.error().message.find('\n'), std::string::npos) << crash.error().message;
  }
}

// An AArch64 firmware built with branch protection (signed return addresses)
// and crashed under qemu's user-mode emulation, which writes a core without
// the kernel's file note: the executable is placed by the auxiliary vector.
TEST(Aarch64Crash, SignedReturnAddressesAndNoFileNote) {
  if (!have("aarch64-linux-gnu-gcc") || !have("qemu-aarch64-static")) {
    GTEST_SKIP() << "needs aarch64-linux-gnu-gcc and qemu-aarch64-static (scripts/deps.sh arm64)";
  }
  TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(d + "/pkg");
  ASSERT_EQ(run({"aarch64-linux-gnu-gcc", "-g", "-O0", "-pthread", "-static",
                 "-mbranch-protection=standard", "-o", d + "/pkg/crasher", GATE_CRASHER_SOURCE}),
            0);
  // qemu writes the emulated program's core, then dies of the same signal
  // itself; a directory in the way of a core named "core" keeps the kernel
  // from writing qemu's own, much larger one.
  fs::create_directories(d + "/core");
  const int status =
      run({"sh", "-c", "ulimit -c unlimited && exec qemu-aarch64-static pkg/crasher"}, d);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string core = find_file(d, "qemu_");
  ASSERT_FALSE(core.empty());

  auto crash = unwind(request(core, d + "/pkg"));
  ASSERT_TRUE(crash) << crash.error().message;
  EXPECT_EQ(crash->machine, "aarch64");
  EXPECT_EQ(crash->signal, SIGSEGV);
  const Thread& worker = crash->threads[0];
  expect_worker_stack(worker);
  // A stripped return address is looked up once: no frame is repeated.
  for (std::size_t i = 1; i < worker.frames.size(); ++i) {
    EXPECT_FALSE(worker.frames[i].pc == worker.frames[i - 1].pc && !worker.frames[i - 1].inlined)
        << "frame " << i << " repeats " << worker.frames[i].function;
  }
  ASSERT_GE(crash->threads.size(), 2u);
  EXPECT_TRUE(has_run(functions(crash->threads[1]), {"wait_forever", "main"}))
      << ::testing::PrintToString(functions(crash->threads[1]));
}

}  // namespace
}  // namespace gate::host::unwind
