// The host's IPC objects are out of every command's reach: a SysV shared
// memory segment, a SysV message queue and a POSIX queue planted by the test
// (root's, 0600, as a program would make them) are neither listed nor
// attached nor received from, at either level.

#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/tools/shell/sandbox_test_support.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)

// What a command tries on each object, one line per success: listing it in
// /proc/sysvipc, attaching the segment, receiving from the queues.
constexpr std::string_view kProbe = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
shm, msg, mq = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
for name, wanted in (("shm", shm), ("msg", msg)):
    try:
        rows = open("/proc/sysvipc/" + name).read().splitlines()[1:]
    except OSError:
        rows = []
    if any(int(row.split()[1]) == wanted for row in rows):
        print("listed " + name)
p = libc.shmat(shm, None, 0)
if p is not None and p != ctypes.c_void_p(-1).value:
    print("attached shm")
buf = ctypes.create_string_buffer(256)
if libc.msgrcv(msg, buf, 128, 0, 0o4000) >= 0:
    print("received msg")
q = libc.mq_open(mq, os.O_RDONLY | os.O_NONBLOCK)
if q >= 0:
    if libc.mq_receive(q, buf, 256, None) >= 0:
        print("received mq")
    else:
        print("opened mq")
print("probe done")
)";

// The objects are made in the test process, outside the sandbox, and their ids and queue name are
// handed to the probe as arguments. A sandboxed probe thus knows exactly what to ask for, and can
// only miss them because they are out of its reach.
class HostIpc : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = WhyUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 here";
    ws_ = fs::canonical(dir_.path());
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = ws_ / "home";
    sandbox_ = std::make_unique<Sandbox>(options);

    shm_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(shm_, 0) << std::strerror(errno);
    void* mem = ::shmat(shm_, nullptr, 0);
    ASSERT_NE(mem, reinterpret_cast<void*>(-1));
    // 13 bytes: the 12 characters and the terminating null. Detaching afterwards leaves the
    // segment in place, since a SysV segment lives until it is removed with IPC_RMID.
    std::memcpy(mem, "host segment", 13);
    ::shmdt(mem);
    msg_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(msg_, 0) << std::strerror(errno);
    // The layout msgsnd expects: a long type, which must be positive, then the data. The size
    // passed counts the data alone, here 32 bytes.
    struct {
      long type;
      char text[32];
    } message = {1, "host message"};
    ASSERT_EQ(::msgsnd(msg_, &message, sizeof message.text, IPC_NOWAIT), 0);
    // A POSIX queue name needs the leading slash. The process id keeps test processes running side
    // by side from sharing a queue.
    mq_name_ = fmt::format("/quorel-test-{}", ::getpid());
    struct mq_attr attr {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    // Non-blocking, so that a receive from an emptied queue returns -1 at once instead of hanging
    // the test.
    mq_ = ::mq_open(mq_name_.c_str(), O_CREAT | O_RDWR | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(mq_, static_cast<mqd_t>(-1)) << std::strerror(errno);
    ASSERT_EQ(::mq_send(mq_, "host queue", 10, 0), 0);
  }

  // This runs even when SetUp skipped or failed halfway, so each object is removed only if its
  // handle left the initial -1. The kernel would otherwise keep all three after the process ends.
  void TearDown() override {
    if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
    if (msg_ >= 0) ::msgctl(msg_, IPC_RMID, nullptr);
    if (mq_ != static_cast<mqd_t>(-1)) {
      ::mq_close(mq_);
      ::mq_unlink(mq_name_.c_str());
    }
  }

  std::string Probe(SandboxLevel level) {
    // The script lies in the workspace, which read-only commands can see too.
    dir_.Write("probe.py", kProbe);
    return RunIn(*sandbox_, ws_,
                 fmt::format("/usr/bin/python3 probe.py {} {} {}", shm_, msg_, mq_name_), level);
  }

  base::testing::TempDir dir_;
  fs::path ws_;
  std::unique_ptr<Sandbox> sandbox_;
  int shm_ = -1;
  int msg_ = -1;
  mqd_t mq_ = static_cast<mqd_t>(-1);
  std::string mq_name_;
};

TEST_P(HostIpc, NoCommandReachesTheHostsIpcObjects) {
  // The probe works: run plainly it finds them.
  dir_.Write("probe.py", kProbe);
  const std::string fixture =
      RunPlain(fmt::format("cd {} && /usr/bin/python3 probe.py {} {} {}", ws_.string(), shm_,
                           msg_, mq_name_));
  // These are fatal: if the unsandboxed probe could not reach the objects, finding nothing in the
  // sandbox would prove nothing.
  ASSERT_THAT(fixture, ::testing::HasSubstr("listed shm"));
  ASSERT_THAT(fixture, ::testing::HasSubstr("attached shm"));
  ASSERT_THAT(fixture, ::testing::HasSubstr("received mq"));
  // Receiving takes the message off the queues: put them back.
  struct {
    long type;
    char text[32];
  } message = {1, "host message"};
  ASSERT_EQ(::msgsnd(msg_, &message, sizeof message.text, IPC_NOWAIT), 0);
  ASSERT_EQ(::mq_send(mq_, "host queue", 10, 0), 0);
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    const std::string out = Probe(level);
    // Without this, a probe that never started would pass every check below, because its output
    // names no object.
    EXPECT_THAT(out, ::testing::HasSubstr("probe done"));
    // "opened mq" is printed when the open succeeds but the receive fails, so even a queue that
    // yields no message counts as reached.
    for (std::string_view reached :
         {"listed shm", "listed msg", "attached shm", "received msg", "received mq", "opened mq"}) {
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(reached)));
    }
  }
  // Nothing was taken from the host's queues.
  char text[64];
  // 10 is the length of "host queue" as sent, without its null; had a sandboxed probe taken the
  // message, this would be -1. The buffer must hold at least mq_msgsize, 64 bytes, or the receive
  // fails.
  EXPECT_EQ(::mq_receive(mq_, text, sizeof text, nullptr), 10);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, HostIpc,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         MechanismTestName);

}  // namespace
}  // namespace quorel::tools
