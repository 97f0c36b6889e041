#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adopt.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/fs.h"
#include "board.h"
#include "budget.h"
#include "bundle.h"
#include "controller.h"
#include "crashes.h"
#include "discovery.h"
#include "firmware_proc.h"
#include "fwcache.h"
#include "http/api.h"
#include "jobs.h"
#include "log.h"
#include "notify.h"
#include "ops.h"
#include "osupdate.h"
#include "session.h"
#include "store.h"
#include "upload.h"
#include "usb/commands.h"
#include "usb/link.h"
#include "version.h"

namespace gate::daemon {
namespace {

constexpr std::string_view kLog = "vantic_gate::daemon";

// How long killed firmware may take to disappear, and how often kill-sessions
// looks again meanwhile.
constexpr std::chrono::seconds kKillWait{5};
constexpr std::chrono::milliseconds kKillRecheck{20};

// One plain line (not a log line) on an operator's terminal. Nothing is left
// to report a failed write to.
void say(int fd, const std::string& line) { (void)write_all(fd, line + "\n"); }

// A zombie has died already; only its parent's wait is missing, and counting
// it would report firmware that SIGKILL did end as a survivor.
bool alive(const firmware::FirmwareHandle& h) {
  std::optional<firmware::ProcStat> st = firmware::same_process(h.ident());
  return st && !st->zombie;
}

// Read as it is on the running system, never under rootDir.
constexpr std::string_view kOsRelease = "/etc/os-release";

// The main thread, and the transports that are not served yet, wait here for
// the process to end. pause() returns only for a handled signal.
[[noreturn]] void park_forever() {
  for (;;) (void)::pause();  // always -1/EINTR; nothing to act on
}

// Starts a daemon thread that runs for the life of the process. Other threads
// already run, so a failure ends the process at once instead of unwinding
// start-up under them.
void start_thread(std::string name, std::function<void()> body) {
  Result<std::thread> thread = log::spawn_thread(std::move(name), std::move(body));
  if (!thread) {
    say(STDERR_FILENO, fmt::format("spawn a gate thread: {}", thread.error().message));
    std::_Exit(static_cast<int>(ExitCode::ThreadSpawn));
  }
  thread->detach();
}

}  // namespace

ExitCode run_daemon(std::shared_ptr<const config::Config> config) {
  // Before any thread exists, so that every thread inherits the block and the
  // USB deadline's signal, or a stray one, interrupts the `usb` thread alone.
  usb::block_wakeup_signal();
  const config::Config& cfg = *config;
  log::set_max_level(cfg.logging_level);
  const board::BoardProfile& profile = board::detect_board(cfg);
  board::ensure_agent_marker(profile, cfg.root_dir);
  std::string serial = board::device_serial(cfg, profile);

  const std::string& runtime = cfg.temp_dir;
  if (Status made = store::make_dirs(runtime); !made) {
    GATE_LOG(Error, kLog, "cannot create the runtime directory {}: {}", runtime,
             made.error().message);
    return ExitCode::Failure;
  }
  // Held until the process ends: a second daemon and --kill-sessions test it.
  Result<UniqueFd> runtime_lock = lock_dir(runtime);
  if (!runtime_lock) {
    GATE_LOG(Error, kLog, "another gate owns {} ({}); exiting", runtime,
             runtime_lock.error().message);
    return ExitCode::Locked;
  }
  std::expected<DataDir, ExitCode> data = take_data_dir(cfg);
  if (!data) return data.error();
  const std::string& data_dir = data->path;

  for (const std::string& dir : {runtime, store::join_path(runtime, store::kSessionsDir), data_dir,
                                 store::join_path(data_dir, store::kIncomingDir),
                                 store::join_path(data_dir, store::kFwcacheDir),
                                 store::join_path(data_dir, store::kCrashesDir)}) {
    if (Status made = store::make_dirs(dir); !made) {
      GATE_LOG(Error, kLog, "cannot create the gate's directories under {} and {}: {}", runtime,
               data_dir, made.error().message);
      return ExitCode::Failure;
    }
  }

  if (std::size_t n = remove_tmp_leftovers(runtime, std::string(kSystemTmp)); n > 0) {
    GATE_LOG(Warn, kLog, "removed {} directories the Python gate left in /tmp", n);
  }

  const std::string entry_binary = cfg.entry_binary.value_or(std::string(profile.entry_binary));
  const budget::Budgets budgets =
      budget::make_budgets(runtime, data_dir, cfg.limits.runtime_budget_bytes,
                           cfg.limits.data_max_bytes, cfg.limits.data_min_free_bytes);

  Result<std::unique_ptr<crashes::CrashStore>> opened_store = crashes::CrashStore::open(
      store::join_path(data_dir, store::kCrashesDir), cfg.limits.crash_bundles_kept, budgets.data);
  if (!opened_store) {
    GATE_LOG(Error, kLog, "cannot open the package cache or the crash bundles: {}",
             opened_store.error().message);
    return ExitCode::Failure;
  }
  std::shared_ptr<crashes::CrashStore> crash_store = std::move(*opened_store);

  const auto clock = std::make_shared<const SystemClock>();
  // The first load only tells the cache which entries firmware may still run
  // from, so that opening it spares them.
  Result<std::shared_ptr<fwcache::PackageCache>> cache = fwcache::open_cache(
      data_dir, entry_binary, fwcache::limits_from(cfg.limits), budgets.data,
      fwcache::claimed_checksums(store::load_sessions(runtime).sessions), clock);
  if (!cache) {
    GATE_LOG(Error, kLog, "cannot open the package cache or the crash bundles: {}",
             cache.error().message);
    return ExitCode::Failure;
  }

  store::LoadResult loaded = store::load_sessions(runtime);
  for (const std::string& dir : loaded.remove) {
    GATE_LOG(Warn, kLog, "removing unreadable session directory {}", dir);
    store::remove_quietly(dir);
  }

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  Result<std::string> exe = own_executable();
  if (!exe) {
    GATE_LOG(Error, kLog, "cannot find the gate's own binary: {}", exe.error().message);
    return ExitCode::Failure;
  }
  auto context =
      std::make_shared<const ops::CommandContext>(ops::make_context(environment, std::move(*exe)));
  // Not under rootDir: the OS version is the running system's, not the board
  // tree's.
  std::string os_version = read_os_version(std::string(kOsRelease));
  auto identity = std::make_shared<const board::DeviceIdentity>(
      board::make_identity(cfg, profile, std::move(serial), std::move(os_version)));

  controller::Channels channels = controller::make_channels();
  jobs::JobSetup job_setup;
  job_setup.config = config;
  job_setup.board = &profile;
  job_setup.channels = channels;
  job_setup.cache = *cache;
  job_setup.crashes = crash_store;
  job_setup.data_budget = budgets.data;
  job_setup.context = context;
  job_setup.clock = clock;
  job_setup.entry_binary = entry_binary;
  job_setup.watch.log_keep_bytes = cfg.limits.log_keep_bytes;
  job_setup.watch.log_trim_bytes = cfg.limits.log_trim_bytes;
  job_setup.build_bundle = bundle::build_bundle;

  controller::Setup setup;
  setup.runtime_dir = runtime;
  setup.camera_service = profile.camera_service;
  setup.needs_setup = [&profile, root = cfg.root_dir] { return board::needs_setup(profile, root); };
  setup.log_trim_bytes = cfg.limits.log_trim_bytes;
  setup.runtime_budget = budgets.runtime;
  setup.clock = clock;
  setup.time_origin = notify::time_origin();
  setup.cache = *cache;
  setup.jobs = jobs::make_job_runner(std::move(job_setup));
  adopt::AdoptSetup adopt_setup;
  adopt_setup.crashes = crash_store;
  std::shared_ptr<controller::Controller> controller =
      adopt::build_controller(std::move(setup), adopt_setup, channels, std::move(loaded.sessions));

  // The controller never stops: the gate ends by a signal.
  start_thread("controller", [controller] { controller->run(std::stop_token()); });
  start_thread("discovery", [config, identity, channels] {
    discovery::discovery_thread(config, identity, channels);
  });
  auto api = std::make_shared<const http::ApiContext>(http::ApiContext{
      .channels = channels,
      .identity = identity,
      .max_json_body_bytes = cfg.limits.max_json_body_bytes,
      .upload = upload::Context{*cache, channels, *context, cfg.limits.command_timeout},
      .update_state = std::make_shared<osupdate::SharedUpdateState>(),
      .update_settings = osupdate::default_settings(cfg.root_dir, context->env),
      .runtime_dir = runtime,
      .crashes = crash_store,
      .follow_idle_lifetime = cfg.limits.follow_idle_timeout,
  });
  start_thread("http", [config, api] { http::http_thread(config, api); });
  if (profile.usb) {
    auto usb_setup = std::make_shared<const usb::CommandSetup>(usb::CommandSetup{
        .channels = channels,
        .identity = identity,
        .upload = api->upload,
        .json_budget = cfg.limits.usb_json_budget_bytes,
    });
    start_thread("usb", [config, usb_setup] {
      usb::run_usb_link(config->usb_endpoint_dir,
                        [usb_setup](usb::Command command, std::uint32_t length, usb::Link& link) {
                          return usb::execute(*usb_setup, command, length, link);
                        });
    });
  }

  // The listeners may still be binding; the service manager only needs to
  // know that start-up is over.
  notify::notify(notify::kReady);
  GATE_LOG(Info, kLog, "gate {} ready on board {}", kGateVersion, profile.name);
  start_thread("sd-notify", [heartbeat = channels.heartbeat] { notify::watchdog_loop(heartbeat); });
  park_forever();
}

ExitCode run_kill_sessions(std::shared_ptr<const config::Config> config) {
  const std::string& runtime = config->temp_dir;

  // The daemon's owner lock, held until this command returns, so that a gate
  // starting meanwhile fails instead of adopting sessions being torn down.
  const std::string lock_path = store::join_path(runtime, store::kLockFile);
  UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  int lock_err = lock ? 0 : errno;
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) lock_err = errno;
  if (lock_err == EWOULDBLOCK) {
    say(STDERR_FILENO, fmt::format("a gate is running on {}; stop it first (systemctl stop "
                                   "vantic_gate), then run --kill-sessions",
                                   runtime));
    return ExitCode::Locked;
  }
  // A missing runtime directory means no gate ran since boot: nothing to
  // exclude, and /proc is still scanned.
  if (lock_err != 0 && !(lock_err == ENOENT && !lock)) {
    say(STDERR_FILENO, fmt::format("cannot lock {}: {}; nothing was killed or removed", lock_path,
                                   os_error_text(lock_err)));
    return ExitCode::Failure;
  }

