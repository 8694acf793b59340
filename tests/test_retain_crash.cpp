// Retained values survive a kill at any moment. A child process runs the PLC at a 1 ms tick
// with retained variables that change every cycle and is killed with SIGKILL at a random
// moment; the next child starts from the files it left and must restore exactly the newest
// complete save: never an older one, never a mix of two, never the defaults once a save has
// completed.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "blocks/iec_cells.h"
#include "karvon.h"
#include "karvon_app.h"
#include "platform/test_hooks.h"
#include "runtime/internal.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// 16 KiB of retained data, so that a save takes long enough to be cut short now and then.
constexpr uint32_t kRetainedRows = 4096;
constexpr VariableType kReferenceTo4Bytes = 20;
constexpr const char *kBuildId = "0123456789ABCDEF";

// What the child tells the parent, one record per write (atomic on a pipe).
struct Report {
  uint32_t kind;
  uint32_t valid;      // restore: a valid file was found
  uint32_t low, high;  // restore: the smallest and largest restored value; save: its tick
};
enum : uint32_t { kRestored = 1, kSaved = 2 };

ReferenceCell<uint32_t> cells[kRetainedRows];
VariableDescriptor rows[kRetainedRows];
uint32_t restored[kRetainedRows];
RetainedCell room[kRetainedRows];
int report_fd = -1;

void send(const Report &report) {
  if (write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
    _exit(4);
}

// On the saving thread, right after a save reached the disk: the smallest and largest value of
// its rows, which all held the tick of the cycle that saved.
void report_save(const void *data, uint32_t size) {
  Report report{kSaved, 1, UINT32_MAX, 0};
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint32_t at = 0; bytes != nullptr && at + 4 <= size; at += 4) {
    uint32_t value;
    std::memcpy(&value, bytes + at, 4);
    report.low = std::min(report.low, value);
    report.high = std::max(report.high, value);
  }
  if (bytes == nullptr)
    report.low = report.high = plc_load(__tick);
  send(report);
}

void point_rows_at(uint32_t *(*target)(uint32_t)) {
  for (uint32_t i = 0; i < kRetainedRows; ++i) {
    cells[i].target = target(i);
    cells[i].flags = CELL_RETAIN;
    rows[i] = {&cells[i], kReferenceTo4Bytes};
  }
  retain_use_table(rows, kRetainedRows, room, kRetainedRows);
}

[[noreturn]] void run_child(int fd) {
  report_fd = fd;
  PLC_ID = kBuildId;

  // A fresh start of the retain unit restores into a place of its own for each row, so that a
  // mix of two saves shows.
  point_rows_at([](uint32_t i) { return &restored[i]; });
  uint32_t warnings = GetLogCount(1);
  retain_start();
  Report restore{kRestored, GetLogCount(1) == warnings ? 1u : 0u, restored[0], restored[0]};
  for (uint32_t value : restored) {
    restore.low = std::min(restore.low, value);
    restore.high = std::max(restore.high, value);
  }
  send(restore);
  CleanupRetain();

  // Then the PLC runs with every row reading the cycle counter: each save holds one tick in
  // every row, and the ticks go on from the restored one.
  point_rows_at([](uint32_t) { return &__tick; });
  retain_save_completed = report_save;
  common_ticktime__ = 1000000;
  if (startPLC(0, nullptr) != 0)
    _exit(2);
  // The monotonic clock runs 600 ms per handed-over buffer, so a save falls every other cycle.
  suspendDebug(0);
  resumeDebug();
  for (;;) {
    uint32_t tick = 0, size = 0;
    void *data = nullptr;
    if (GetDebugData(&tick, &size, &data) != 0)
      _exit(3);
    seam_advance_monotonic_ms(600);
    FreeDebugData();
  }
}

// False at the end of the stream. A child that stops reporting for a long while is stuck, and
// the test says so rather than hang.
// The child is this test program started afresh, so that it inherits no lock or thread of the
// parent process; it runs the test below, whose set-up turns into the child's work.
constexpr const char *kChildVariable = "KARVON_RETAIN_CRASH_CHILD_FD";

