/*
 * Tests `receive`, which copies a package from a source into the cache's incoming area, hands the
 * staged file with its SHA-256 checksum and byte count to the controller, and returns the
 * controller's answer or a failure text. `FakeController` answers the begin and done requests on
 * its own thread and records them in `seen`, and `UploadFixture` builds a cache with a 100-byte
 * package limit over a budget. Every case ends by checking that the incoming directory is empty
 * and the budget is back to zero once the staged upload is dropped.
 */
#include "upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "test_util.h"

namespace gate::upload {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Package limit given to the cache; the HTTP framing cases are written as offsets from it.
constexpr std::uint64_t kLimit = 100;

// Digest failures are reported through EXPECT_EQ rather than thrown, so a broken digest fails the
// test but still returns the zeroed checksum.
session::Checksum sha256(std::string_view bytes) {
  session::Checksum c{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), c.data(), &len, EVP_sha256(), nullptr), 1);
  return c;
}

// Views the string's own storage without copying, so the string must outlive every read of the
// span; each test keeps `bytes` alive for the whole `receive` call.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The error_code overloads keep this from throwing: a directory the cache never created counts as
// 0 entries, and a failed iterator yields the end iterator, so the distance is 0 as well.
std::size_t count_in(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), {}));
}

// Answers the requests of one upload on its own thread: the ticket for
// UploadBeginRequest, then `done_answer` for UploadDoneRequest, keeping the staged upload.
class FakeController {
 public:
  // `channels_` is declared before `thread_`, so the channels exist before `serve` first touches
  // them; swapping the two members would let the thread read an unbuilt inbox. With
  // `cancel_ticket` set, the ticket's cancel flag starts raised.
  explicit FakeController(controller::Reply done_answer, bool cancel_ticket = false)
      : channels_(controller::make_channels()),
        thread_(
            [this, answer = std::move(done_answer), cancel_ticket](std::stop_token stop) mutable {
              serve(stop, std::move(answer), cancel_ticket);
            }) {}
  // The stop request also ends a pending `wait_pop`, because `serve` passes the same stop token
  // into it, so the join does not wait out the 30 s deadline.
  ~FakeController() {
    thread_.request_stop();
    thread_.join();
  }

  const controller::Channels& channels() const { return channels_; }
  // Read after the upload returned.
  std::optional<session::StagedUpload> staged;
  // Entries are "begin <transport>" and "done <generation> <transport>" in arrival order. They are
  // written by the serving thread, so the test reads them only after `receive` has returned.
  std::vector<std::string> seen;

 private:
  void serve(std::stop_token stop, controller::Reply done_answer, bool cancel_ticket) {
    while (!stop.stop_requested()) {
      // The 30 s deadline only bounds one wait; a timeout or a stop yields nothing, and the loop
      // re-checks the stop request.
      auto m = channels_.inbox->wait_pop(MonoClock::now() + std::chrono::seconds(30), stop);
      if (!m) continue;
      auto* request = std::get_if<controller::RequestMessage>(&m->kind);
      if (request == nullptr) continue;  // TicketReleased
      const std::string_view over = store::transport_name(request->transport);
      if (std::holds_alternative<controller::UploadBeginRequest>(request->request)) {
        seen.push_back(fmt::format("begin {}", over));
        auto flag = session::make_cancel_flag();
        flag->store(cancel_ticket);
        // The generation 4 given here comes back in the done request, which is why the expected
        // entries read "done 4 ...".
        request->reply.send(controller::UploadTicket(channels_.inbox, "7", flag, 4));
      } else if (auto* done = std::get_if<controller::UploadDoneRequest>(&request->request)) {
        seen.push_back(fmt::format("done {} {}", done->generation, over));
        // Keeping the staged upload keeps its file open in the incoming directory until the test
        // resets `staged`, which lets the test see the controller holding it.
        staged = std::move(done->staged);
        request->reply.send(std::move(done_answer));
      }
    }
  }

  controller::Channels channels_;
  std::jthread thread_;
};