  std::vector<firmware::FirmwareHandle> kill_list;
  std::vector<std::uint32_t> listed;
  auto add = [&](const firmware::ProcIdent& ident) {
    if (std::optional<firmware::FirmwareHandle> h = firmware::attach(ident)) {
      listed.push_back(ident.pid);
      kill_list.push_back(std::move(*h));
    }
  };

  for (const store::LoadedSession& s : store::load_sessions(runtime).sessions) {
    if (!s.run || s.exit) continue;
    add({static_cast<std::uint32_t>(s.run->firmware_pid), s.run->start_ticks});
  }

  const board::BoardProfile& profile = board::detect_board(*config);
  const std::string entry = config->entry_binary.value_or(std::string(profile.entry_binary));
  const std::string data_dirs[] = {config->data_dir,
                                   store::join_path(runtime, store::kFallbackDataDir)};
  for (const std::string& data : data_dirs) {
    const std::vector<firmware::Stray> strays =
        firmware::find_strays(entry, store::join_path(data, store::kFwcacheDir), listed);
    for (const firmware::Stray& stray : strays) add({stray.pid, stray.start_ticks});
  }

  for (const firmware::FirmwareHandle& h : kill_list) {
    if (Status sent = firmware::signal(h, session::Sig::Kill); !sent) {
      GATE_LOG(Error, kLog, "cannot kill firmware {}: {}", h.ident().pid, sent.error().message);
    }
  }