class CrashChild : public ::testing::Environment {
 public:
  explicit CrashChild(int fd) : fd_(fd) {}
  void SetUp() override { run_child(fd_); }

 private:
  int fd_;
};

[[maybe_unused]] const bool crash_child = [] {
  const char *fd = std::getenv(kChildVariable);
  if (fd != nullptr)
    ::testing::AddGlobalTestEnvironment(new CrashChild(std::atoi(fd)));
  return fd != nullptr;
}();

pid_t start_child(int report_fd, int read_fd) {
  std::string fd = std::to_string(report_fd);
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  setenv(kChildVariable, fd.c_str(), 1);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(read_fd);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    char *argv[] = {const_cast<char *>("karvon_tests"), filter.data(), nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  unsetenv(kChildVariable);
  return child;
}

bool receive(int fd, Report &report) {
  auto *bytes = reinterpret_cast<char *>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    pollfd readable{fd, POLLIN, 0};
    int ready = poll(&readable, 1, 30000);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      ADD_FAILURE() << "the child reported nothing for 30 s";
      return false;
    }
    ssize_t n = read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

unsigned env_or(const char *name, unsigned fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0))
                                          : fallback;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kDefaultRuns = 100;
#else
constexpr unsigned kDefaultRuns = 200;
#endif

// The kill fell into a save: the main file was moved aside or is cut short.
bool save_was_cut_short() {
  FILE *main = fopen(rb_file, "rb");
  if (main == nullptr)
    return fs::exists(rb_file_bckp);
  bool cut = CheckFileCRC(main) == 0;
  fclose(main);
  return cut;
}

TEST(RetainCrash, KillAtRandomMomentsKeepsTheNewestCompleteSave) {
  const unsigned runs = env_or("KARVON_RETAIN_CRASH_RUNS", kDefaultRuns);
  const unsigned seed = env_or("KARVON_RETAIN_CRASH_SEED", std::random_device{}());
  printf("retain crash test: %u kills, seed %u (KARVON_RETAIN_CRASH_SEED replays it)\n", runs,
         seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  ScopedTempDir dir("karvon_retain_crash_");  // the children start in it

  bool saved = false;      // a save is known to be complete
  uint32_t newest = 0;     // the tick of the newest save known to be complete
  unsigned cut_short = 0;  // kills that fell into a save
  // One child more than kills: the last one only checks the last kill.
  for (unsigned run = 0; run <= runs && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = start_child(pipe_fds[1], pipe_fds[0]);
    ASSERT_GE(child, 0);
    close(pipe_fds[1]);
    const int from_child = pipe_fds[0];

    Report report{};
    if (receive(from_child, report) && report.kind == kRestored) {
      EXPECT_EQ(report.low, report.high) << "a mix of saves was restored";
      if (saved) {
        EXPECT_EQ(report.valid, 1u) << "defaults after a completed save";
        EXPECT_GE(report.low, newest) << "an older save than the newest complete one";
      }
      if (report.valid == 1 && report.low >= newest) {
        saved = true;  // found on disk, so complete, though maybe never reported
        newest = report.low;
      }
    } else {
      ADD_FAILURE() << "the child reported no restore";
    }

    // Kill after a random number of completed saves and a random delay behind the last.
    const unsigned saves_first = random() % 3;
    const unsigned delay_us = random() % 3000;
    for (unsigned seen = 0; seen < saves_first && receive(from_child, report);)
      if (report.kind == kSaved) {
        EXPECT_EQ(report.low, report.high) << "a save mixed two cycles";
        newest = std::max(newest, report.low);
        saved = true;
        ++seen;
      }
    usleep(delay_us);
    kill(child, SIGKILL);
    while (receive(from_child, report))
      if (report.kind == kSaved) {
        EXPECT_EQ(report.low, report.high) << "a save mixed two cycles";
        newest = std::max(newest, report.low);
        saved = true;
      }
    close(from_child);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own, status " << status;
    cut_short += save_was_cut_short() ? 1 : 0;
  }
  printf("retain crash test: %u of %u kills cut a save short; newest save at tick %u\n", cut_short,
         runs, newest);
  EXPECT_TRUE(saved);
}

}  // namespace

#endif  // _WIN32