// A data directory with a cache of small limits over an injected budget, and
// an empty command environment unless a test puts a scanner stub on its PATH.
struct UploadFixture {
  // The cache refuses packages over `kLimit` bytes, and its reservations come out of `budget`, so
  // tests can check `used()` afterwards.
  explicit UploadFixture(std::uint64_t budget_max = 1000)
      : budget(std::make_shared<budget::Budget>(budget_max)) {
    fwcache::Limits limits;
    limits.max_package_bytes = kLimit;
    cache = std::make_shared<fwcache::PackageCache>(tmp.sub("data"), "fw_main", limits, budget,
                                                    std::make_shared<FakeClock>());
  }

  // With no PATH entry in the environment, no scanner binary can be found, so a Hailo check that
  // runs finds no accelerator.
  Context context(const controller::Channels& channels,
                  std::vector<std::string> environ_entries = {}) const {
    return Context{cache, channels, ops::make_context(environ_entries, ""),
                   std::chrono::seconds(5)};
  }

  TempDir tmp;
  std::shared_ptr<budget::Budget> budget;
  std::shared_ptr<fwcache::PackageCache> cache;
};

TEST(Upload, HandsTheStagedPackageToTheControllerAndReturnsItsAnswer) {
  struct Case {
    const char* name;
    controller::Reply answer;
    store::Transport transport;
    HailoCheck hailo;
    bool abandon;
    std::expected<ops::HailoVerdict, std::string> want;
    std::vector<std::string> seen;
  };
  const std::string kMissing = "Entry point does not exist, make sure FWP was extracted first";
  Case cases[] = {
      {"usb",
       controller::Done{},
       store::Transport::Usb,
       HailoCheck::Skip,
       false,
       ops::HailoVerdict::Compatible,
       {"begin usb", "done 4 usb"}},
      {"http without an accelerator",
       controller::Done{},
       store::Transport::Http,
       HailoCheck::Run,
       false,
       ops::HailoVerdict::Compatible,
       {"begin http", "done 4 http"}},
      {"controller error unchanged",
       controller::Failure{kMissing},
       store::Transport::Http,
       HailoCheck::Run,
       false,
       std::unexpected(kMissing),
       {"begin http", "done 4 http"}},
      {"abandoned before the end",
       controller::Done{},
       store::Transport::Usb,
       HailoCheck::Skip,
       true,
       std::unexpected("Session with given id: 7 does not exist"),
       {"begin usb"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    const std::string bytes(40, 'q');
    // The reply is moved out of the case, which is why the case array is not const.
    FakeController ctl(std::move(c.answer), c.abandon);
    MemorySource source(as_bytes(bytes));
    // An empty environment: no accelerator scanner can be found.
    auto got = receive(f.context(ctl.channels()), {"7", c.transport, c.hailo, 40}, source);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ctl.seen, c.seen);
    // Only a case that reached the done request has a staged upload. Its file is still the one
    // entry in the incoming directory until `staged` is reset.
    if (c.seen.size() == 2) {
      ASSERT_TRUE(ctl.staged.has_value());
      EXPECT_EQ(ctl.staged->checksum, sha256(bytes));
      EXPECT_EQ(ctl.staged->bytes, 40u);
      ASSERT_NE(ctl.staged->file, nullptr);
      EXPECT_EQ(count_in(f.cache->incoming_dir()), 1u) << "the controller owns the staged file";
      ctl.staged.reset();
    }
    // This holds for the abandoned case too: a ticket cancelled before the end leaves no file and
    // no reservation behind.
    EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
    EXPECT_EQ(f.budget->used(), 0u);
  }
}

// Over HTTP the declared size is the request's Content-Length, framing
// included; the limit applies to the package's own bytes.
TEST(Upload, HttpLengthCarriesTheFramingAndTheLimitCountsThePackage) {
  struct Case {
    const char* name;
    store::Transport transport;
    std::uint64_t declared;
    std::size_t sent;
    std::optional<std::string> error;  // nothing: accepted
  };
  // For HTTP, declared minus sent is the framing. The limit error names the counted package bytes
  // (101) while the framing fits, and names the declared length once it passes the allowance (100
  // + kFramingAllowance + 1 = 65637). USB declares the package alone, so 101 is refused before any
  // byte is read.
  const Case cases[] = {
      {"exactly the limit inside its framing", store::Transport::Http, kLimit + 180, kLimit,
       std::nullopt},
      {"length at the framing allowance", store::Transport::Http, kLimit + kFramingAllowance, 10,
       std::nullopt},
      {"one byte over the limit", store::Transport::Http, kLimit + 181, kLimit + 1,
       "FWP of 101 bytes is larger than the limit of 100 bytes"},
      {"length past the framing allowance", store::Transport::Http, kLimit + kFramingAllowance + 1,
       10, "FWP of 65637 bytes is larger than the limit of 100 bytes"},
      {"usb declares the package itself", store::Transport::Usb, kLimit + 1, 10,
       "FWP of 101 bytes is larger than the limit of 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of exactly the limit: a reservation of the whole
    // Content-Length would find no room.
    UploadFixture f(kLimit);
    const std::string bytes(c.sent, 'q');
    FakeController ctl(controller::Done{});
    MemorySource source(as_bytes(bytes));
    auto got = receive(f.context(ctl.channels()), {"7", c.transport, HailoCheck::Skip, c.declared},
                       source);
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error));
      // A refusal happens before the done request, so the fake saw only "begin".
      EXPECT_EQ(ctl.seen.size(), 1u) << "only the ticket was taken";
    } else {
      EXPECT_EQ(got, ops::HailoVerdict::Compatible);
      ASSERT_TRUE(ctl.staged.has_value());
      // The staged size is the bytes actually sent, not the declared Content-Length.
      EXPECT_EQ(ctl.staged->bytes, c.sent);
      ctl.staged.reset();
    }
    EXPECT_EQ(count_in(f.cache->incoming_dir()), 0u);
    EXPECT_EQ(f.budget->used(), 0u);
  }
}