  const SystemClock clock;
  const MonoTime deadline = clock.now() + kKillWait;
  for (;;) {
    bool any_alive = false;
    for (const firmware::FirmwareHandle& h : kill_list) {
      if (alive(h)) {
        any_alive = true;
        break;
      }
    }
    if (!any_alive || clock.now() >= deadline) break;
    std::this_thread::sleep_for(kKillRecheck);
  }
  std::vector<std::uint32_t> survivors;
  for (const firmware::FirmwareHandle& h : kill_list) {
    if (alive(h)) survivors.push_back(h.ident().pid);
  }

  // Emptied whether or not something survived: the records of killed
  // firmware must not be adopted by the next gate.
  const std::string sessions = store::join_path(runtime, store::kSessionsDir);
  if (Result<std::vector<std::string>> names = store::list_names(sessions)) {
    for (const std::string& name : *names) store::remove_quietly(store::join_path(sessions, name));
  }

  if (!survivors.empty()) {
    say(STDERR_FILENO, fmt::format("firmware processes [{}] are still alive {} s after SIGKILL",
                                   fmt::join(survivors, ", "), kKillWait.count()));
    return ExitCode::Failure;
  }
  say(STDOUT_FILENO,
      fmt::format("killed {} firmware processes, cleared {}", kill_list.size(), sessions));
  return ExitCode::Success;
}

}  // namespace gate::daemon