// The Hailo check follows the caller's flag, not the transport: with a device
// present and an entry binary built against the old runtime, only an upload
// that asks for the check is refused.
TEST(Upload, HailoCheckRunsOnlyWhenTheCallerAsksForIt) {
  struct Case {
    const char* name;
    store::Transport transport;
    HailoCheck hailo;
    ops::HailoVerdict want;
    bool scanned;
  };
  const Case cases[] = {
      {"http checked", store::Transport::Http, HailoCheck::Run, ops::HailoVerdict::Incompatible,
       true},
      {"http told to skip", store::Transport::Http, HailoCheck::Skip, ops::HailoVerdict::Compatible,
       false},
      {"usb skips", store::Transport::Usb, HailoCheck::Skip, ops::HailoVerdict::Compatible, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    const std::string bytes(30, 'h');
    // Where the extraction would have put the entry binary.
    testing::write_file(f.cache->entry_binary_path(sha256(bytes)),
                        std::string("x libhailort.so.4.10.0") + '\0');
    const std::string calls = f.tmp.sub("calls");
    // The stub scanner appends "scan" to the `calls` file and reports a device, so the file exists
    // only if the check ran the scanner.
    testing::write_file(f.tmp.path() / "bin" / "hailortcli",
                        "#!/bin/sh\necho scan >> '" + calls + "'\necho 'Device: 0'\n");
    // The stub must be executable to be found through PATH.
    ASSERT_EQ(::chmod((f.tmp.path() / "bin" / "hailortcli").c_str(), 0755), 0);
    FakeController ctl(controller::Done{});
    MemorySource source(as_bytes(bytes));
    // No declared size is given here, so none is checked against the limit.
    auto got = receive(f.context(ctl.channels(), {"PATH=" + f.tmp.sub("bin")}),
                       {"7", c.transport, c.hailo, std::nullopt}, source);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fs::exists(calls), c.scanned);
    ctl.staged.reset();
  }
}

}  // namespace
}  // namespace gate::upload
