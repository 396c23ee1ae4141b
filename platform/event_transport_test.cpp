// The transport between real processes: every listener and every misbehaving
// peer here runs in a child process of its own, in a runtime folder of its own.
#include "platform/event_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_group.h"
#include "platform/process_manager.h"
#include "platform/runtime_dir.h"
#include "platform/wire_format.h"

namespace trvk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Requests built in these tests carry this class and kRequestID; the handlers look at parameters
// alone, so neither value decides what a listener does here.
constexpr AEEventClass kRequestClass = 0x575757BD;
constexpr AEEventID kRequestID = fourCharCode("sdoc");
constexpr AEKeyword keyPost = fourCharCode("post");
constexpr AEKeyword keyForm = fourCharCode("kfor");
// A uid that is not ours, for the checks that only root can stage.
constexpr uid_t kOtherUid = 65534;
// Long enough that no test reaches it unless the transport waits for nothing.
constexpr long kPatientTicks = 20 * kTicksPerSecond;

// The cast rounds down, so a lower bound such as 500 ms holds only once the full half second has
// passed.
milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The clock of a listener in a child process, which the test moves on
// instead of waiting: the steady clock plus an offset in memory that the
// two processes share.
class SharedClock {
 public:
  SharedClock()
      : offset_(new (::mmap(nullptr, sizeof(Offset), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Offset(0)) {}
  SharedClock(const SharedClock&) = delete;
  SharedClock& operator=(const SharedClock&) = delete;
  ~SharedClock() { ::munmap(offset_, sizeof(Offset)); }

  void advance(milliseconds by) { offset_->fetch_add(std::chrono::nanoseconds(by).count()); }
  LoopClock clock() const {
    Offset* offset = offset_;
    return [offset] { return Clock::now() + std::chrono::nanoseconds(offset->load()); };
  }

 private:
  using Offset = std::atomic<long long>;
  static_assert(Offset::is_always_lock_free, "shared between processes");
  Offset* offset_;
};

// What a child tells its parent once it listens (or failed to).
struct Report {
  // The struct crosses the pipe as raw bytes, which works because reader and writer are the same
  // program on both sides of a fork. It has to stay free of pointers and owning members.
  std::int32_t err = noErr;
  ProcessSerialNumber psn;
};

// A child calls this once, whether it succeeded or not: spawn blocks in the parent until the
// report arrives or the write end closes.
void sendReport(int fd, OSErr err, const ProcessSerialNumber& psn) {
  Report report{err, psn};
  // One write this small goes through a pipe in one piece, so the parent can take the report with
  // a single read.
  ssize_t ignored = ::write(fd, &report, sizeof(report));
  (void)ignored;
  ::close(fd);
}

// A child process; killed and reaped when the test lets go of it.
class Peer {
 public:
  // Runs body in a child; body reports on the fd it is given and returns the
  // child's exit status.
  static Peer spawn(const std::function<int(int report)>& body) {
    int pipeFds[2];
    // The Peer returned here has no child, and its opened() is the default paramErr, so a test
    // does not mistake it for a running listener.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Peer();
    // The child works on a copy of the parent's memory. Lambdas passed as body may therefore
    // capture locals by reference, but what they change there is not seen by the test; results
    // come back through a pipe, a reply or the exit status.
    pid_t pid = ::fork();
    // Leaving through _exit keeps the child from returning into the test runner, flushing
    // inherited output twice or running exit handlers. The locals of body are destroyed before
    // that, unless body itself exits or is killed.
    if (pid == 0) {
      ::close(pipeFds[0]);
      ::_exit(body(pipeFds[1]));
    }
    ::close(pipeFds[1]);
    Peer peer;
    // A failed fork stores -1 here. No writer is left then, so the read below ends at once and the
    // peer reports ioErr.
    peer.pid_ = pid;
    Report report{paramErr, {}};
    // This waits for the child, so a listener is ready when spawn returns. The parent has already
    // closed its own write end; without that, a child dying before its report would leave this
    // read waiting forever instead of returning 0.
    if (::read(pipeFds[0], &report, sizeof(report)) != ssize_t(sizeof(report))) report.err = ioErr;
    ::close(pipeFds[0]);
    peer.opened_ = OSErr(report.err);
    peer.psn_ = report.psn;
    return peer;
  }

  Peer() = default;
  // Ownership of the child moves with the pid. The source keeps -1, so its destructor does not
  // kill a process that now belongs to another Peer.
  Peer(Peer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), opened_(other.opened_), psn_(other.psn_) {}
  Peer& operator=(Peer&& other) noexcept {
    // The child held so far has to be killed and reaped first, since its pid is about to be
    // overwritten and nobody could reach it afterwards.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    opened_ = other.opened_;
    psn_ = other.psn_;
    return *this;
  }
  ~Peer() { kill(); }

  void kill() {
    // The check matters beyond tidiness: ::kill with -1 would signal every process this user may
    // signal. SIGKILL gives the child no chance to clean up, and the wait makes sure it is gone,
    // with its sockets closed, when this returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // The exit status once the child exits within limit; -1 when it is still
  // running then, -2 when it died of a signal.
  int exitStatus(milliseconds limit) {
    auto start = Clock::now();
    // A peer without a child, or one already reaped, skips the loop and yields -1 as well.
    while (pid_ > 0) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // After the wait the system may hand the number to a new process, so it is forgotten here
        // before the destructor could send it a signal.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      // The limit is tested after the wait, so even a limit of 0 looks at the child once. That
      // makes exitStatus(0) a check that the child is still alive.
      if (since(start) > limit) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  OSErr opened() const { return opened_; }
  const ProcessSerialNumber& psn() const { return psn_; }

 private:
  pid_t pid_ = -1;
  OSErr opened_ = paramErr;
  ProcessSerialNumber psn_;
};

using ListenerHandler =
    std::function<OSErr(EventListener& listener, const AppleEvent& event, AppleEvent* reply)>;

// Exit statuses of a listener child.
constexpr int kRunReturnedNoErr = 0;
// Both failure statuses lie well away from the small numbers that single tests exit with, such as
// 3 or 12, so a failing status shows where it came from.
constexpr int kOpenFailed = 100;
constexpr int kRunFailed = 101;

Peer spawnListener(const std::string& bundle, const ListenerHandler& handler,
                   const EventLoopOptions& options = {}, bool offersStreams = false) {
  return Peer::spawn([&](int report) {
    EventListener listener;
    OSErr err = listener.open(bundle, nullptr, 1, offersStreams);
    sendReport(report, err, listener.entry().psn);
    if (err != noErr) return kOpenFailed;
    OSErr ran = listener.run(
        [&](const AppleEvent& event, AppleEvent* reply) { return handler(listener, event, reply); },
        options);
    return ran == noErr ? kRunReturnedNoErr : kRunFailed;
  });
}

// Looks a parameter up by walking the event, whose parameters count from 1. Missing data comes
// back as a readable marker instead of an error, so a failed comparison prints what was wrong. The
// type is written only on a match; callers preset it to typeNull.
std::string paramOf(const AppleEvent& event, AEKeyword keyword, DescType* type = nullptr) {
  long count = 0;
  if (AECountParams(&event, &count) != noErr) return "<no event>";
  for (long i = 1; i <= count; ++i) {
    AEKeyword key = 0;
    DescType stored = typeNull;
    std::string_view data;
    if (AEGetNthParamView(&event, i, &key, &stored, &data) == noErr && key == keyword) {
      if (type != nullptr) *type = stored;
      // The view points into storage of the event, so the bytes are copied out before the event
      // can change or go away.
      return std::string(data);
    }
  }
  return "<absent>";
}

// The length is passed explicitly, so text with zero bytes in it, such as binaryBody(), goes in
// whole.
OSErr putText(AppleEvent* event, AEKeyword keyword, std::string_view text,
              DescType type = typeChar) {
  return AEPutParamPtr(event, keyword, type, text.data(), Size(text.size()));
}

// Echoes 'kfor' and 'post' back, as '----' and 'post'.
OSErr echoHandler(EventListener&, const AppleEvent& event, AppleEvent* reply) {
  // Without a 'post' in the request this stays typeNull and the echoed text is "<absent>". Tests
  // that send just a form therefore look at '----' alone.
  DescType postType = typeNull;
  std::string post = paramOf(event, keyPost, &postType);
  OSErr err = putText(reply, keyDirectObject, "form=" + paramOf(event, keyForm));
  if (err == noErr) err = putText(reply, keyPost, post, postType);
  return err;
}

OSErr answerOk(EventListener&, const AppleEvent&, AppleEvent* reply) {
  return putText(reply, keyDirectObject, "ok");
}

// 10 MB in which every byte value occurs, in an order a shifted copy would break.
std::string binaryBody() {
  std::string body(10 * 1024 * 1024, '\0');
  // As 131 is odd, each run of 256 bytes holds every value once, and i >> 8 moves the pattern on
  // by one per run. Bytes 0, 1 and 2 are 0, 131 and 6 (262 - 256), while byte 256 is 1, not 0, so
  // a copy off by one run is noticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(std::uint8_t(i * 131 + (i >> 8)));
  return body;
}

// Reads one frame from a blocking socket; empty when the stream ends first.
std::string readFrame(int fd) {
  std::string frame;
  // The goal is the header alone at first and grows by the body length once the header is known.
  std::size_t want = kFrameHeaderSize;
  char chunk[65536];
  while (frame.size() < want) {
    // Asking for no more than is missing leaves the bytes of a following frame in the socket, so
    // one connection can be read frame after frame.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), want - frame.size()), 0);
    if (n <= 0) return {};
    frame.append(chunk, std::size_t(n));
    // The cap on recv makes the size stop exactly at the header length once, however small the
    // pieces are, so the body length is added a single time. With an empty body the loop simply
    // ends here.
    if (frame.size() == kFrameHeaderSize) {
      bool needMore = false;
      FrameKind kind = FrameKind::event;
      std::uint32_t body = 0;
      if (parseFrameHeader(frame, &needMore, &kind, &body) != noErr) return {};
      want += body;
    }
  }
  return frame;
}

// Sends the bytes in as many pieces as the socket takes and blocks while its buffer is full. Empty
// input succeeds without a call to send.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// A blocking connection to path; -1 when it cannot be made.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The + 1 takes the terminating zero along; path and terminator together must fit in sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // On a Unix socket this succeeds once the connection is queued at the listener, before anyone
  // accepts it. Tests can therefore open more connections than the listener serves at a time.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens in the calling process, which for the takeover tests is the test itself and so a
// different pid from the registered one. Binding fails while a file exists at path, so callers
// unlink the old socket first.
int listenOn(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closes fd within limit (whatever it sends first is read
// and dropped).
bool closedWithin(int fd, milliseconds limit) {
  auto start = Clock::now();
  char chunk[4096];
  while (since(start) < limit) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at its limit regularly, so it overruns by
    // about one slice at worst. A slice with no news just starts the next.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    // A reset counts as closed too: Linux reports it when the other end closes a Unix socket while
    // bytes sent to it are still unread, as happens when a bad peer is dropped in the middle of
    // its data.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// Encoding failures are recorded as test failures and yield whatever is in out. Inside a child
// such a failure is merely printed, since the child's test state is a copy; the parent notices
// through the result it gets.
std::string frameBytes(const AppleEvent& event, FrameKind kind) {
  std::string out;
  EXPECT_EQ(noErr, encodeFrame(event, kind, &out));
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/trvk-transport-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root_ = pattern;
    ::setenv(kRuntimeDirVariable, (root_ + "/run").c_str(), 1);
    bundle_ = root_ + "/Tool.acgi";
    std::ofstream(bundle_) << "#!/bin/sh\n";
  }
  void TearDown() override {
    ::unsetenv(kRuntimeDirVariable);
    // The overload with an error code does not throw, so a folder that cannot be fully removed
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  Peer listener(const ListenerHandler& handler, const EventLoopOptions& options = {},
                bool offersStreams = false) {
    Peer peer = spawnListener(bundle_, handler, options, offersStreams);
    EXPECT_EQ(noErr, peer.opened());
    return peer;
  }

  // An 'sdoc' event addressed to psn.
  static AppleEvent eventTo(const ProcessSerialNumber& psn) {
    AEAddressDesc target;
    EXPECT_EQ(noErr, AECreateDesc(typeProcessSerialNumber, &psn, sizeof(psn), &target));
    AppleEvent event;
    // The automatic return ID ties a reply to its request; the tests compare it and also answer
    // with a wrong one.
    EXPECT_EQ(noErr, AECreateAppleEvent(kRequestClass, kRequestID, &target, kAutoGenerateReturnID,
                                        kAnyTransactionID, &event));
    return event;
  }

  static OSErr send(const ProcessSerialNumber& psn, AppleEvent* reply, long ticks = kPatientTicks) {
    // A new event is built per call, so two sends in a row are two separate requests to the
    // listener and not one repeated.
    AppleEvent event = eventTo(psn);
    return AESendMessage(&event, reply, kAEWaitReply, ticks);
  }

  // A send that hands over the entry a search found.
  static OSErr sendVia(const RegisteredProcess& found, const ProcessSerialNumber& psn,
                       AppleEvent* reply) {
    AppleEvent event = eventTo(psn);
    return sendEventVia(SendRoute{&found}, &event, reply, kAEWaitReply, kPatientTicks);
  }

  static std::string socketPathOf(const ProcessSerialNumber& psn) {
    RegisteredProcess entry;
    EXPECT_EQ(noErr, lookupProcess(psn, &entry));
    return entry.socketPath;
  }

  // Runs body in a child that registers and listens by hand, as the registry
  // allows any process to; body gets each accepted connection in turn.
  Peer rawServer(const std::function<void(int connection)>& body,
                 const std::function<void()>& beforeListen = {}) {
    std::string bundle = bundle_;
    return Peer::spawn([&, bundle](int report) {
      // The order below is reserve, bind, listen, publish, report: reserving yields the socket
      // path, and publishing last means that nobody finds the entry before a connection to it can
      // succeed.
      Registration registration;
      OSErr err = registration.reserve(bundle);
      int fd = -1;
      if (err == noErr) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string& path = registration.entry().socketPath;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) err = ioErr;
        // The hook runs between bind and listen on purpose. Bind still needs the original user's
        // right to create a file in the private folder, while Linux records at listen which user a
        // connecting client will see.
        if (beforeListen) beforeListen();
        if (err == noErr && ::listen(fd, 16) != 0) err = ioErr;
        // Goes back to the real user before publishing, so the entry is written as the registering
        // user. Without a hook that switched users this changes nothing. An earlier error is kept
        // over this one.
        if (::seteuid(::getuid()) != 0 && err == noErr) err = permErr;
      }
      if (err == noErr) err = registration.publish();
      sendReport(report, err, registration.entry().psn);
      if (err != noErr) return kOpenFailed;
      // Connections are served one at a time, and a connection closes as soon as body returns. The
      // loop has no regular end: the child runs until its Peer kills it.
      for (;;) {
        int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return kRunFailed;
        body(connection);
        ::close(connection);
      }
    });
  }

  std::string root_;
  std::string bundle_;
};

TEST_F(TransportTest, TextAndBinaryDataMakeTheRoundTripWhole) {
  Peer app = listener(echoHandler);
  std::string body = binaryBody();
  // The second round uses the same listener, so state left over from the first 10 MB event would
  // show; x=0 and x=1 tell the two answers apart.
  for (int round = 0; round < 2; ++round) {
    AppleEvent event = eventTo(app.psn());
    ASSERT_EQ(noErr, putText(&event, keyForm, "appName=Tool.acgi&x=" + std::to_string(round)));
    ASSERT_EQ(noErr, putText(&event, keyPost, body, typeScript));
    AppleEvent reply;
    ASSERT_EQ(noErr, AESendMessage(&event, &reply, kAEWaitReply, kPatientTicks));

    AEEventClass eventClass = 0, replyClass = 0;
    AEEventID eventID = 0, replyID = 0;
    AEReturnID sentID = 0, answeredID = 0;
    AETransactionID sentTransaction = 0, answeredTransaction = 0;
    ASSERT_EQ(noErr, AEGetEventIDs(&event, &eventClass, &eventID, &sentID, &sentTransaction));
    ASSERT_EQ(noErr, AEGetEventIDs(&reply, &replyClass, &replyID, &answeredID, &answeredTransaction));
    EXPECT_EQ(kCoreEventClass, replyClass);
    EXPECT_EQ(kAEAnswer, replyID);
    EXPECT_EQ(sentID, answeredID);
    EXPECT_EQ(sentTransaction, answeredTransaction);

    EXPECT_EQ("form=appName=Tool.acgi&x=" + std::to_string(round), paramOf(reply, keyDirectObject));
    DescType type = typeNull;
    std::string echoed = paramOf(reply, keyPost, &type);
    EXPECT_EQ(typeScript, type);
    EXPECT_EQ(body.size(), echoed.size());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 10 MB strings on a mismatch.
    EXPECT_TRUE(echoed == body) << "the 10 MB came back altered";
  }
}

// How many of pid's descriptors are memory files of the transport's.
int memoryFilesOf(pid_t pid) {
  int count = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  // A descriptor may close while the folder is being read. Its link then resolves to an empty path
  // and is not counted, and a process that is gone gives 0.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    // Only the start is compared, because Linux appends " (deleted)" to the link target of a
    // memory file.
    if (target.rfind("/memfd:trvk-value", 0) == 0) ++count;
  }
  return count;
}

// Whoever drops a memory file's last reference frees its pages. The caller
// of a large reply is a web server's CGI process that exits once it has
// written the answer: the application keeps the file until the caller has
// let go of it, and frees it then.
TEST_F(TransportTest, TheApplicationLetsALargeReplyGoOnlyAfterTheCaller) {
  Peer app = listener(echoHandler);
  AppleEvent event = eventTo(app.psn());
  ASSERT_EQ(noErr, putText(&event, keyPost, binaryBody()));
  AppleEvent reply;
  ASSERT_EQ(noErr, AESendMessage(&event, &reply, kAEWaitReply, kPatientTicks));
  std::shared_ptr<const MemoryFile> file;
  ASSERT_EQ(noErr, AEGetParamMemory(&reply, keyPost, &file));
  // An ASSERT, since the following lines dereference file.
  ASSERT_NE(file, nullptr) << "the large reply came inside the frame";
  EXPECT_EQ(file->size(), binaryBody().size());
  // Exactly one: the application still holds the file of its reply, and none is left open from the
  // 10 MB request.
  EXPECT_EQ(memoryFilesOf(app.pid()), 1);

  // Disposing of the reply drops one reference, but the shared pointer taken above still keeps the
  // mapping, so the application must not have let go yet.
  AEDisposeDesc(&reply);
  EXPECT_EQ(memoryFilesOf(app.pid()), 1) << "the caller still holds the file";
  file.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The application learns of the release in its own process and its own time, so the count is
  // polled until it drops, for 10 seconds at most.
  while (memoryFilesOf(app.pid()) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(memoryFilesOf(app.pid()), 0);
  // The connection is gone with the file, and the application serves on.
  AppleEvent next;
  EXPECT_EQ(noErr, send(app.psn(), &next));
  AEDisposeDesc(&next);
}

TEST_F(TransportTest, RefusesBadArgumentsBeforeReachingAnyone) {
  Peer app = listener(answerOk);
  struct Case {
    const char* what;
    AESendMode mode;
    long ticks;
    bool withReply;
    OSErr expected;
  };
  // Each case spoils one argument of a send that would otherwise succeed, so the expected error
  // can be blamed on that argument.
  const Case cases[] = {
      {"no mode", 0, kPatientTicks, true, errAEUnknownSendMode},
      {"queue reply", kAEQueueReply, kPatientTicks, true, errAEUnknownSendMode},
      {"wait reply with a further flag", kAEWaitReply | 0x10, kPatientTicks, true,
       errAEUnknownSendMode},
      {"negative time-out", kAEWaitReply, -1, true, paramErr},
      {"wait without a reply to fill", kAEWaitReply, kPatientTicks, false, paramErr},
  };
  for (const Case& c : cases) {
    AppleEvent event = eventTo(app.psn());
    AppleEvent reply;
    EXPECT_EQ(c.expected, AESendMessage(&event, c.withReply ? &reply : nullptr, c.mode, c.ticks))
        << c.what;
  }
  AppleEvent reply;
  EXPECT_EQ(paramErr, AESendMessage(nullptr, &reply, kAEWaitReply, kPatientTicks));
  AEDesc notAnEvent;
  ASSERT_EQ(noErr, AECreateDesc(typeChar, "x", 1, &notAnEvent));
  EXPECT_EQ(errAENotAEDesc, AESendMessage(&notAnEvent, &reply, kAEWaitReply, kPatientTicks));
  // The listener was never disturbed by any of them.
  EXPECT_EQ(noErr, send(app.psn(), &reply));
}

TEST_F(TransportTest, UnreachableTargetsFailAtOnce) {
  Peer dead = listener(answerOk);
  ProcessSerialNumber deadPsn = dead.psn();
  dead.kill();  // killed: no destructor ran, its socket file is left behind
  // Registered and visible, but never listening.
  Peer mute = Peer::spawn([&](int report) {
    // The child pauses after its report, so the entry belongs to a living process. That sets this
    // case apart from the dead one: here just the connection can fail.
    Registration registration;
    OSErr err = registration.reserve(bundle_);
    if (err == noErr) err = registration.publish();
    sendReport(report, err, registration.entry().psn);
    ::pause();
    return 0;
  });
  ASSERT_EQ(noErr, mute.opened());

  struct Case {
    const char* what;
    std::function<OSErr(AppleEvent*)> makeEvent;
    OSErr expected;
  };
  auto addressed = [](const ProcessSerialNumber& psn) {
    // The serial number is captured by copy, because one case passes a temporary that is gone by
    // the time makeEvent is called.
    return [psn](AppleEvent* event) {
      *event = eventTo(psn);
      return noErr;
    };
  };
  const Case cases[] = {
      {"a process that died", addressed(deadPsn), procNotFound},
      {"a number never handed out", addressed(ProcessSerialNumber{0, 0x7FFF1234}), procNotFound},
      {"a registered process without a socket", addressed(mute.psn()), procNotFound},
      {"an event without a target",
       [](AppleEvent* event) {
         return AECreateAppleEvent(kRequestClass, kRequestID, nullptr, kAutoGenerateReturnID,
                                   kAnyTransactionID, event);
       },
       procNotFound},
      {"a target that is no process serial number",
       [](AppleEvent* event) {
         AEAddressDesc target;
         std::int32_t number = 7;
         OSErr err = AECreateDesc(typeSInt32, &number, sizeof(number), &target);
         if (err == noErr)
           err = AECreateAppleEvent(kRequestClass, kRequestID, &target, kAutoGenerateReturnID,
                                    kAnyTransactionID, event);
         return err;
       },
       errAEWrongDataType},
  };
  for (const Case& c : cases) {
    AppleEvent event;
    ASSERT_EQ(noErr, c.makeEvent(&event)) << c.what;
    AppleEvent reply;
    auto start = Clock::now();
    EXPECT_EQ(c.expected, AESendMessage(&event, &reply, kAEWaitReply, kPatientTicks)) << c.what;
    // Half the patience given to the send: 20 s of ticks come to 20000 ms, halved to 10000 ms. An
    // answer within that cannot have come from the time-out.
    EXPECT_LT(since(start), milliseconds(kPatientTicks * 1000 / kTicksPerSecond / 2)) << c.what;
  }
}

TEST_F(TransportTest, ASlowHandlerEndsInATimeOutAtTheDeadline) {
  Peer app = listener([](EventListener&, const AppleEvent&, AppleEvent* reply) {
    // The handler takes 5 s against a deadline of half a second. The upper bound of 4 s below lies
    // between the two, so it tells waiting for the deadline from waiting for the reply. The Peer
    // kills the handler in its sleep at the end.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return putText(reply, keyDirectObject, "late");
  });
  AppleEvent reply;
  auto start = Clock::now();
  EXPECT_EQ(errAETimeout, send(app.psn(), &reply, kTicksPerSecond / 2));
  auto waited = since(start);
  EXPECT_GE(waited, milliseconds(500));
  EXPECT_LT(waited, milliseconds(4000)) << "it waited for the reply instead of the deadline";
}

// The web server's connection that a send watches: once its peer has hung
// up, the wait for a slow application's answer ends.
TEST_F(TransportTest, AHangUpOfTheWatchedConnectionEndsTheWait) {
  Peer app = listener([](EventListener&, const AppleEvent&, AppleEvent* reply) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return putText(reply, keyDirectObject, "late");
  });
  int webServer[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, webServer));
  ::close(webServer[1]);
  AppleEvent event = eventTo(app.psn());
  AppleEvent reply;
  const auto start = Clock::now();
  EXPECT_EQ(errAEWaitCanceled, sendEventVia(SendRoute{nullptr, webServer[0]}, &event, &reply,
                                            kAEWaitReply, kPatientTicks));
  EXPECT_LT(since(start), milliseconds(2000)) << "it waited for the answer";
  ::close(webServer[0]);
}

TEST_F(TransportTest, AnApplicationThatQuitsWithoutReplyingIsReportedAtOnce) {
  // Exiting inside the handler closes the connection with the request read and no reply written.
  // Status 3 then proves that the child ended here and not in some other way.
  Peer app = listener([](EventListener&, const AppleEvent&, AppleEvent*) -> OSErr { ::_exit(3); });
  AppleEvent reply;
  auto start = Clock::now();
  EXPECT_EQ(connectionInvalid, send(app.psn(), &reply));
  EXPECT_LT(since(start), milliseconds(kPatientTicks * 1000 / kTicksPerSecond / 2));
  EXPECT_EQ(3, app.exitStatus(milliseconds(5000)));
}

TEST_F(TransportTest, RepliesThatAreNotProperRepliesAreRejected) {
  // Each case answers the event frame it was sent with the bytes it returns,
  // then closes (or, when stall is set, stays silent).
  struct Case {
    const char* what;
    std::function<std::string(const AppleEvent& event)> answer;
    bool stall;
    OSErr expected;
    // Sends the first this many bytes one at a time, so that the reply comes
    // in pieces that split its header.
    std::size_t dribble = 0;
  };
  // Builds an answer that is valid except for what the arguments change: a shift of 1 gives it the
  // return ID of a different event, and kind can label it an event.
  auto replyWith = [](AEReturnID shift, FrameKind kind) {
    return [shift, kind](const AppleEvent& event) {
      AEEventClass c = 0;
      AEEventID i = 0;
      AEReturnID returnID = 0;
      AETransactionID transaction = 0;
      EXPECT_EQ(noErr, AEGetEventIDs(&event, &c, &i, &returnID, &transaction));
      AppleEvent reply;
      EXPECT_EQ(noErr, AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr,
                                          AEReturnID(returnID + shift), transaction, &reply));
      EXPECT_EQ(noErr, putText(&reply, keyDirectObject, "answer"));
      return frameBytes(reply, kind);
    };
  };
  auto header = [](std::uint32_t bodyLength) {
    std::string h = "TRVK";
    // Written as a list of characters because a zero byte would end a string literal early. These
    // four bytes differ from those in eventHeader in the last one, which is 2 here and 1 there.
    h += std::string{'\0', '\1', '\0', '\2'};
    // The length goes out with its high byte first: 1000 is 0x3E8 and becomes 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) h += char(std::uint8_t(bodyLength >> shift));
    return h;
  };
  // The errors separate three kinds of failure: a whole frame that does not answer this event,
  // bytes that cannot be a frame, and a stream that ends early. The 20 bytes of 0xFF match their
  // announced length, so that case gets past the header and fails on its contents.
  const Case cases[] = {
      {"a proper reply", replyWith(0, FrameKind::reply), false, noErr},
      {"a proper reply in pieces", replyWith(0, FrameKind::reply), false, noErr, 30},
      {"a proper reply, then bytes that are not read",
       [replyWith](const AppleEvent& event) {
         return replyWith(0, FrameKind::reply)(event) + "TRVK and more";
       },
       false, noErr},
      {"a reply to another event", replyWith(1, FrameKind::reply), false, errAEReplyNotValid},
      {"an event instead of a reply", replyWith(0, FrameKind::event), false, errAEReplyNotValid},
      {"bytes that are no frame", [](const AppleEvent&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); },
       false, errAECorruptData},
      {"a header claiming more than a frame may hold",
       [header](const AppleEvent&) { return header(kMaxFrameBody + 1); }, false, errAECorruptData},
      {"a body that does not hold what it claims",
       [header](const AppleEvent&) { return header(20) + std::string(20, '\xFF'); }, false,
       errAECorruptData},
      {"a header, then the end", [header](const AppleEvent&) { return header(1000); }, false,
       connectionInvalid},
      {"half a reply, then silence",
       [replyWith](const AppleEvent& event) {
         std::string frame = replyWith(0, FrameKind::reply)(event);
         return frame.substr(0, frame.size() / 2);
       },
       true, errAETimeout},
  };
  for (const Case& c : cases) {
    // A new server per case, forked inside the loop, so the child sees the current c in its copy
    // of the memory.
    Peer app = rawServer([&](int connection) {
      std::string frame = readFrame(connection);
      AppleEvent event;
      FrameKind kind = FrameKind::event;
      if (decodeFrame(frame, &kind, &event) != noErr) return;
      std::string answer = c.answer(event);
      // Sends the leading bytes singly with a pause after each, so that the reader gets them in
      // separate pieces instead of one.
      for (std::size_t i = 0; i < c.dribble && i < answer.size(); ++i) {
        writeAll(connection, answer.substr(i, 1));
        std::this_thread::sleep_for(milliseconds(2));
      }
      // The start is capped at the answer's length, as substr throws when it begins past the end.
      writeAll(connection, std::string_view(answer).substr(std::min(c.dribble, answer.size())));
      // Pausing keeps the connection open; returning would close it and turn the expected time-out
      // into a lost connection.
      if (c.stall) ::pause();
    });
    ASSERT_EQ(noErr, app.opened()) << c.what;
    AppleEvent reply;
    // The stalled case must run into its deadline, so it gets half a second instead of 20.
    EXPECT_EQ(c.expected, send(app.psn(), &reply, c.stall ? kTicksPerSecond / 2 : kPatientTicks))
        << c.what;
    if (c.expected == noErr) {
      EXPECT_EQ("answer", paramOf(reply, keyDirectObject));
    }
  }
}

// A send handed the entry a search read takes it instead of reading it
// again: it still reaches only the process addressed, and still finds out
// when that one has gone or lost its socket.
TEST_F(TransportTest, ASendRightAfterTheSearchChecksWhatTheSearchFound) {
  const auto answerPid = [](EventListener&, const AppleEvent&, AppleEvent* reply) {
    return putText(reply, keyDirectObject, std::to_string(::getpid()));
  };
  Peer first = listener(answerPid);
  Peer second = listener(answerPid);
  RegisteredProcess found;

  // The search finds the first; the event goes to the second.
  ASSERT_EQ(noErr, findProcessByBundlePath(bundle_, &found));
  ASSERT_EQ(found.psn, first.psn());
  AppleEvent reply;
  ASSERT_EQ(noErr, sendVia(found, second.psn(), &reply));
  EXPECT_EQ(std::to_string(second.pid()), paramOf(reply, keyDirectObject));

  // The socket of the one found is taken over after the search.
  ASSERT_EQ(noErr, findProcessByBundlePath(bundle_, &found));
  const std::string path = found.socketPath;
  ASSERT_EQ(0, ::unlink(path.c_str()));
  int impostor = listenOn(path);
  ASSERT_GE(impostor, 0);
  EXPECT_EQ(procNotFound, sendVia(found, first.psn(), &reply));
  ::close(impostor);
  ::unlink(path.c_str());

  // The one found dies after the search.
  ASSERT_EQ(noErr, findProcessByBundlePath(bundle_, &found));
  ASSERT_EQ(found.psn, first.psn());
  first.kill();
  auto start = Clock::now();
  EXPECT_EQ(procNotFound, sendVia(found, found.psn, &reply));
  EXPECT_LT(since(start), milliseconds(kPatientTicks * 1000 / kTicksPerSecond / 2));
}

TEST_F(TransportTest, ASocketTakenOverByAnotherProcessGetsNothing) {
  Peer app = listener(answerOk);
  std::string path = socketPathOf(app.psn());
  ASSERT_EQ(0, ::unlink(path.c_str()));
  int impostor = listenOn(path);
  ASSERT_GE(impostor, 0);

  AppleEvent reply;
  EXPECT_EQ(procNotFound, send(app.psn(), &reply));
  // The caller left without writing a byte of its request.
  int connection = ::accept4(impostor, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  char byte = 0;
  // The connection was queued when the caller connected, so it can be accepted after the caller
  // has left. A result of 0 means the stream ended with no byte in it.
  EXPECT_EQ(0, ::recv(connection, &byte, 1, 0));
  ::close(connection);
  ::close(impostor);
  ::unlink(path.c_str());
}

// A process group (process_group.h): the registered process forks two
// members, which answer with their pids after a pause. Every member's
// connection passes the caller's peer check; a process the group started
// that listens on a socket of its own in the socket's place does not.
TEST_F(TransportTest, EveryMemberOfAGroupPassesThePeerCheckAndAChildListeningAloneDoesNot) {
  std::string bundle = bundle_;
  Peer group = Peer::spawn([bundle](int report) {
    EventListener listener;
    OSErr err = listener.open(bundle, nullptr, 2);
    sendReport(report, err, listener.entry().psn);
    if (err != noErr) return kOpenFailed;
    ProcessGroup members;
    GroupOptions options;
    options.processes = 2;
    if (members.run(listener, options) != noErr) return kRunFailed;
    if (members.member() < 0) return kRunReturnedNoErr;
    const std::string socket = listener.entry().socketPath;
    OSErr ran = listener.run(
        [&](const AppleEvent& event, AppleEvent* reply) {
          if (paramOf(event, keyForm) == "take the socket") {
            // Answered once the new socket listens.
            int ready[2];
            if (::pipe(ready) != 0) return OSErr(ioErr);
            if (::fork() == 0) {
              ::unlink(socket.c_str());
              const bool listening = listenOn(socket) >= 0;
              (void)!::write(ready[1], "x", 1);
              if (listening) ::sleep(5);
              ::_exit(0);
            }
            char byte = 0;
            (void)!::read(ready[0], &byte, 1);
            ::close(ready[0]);
            ::close(ready[1]);
          }
          std::this_thread::sleep_for(milliseconds(100));
          return putText(reply, keyDirectObject, std::to_string(::getpid()));
        },
        EventLoopOptions{});
    return ran == noErr ? kRunReturnedNoErr : kRunFailed;
  });
  ASSERT_EQ(noErr, group.opened());
  std::set<std::string> members;
  for (int round = 0; round < 5; ++round) {
    std::string answers[2];
    std::thread second([&] {
      AppleEvent reply;
      if (send(group.psn(), &reply) == noErr) answers[1] = paramOf(reply, keyDirectObject);
    });
    AppleEvent reply;
    if (send(group.psn(), &reply) == noErr) answers[0] = paramOf(reply, keyDirectObject);
    second.join();
    for (const std::string& pid : answers) {
      ASSERT_FALSE(pid.empty()) << "a member's connection was refused";
      members.insert(pid);
    }
  }
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(members.count(std::to_string(group.pid())), 0u);

  AppleEvent takeOver = eventTo(group.psn());
  ASSERT_EQ(noErr, putText(&takeOver, keyForm, "take the socket"));
  AppleEvent reply;
  ASSERT_EQ(noErr, AESendMessage(&takeOver, &reply, kAEWaitReply, kPatientTicks));
  EXPECT_EQ(procNotFound, send(group.psn(), &reply));
}

TEST_F(TransportTest, AnApplicationListeningAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The server child reports through this pipe whether a request frame arrived, since its memory
  // is not shared with the test.
  int seen[2];
  ASSERT_EQ(0, ::pipe2(seen, O_CLOEXEC));
  // The registered process itself, but its socket listens with another euid.
  Peer app = rawServer(
      [&](int connection) {
        std::string frame = readFrame(connection);
        // An empty frame means that the caller closed the connection before sending a complete
        // request.
        char flag = frame.empty() ? '0' : '1';
        ssize_t ignored = ::write(seen[1], &flag, 1);
        (void)ignored;
      },
      [] {
        if (::seteuid(kOtherUid) != 0) ::_exit(kOpenFailed);
      });
  ASSERT_EQ(noErr, app.opened());
  ::close(seen[1]);
  AppleEvent reply;
  EXPECT_EQ(procNotFound, send(app.psn(), &reply));
  char flag = '?';
  // Blocks until the server has finished with the connection, so the flag describes what really
  // arrived there.
  ASSERT_EQ(1, ::read(seen[0], &flag, 1));
  EXPECT_EQ('0', flag) << "the request reached a socket of another user";
  ::close(seen[0]);
}

TEST_F(TransportTest, TheListenerClosesAConnectionFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Peer app = listener(answerOk);
  std::string path = socketPathOf(app.psn());
  std::string frame = frameBytes(eventTo(app.psn()), FrameKind::event);
  Peer stranger = Peer::spawn([&](int report) {
    // Reported before anything else, because the parent waits for it in spawn; how the attempt
    // went is told by the exit status.
    sendReport(report, noErr, {});
    // Another user by its euid (which the listener sees), root by its file
    // system uid, to pass the private folder.
    if (::seteuid(kOtherUid) != 0) return 10;
    ::setfsuid(0);
    int fd = connectTo(path);
    if (fd < 0) return 11;
    // The result is not checked: the listener may close the connection before or during the write,
    // and the empty answer is what counts.
    writeAll(fd, frame);
    std::string answer = readFrame(fd);
    // The statuses name the step: 10 for the change of user, 11 for the connection, 12 when an
    // answer came back.
    return answer.empty() ? 0 : 12;
  });
  EXPECT_EQ(0, stranger.exitStatus(milliseconds(5000)));
  AppleEvent reply;
  EXPECT_EQ(noErr, send(app.psn(), &reply));
}

TEST_F(TransportTest, BadPeersAreDroppedAndAProperClientIsStillServed) {
  EventLoopOptions options;
  options.frameTimeoutMs = 1500;
  Peer app = listener(answerOk, options);
  std::string path = socketPathOf(app.psn());
  std::string event = frameBytes(eventTo(app.psn()), FrameKind::event);
  std::string header = event.substr(0, kFrameHeaderSize);
  std::string oversized = header;
  // Bytes 8 to 11 of the header hold the body length, so this one claims 4294967295 bytes.
  oversized[8] = oversized[9] = oversized[10] = oversized[11] = '\xFF';
  std::string tooManyParams = event;
  // The length in the header stays as it was, so the frame arrives complete and is refused for its
  // contents alone.
  tooManyParams[kFrameHeaderSize + 14] = '\x7F';

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"text that is no frame", "GET / HTTP/1.0\r\n\r\n"},
      {"a header claiming more than a frame may hold", oversized},
      {"a frame whose body contradicts itself", tooManyParams},
      {"a reply sent to the application", frameBytes(eventTo(app.psn()), FrameKind::reply)},
      {"half a frame, then silence", event.substr(0, event.size() / 2)},
      {"a header, then silence", header},
      {"nothing at all", ""},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    int fd = connectTo(path);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(writeAll(fd, c.bytes)) << c.what;
    fds.push_back(fd);
  }
  // Served while the silent peers still hold their connections.
  AppleEvent reply;
  EXPECT_EQ(noErr, send(app.psn(), &reply));
  EXPECT_EQ("ok", paramOf(reply, keyDirectObject));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Malformed frames can be dropped at once, the silent peers after their 1.5 s frame time-out;
    // 6 s leaves room for both on a slow machine.
    EXPECT_TRUE(closedWithin(fds[i], milliseconds(6000))) << cases[i].what;
    ::close(fds[i]);
  }
  EXPECT_EQ(noErr, send(app.psn(), &reply));
  // A limit of 0 just asks whether the child is still running, and -1 says that it is.
  EXPECT_EQ(-1, app.exitStatus(milliseconds(0))) << "the application died";
}

TEST_F(TransportTest, ManyIdleConnectionsDoNotLockOutAClient) {
  EventLoopOptions options;
  options.maxConnections = 4;
  options.frameTimeoutMs = 200;
  Peer app = listener(answerOk, options);
  std::string path = socketPathOf(app.psn());
  std::vector<int> idle;
  // Ten times as many connections as slots. If each group of 4 kept its slots for the full 200 ms,
  // 40 would be through in about 2 s, well within the patience of the client and the 10 s below.
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  AppleEvent reply;
  EXPECT_EQ(noErr, send(app.psn(), &reply));
  for (int fd : idle) {
    EXPECT_TRUE(closedWithin(fd, milliseconds(10000)));
    ::close(fd);
  }
}

// A frame header claiming bodyLength bytes of an event.
std::string eventHeader(std::uint32_t bodyLength) {
  // The explicit length of 8 keeps the zero bytes, at the first of which the constructor would
  // otherwise stop.
  std::string header("TRVK\0\1\0\1", 8);
  for (int shift = 24; shift >= 0; shift -= 8) header += char(bodyLength >> shift);
  return header;
}

TEST_F(TransportTest, TheFrameBudgetHoldsLargeFramesBackWithoutDroppingThem) {
  SharedClock clock;
  EventLoopOptions options;
  options.frameBufferBudget = 1 << 20;
  options.frameTimeoutMs = 1000;
  options.clock = clock.clock();
  Peer app = listener(echoHandler, options);
  const std::string path = socketPathOf(app.psn());
  // The leader: it spends the budget, then stalls, and its frame time-out
  // runs as ever.
  int leader = connectTo(path);
  ASSERT_GE(leader, 0);
  ASSERT_TRUE(writeAll(leader, eventHeader(4 << 20) + std::string(2 << 20, '\0')));
  std::this_thread::sleep_for(milliseconds(100));
  // Held back from its first body byte until the leader is gone; larger
  // than the whole budget, and completed past its own frame time-out.
  AppleEvent event = eventTo(app.psn());
  const std::string post = binaryBody().substr(0, 3 << 20);
  ASSERT_EQ(noErr, putText(&event, keyForm, "held back"));
  ASSERT_EQ(noErr, putText(&event, keyPost, post, typeScript));
  const std::string frame = frameBytes(event, FrameKind::event);
  int held = connectTo(path);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(writeAll(held, frame.substr(0, 100 * 1024)));
  // Small events pass meanwhile; the second comes once the leader's frame
  // time-out has passed.
  AppleEvent reply;
  EXPECT_EQ(noErr, send(app.psn(), &reply, 2 * kTicksPerSecond));
  clock.advance(milliseconds(1000));
  EXPECT_EQ(noErr, send(app.psn(), &reply, 2 * kTicksPerSecond));
  EXPECT_TRUE(closedWithin(leader, milliseconds(3000))) << "the stalled leader was kept";
  ::close(leader);
  clock.advance(milliseconds(500));
  ASSERT_TRUE(writeAll(held, frame.substr(100 * 1024)));
  FrameKind kind = FrameKind::event;
  ASSERT_EQ(noErr, decodeFrame(readFrame(held), &kind, &reply))
      << "the held-back frame was dropped";
  EXPECT_EQ("form=held back", paramOf(reply, keyDirectObject));
  EXPECT_TRUE(paramOf(reply, keyPost) == post);
  ::close(held);
}

TEST_F(TransportTest, AWaitingCallerTakesTheSlotOfThePeerThatSentLeast) {
  // What each peer holding a slot has sent when a caller comes; the budget
  // (1 MiB) leaves "large" reading and holds "held back" after its header.
  enum Sent { kNothing, kHeaderAndAByte, kHalfOfALargeFrame, kHeldBack };
  struct Case {
    const char* what;
    std::vector<Sent> slots;
    std::size_t givesWay;
  };
  const Case cases[] = {
      {"a silent peer, not a large frame under way", {kHalfOfALargeFrame, kNothing}, 1},
      {"a trickling peer, not a large frame under way", {kHalfOfALargeFrame, kHeaderAndAByte}, 1},
      {"a silent peer before a trickling one", {kHeaderAndAByte, kNothing}, 1},
      {"a trickling peer, not one the budget holds back",
       {kHalfOfALargeFrame, kHeldBack, kHeaderAndAByte}, 2},
  };
  SharedClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventLoopOptions options;
    options.clock = clock.clock();
    options.maxConnections = int(c.slots.size());
    options.frameBufferBudget = 1 << 20;
    Peer app = listener(echoHandler, options);
    const std::string path = socketPathOf(app.psn());
    AppleEvent large = eventTo(app.psn());
    ASSERT_EQ(noErr, putText(&large, keyPost, std::string(4 << 20, 'L')));
    const std::string frame = frameBytes(large, FrameKind::event);
    std::vector<int> fds;
    for (Sent sent : c.slots) {
      fds.push_back(connectTo(path));
      ASSERT_GE(fds.back(), 0);
      const std::size_t part = sent == kNothing ? 0
                               : sent == kHeaderAndAByte ? kFrameHeaderSize + 1
                               : sent == kHeldBack ? 64 * 1024
                                                   : frame.size() / 2;
      ASSERT_TRUE(writeAll(fds.back(), frame.substr(0, part)));
      std::this_thread::sleep_for(milliseconds(50));  // in this order
    }
    clock.advance(milliseconds(200));  // past the grace of a new connection
    // Without a slot for it the caller would wait out the frame time-out (10 s).
    AppleEvent reply;
    EXPECT_EQ(noErr, send(app.psn(), &reply, 3 * kTicksPerSecond));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(i == c.givesWay, closedWithin(fds[i], milliseconds(i == c.givesWay ? 1000 : 100)))
          << "slot " << i;
    }
    if (c.slots[0] == kHalfOfALargeFrame) {
      ASSERT_TRUE(writeAll(fds[0], frame.substr(frame.size() / 2)));
      FrameKind kind = FrameKind::event;
      EXPECT_EQ(noErr, decodeFrame(readFrame(fds[0]), &kind, &reply)) << "the large frame was lost";
    }
    for (int fd : fds) ::close(fd);
  }
}

TEST_F(TransportTest, TimeInTheHandlerDoesNotCountAgainstOtherPeers) {
  SharedClock clock;
  EventLoopOptions options;
  options.frameTimeoutMs = 400;
  options.clock = clock.clock();
  // The handler takes three frame time-outs of the loop's time.
  Peer app = listener(
      [&clock](EventListener&, const AppleEvent&, AppleEvent* reply) {
        clock.advance(milliseconds(1200));
        return putText(reply, keyDirectObject, "ok");
      },
      options);
  // The waiting peer is accepted and has sent half its event before the
  // handler starts on another's; it sends the rest after the handler ran.
  int waiting = connectTo(socketPathOf(app.psn()));
  ASSERT_GE(waiting, 0);
  std::string frame = frameBytes(eventTo(app.psn()), FrameKind::event);
  ASSERT_TRUE(writeAll(waiting, frame.substr(0, 10)));
  std::this_thread::sleep_for(milliseconds(50));  // accepted and read first
  AppleEvent reply;
  ASSERT_EQ(noErr, send(app.psn(), &reply));
  ASSERT_TRUE(writeAll(waiting, frame.substr(10)));
  FrameKind kind = FrameKind::event;
  EXPECT_EQ(noErr, decodeFrame(readFrame(waiting), &kind, &reply)) << "the waiting peer was dropped";
  ::close(waiting);
}

TEST_F(TransportTest, AConnectionServesOneEventAfterAnother) {
  Peer app = listener(echoHandler);
  int fd = connectTo(socketPathOf(app.psn()));
  ASSERT_GE(fd, 0);
  // One descriptor for all three events: readFrame stops at the end of a reply, so the next one
  // starts at its own header.
  for (const char* form : {"first", "second", "third"}) {
    AppleEvent event = eventTo(app.psn());
    ASSERT_EQ(noErr, putText(&event, keyForm, form));
    ASSERT_TRUE(writeAll(fd, frameBytes(event, FrameKind::event)));
    AppleEvent reply;
    FrameKind kind = FrameKind::event;
    ASSERT_EQ(noErr, decodeFrame(readFrame(fd), &kind, &reply)) << form;
    EXPECT_EQ(FrameKind::reply, kind);
    EXPECT_EQ(std::string("form=") + form, paramOf(reply, keyDirectObject));
  }
  ::close(fd);
}

TEST_F(TransportTest, TheHandlersResultBecomesErrn) {
  struct Case {
    const char* what;
    OSErr result;
    bool putsOwnErrn;
    std::string expectedErrn;  // the 4 bytes, or "<absent>"
  };
  // The result is widened to 32 bits with its sign and stored high byte first: -1234 becomes
  // 0xFFFFFB2E. The handler's own errn, 77 or 0x4D, wins over the result.
  const Case cases[] = {
      {"success", noErr, false, "<absent>"},
      {"a failure", -1234, false, std::string("\xFF\xFF\xFB\x2E", 4)},
      {"a failure that put its own errn", -1234, true, std::string("\0\0\0\x4D", 4)},
  };
  for (const Case& c : cases) {
    Peer app = listener([&](EventListener&, const AppleEvent&, AppleEvent* reply) {
      putText(reply, keyDirectObject, "partial");
      if (c.putsOwnErrn) {
        const char own[4] = {0, 0, 0, 77};
        AEPutParamPtr(reply, keyErrorNumber, typeSInt32, own, 4);
      }
      return c.result;
    });
    AppleEvent reply;
    // A failing handler does not make the send fail. The error travels inside the reply, next to
    // whatever the handler had already put there.
    ASSERT_EQ(noErr, send(app.psn(), &reply)) << c.what;
    DescType type = typeNull;
    EXPECT_EQ(c.expectedErrn, paramOf(reply, keyErrorNumber, &type)) << c.what;
    if (c.expectedErrn != "<absent>") {
      EXPECT_EQ(typeSInt32, type) << c.what;
    }
    EXPECT_EQ("partial", paramOf(reply, keyDirectObject)) << c.what;
  }
}

TEST_F(TransportTest, NoReplySendsAndTheListenerSurvivesTheCallersLeaving) {
  // Counted in the child; the test's own copy stays 0, so the number comes back at the end of the
  // reply.
  int handled = 0;
  Peer app = listener([&](EventListener&, const AppleEvent&, AppleEvent* reply) {
    ++handled;
    // Long enough for the caller to be gone when the reply is written.
    if (handled == 1) std::this_thread::sleep_for(milliseconds(300));
    return putText(reply, keyDirectObject, std::string(1 << 20, 'x') + std::to_string(handled));
  });
  AppleEvent event = eventTo(app.psn());
  EXPECT_EQ(noErr, AESendMessage(&event, nullptr, kAENoReply, kPatientTicks));
  // Twice the handler's 300 ms delay, so the listener has dealt with the reply to the departed
  // caller before the next event comes.
  std::this_thread::sleep_for(milliseconds(600));
  AppleEvent reply;
  ASSERT_EQ(noErr, send(app.psn(), &reply));
  // The 2 proves that the event sent without waiting for a reply was handled as well, and by the
  // same process.
  EXPECT_EQ(std::string(1 << 20, 'x') + "2", paramOf(reply, keyDirectObject));
}

TEST_F(TransportTest, StopEndsTheLoopAfterTheReplyIsWritten) {
  std::string big = binaryBody();
  Peer app = listener([&](EventListener& self, const AppleEvent&, AppleEvent* reply) {
    // Called before the reply even exists, and the reply is 10 MB, so a loop that ended right here
    // would lose it or cut it short.
    self.stop();
    return putText(reply, keyDirectObject, big, typeScript);
  });
  AppleEvent reply;
  ASSERT_EQ(noErr, send(app.psn(), &reply));
  EXPECT_TRUE(paramOf(reply, keyDirectObject) == big);
  EXPECT_EQ(kRunReturnedNoErr, app.exitStatus(milliseconds(5000)));
  EXPECT_EQ(procNotFound, send(app.psn(), &reply)) << "the registration outlived the listener";
}

TEST_F(TransportTest, IdleTimeoutEndsTheLoopOnlyWhenNoEventsCome) {
  SharedClock clock;
  EventLoopOptions options;
  options.idleTimeoutMs = 1500;
  options.clock = clock.clock();
  Peer app = listener(answerOk, options);
  for (int i = 0; i < 4; ++i) {
    AppleEvent reply;
    EXPECT_EQ(noErr, send(app.psn(), &reply)) << "event " << i;
    clock.advance(milliseconds(500));
  }
  // The idle time passes without an event; a caller that sends nothing
  // wakes the loop to see it.
  clock.advance(milliseconds(1000));
  ::close(connectTo(socketPathOf(app.psn())));
  EXPECT_EQ(kRunReturnedNoErr, app.exitStatus(milliseconds(10000)));
  AppleEvent reply;
  EXPECT_EQ(procNotFound, send(app.psn(), &reply));
}

// A listener that listen() opened reaches its registration only through the
// hooks it was given, on the loop's own clock: no registry, no waiting.
TEST_F(TransportTest, TheLoopAsksItsRegistrationHooksAsItsClockMovesOn) {
  const std::string path = root_ + "/hooked.sock";
  struct Case {
    const char* what;
    bool vanishes;  // the check says no caller can reach it, else it is retired
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a registration that vanished", true, {"check"}},
      {"a retirement", false, {"retire", "withdraw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    const auto called = [&](const char* name) {
      std::lock_guard<std::mutex> guard(mutex);
      calls.push_back(name);
      changed.notify_all();
    };
    // Declared after what its hooks use: it runs them as it closes.
    EventListener listener;
    // Moves the loop's clock on and wakes it with a connection, until it
    // has made `count` calls (for five seconds at most).
    const auto advanceUntil = [&](milliseconds by, std::size_t count) {
      std::unique_lock<std::mutex> lock(mutex);
      clock.advance(by);
      for (int tries = 0; tries < 100; ++tries) {
        lock.unlock();
        ::close(connectTo(path));
        lock.lock();
        if (changed.wait_for(lock, milliseconds(50), [&] { return calls.size() >= count; })) return;
      }
      ADD_FAILURE() << "the loop made " << calls.size() << " calls, not " << count;
      listener.stop();
    };
    RegistrationHooks hooks;
    hooks.check = [&](std::string* why) {
      called("check");
      if (!c.vanishes) return noErr;
      *why = "the entry file was removed";
      return fnfErr;
    };
    hooks.retire = [&] { called("retire"); };
    hooks.withdraw = [&] { called("withdraw"); };
    ASSERT_EQ(noErr, listener.listen(path, hooks));
    EventLoopOptions options;
    options.clock = clock.clock();
    OSErr ran = paramErr;
    const auto start = Clock::now();
    std::thread loop([&] {
      ran = listener.run([](const AppleEvent&, AppleEvent*) { return noErr; }, options);
    });
    // Once an event is answered the loop runs, its first check due.
    const int first = connectTo(path);
    EXPECT_TRUE(writeAll(first, frameBytes(eventTo({0, 1}), FrameKind::event)));
    EXPECT_FALSE(readFrame(first).empty());
    ::close(first);
    if (c.vanishes) {
      advanceUntil(milliseconds(kRegistrationCheckMs), 1);
    } else {
      listener.retire();
      advanceUntil(milliseconds(0), 1);
      advanceUntil(milliseconds(kDefaultRetireGraceMs), 2);
      advanceUntil(milliseconds(kRetireDrainMs), 2);
    }
    loop.join();
    EXPECT_EQ(noErr, ran);
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.vanishes ? "the entry file was removed" : "", listener.vanished());
    EXPECT_LT(since(start), milliseconds(kDefaultRetireGraceMs)) << "the loop waited for time";
  }
}

TEST_F(TransportTest, TheListenerRefusesASecondOpenAndRunWithoutOpen) {
  // This one runs in the test process itself, which works only because run returns at once when
  // nothing was opened.
  EventListener unopened;
  EXPECT_EQ(paramErr, unopened.run(
                          [](const AppleEvent&, AppleEvent*) { return noErr; }, EventLoopOptions{}));
  Peer app = Peer::spawn([&](int report) {
    EventListener listener;
    OSErr first = listener.open(bundle_);
    OSErr second = listener.open(bundle_);
    EventLoopOptions bad;
    bad.maxConnections = 0;
    // Has to return and not enter the loop: the report follows it, and the parent is waiting for
    // that in spawn.
    OSErr badRun = listener.run([](const AppleEvent&, AppleEvent*) { return noErr; }, bad);
    sendReport(report, first, listener.entry().psn);
    // The first result goes into the report, the two refusals into the exit status.
    return second == paramErr && badRun == paramErr ? 0 : 1;
  });
  EXPECT_EQ(noErr, app.opened());
  EXPECT_EQ(0, app.exitStatus(milliseconds(5000)));
}

}  // namespace
}  // namespace trvk

namespace trvk {
namespace {

// Answers in parts when the event takes them: "part 0" to "part <n-1>",
// each flushed, n from the event's 'kfor'; or, with 'kfor' "forever",
// until the caller has gone.
OSErr streamingHandler(EventListener&, const AppleEvent& event, AppleEvent* reply) {
  const std::string form = paramOf(event, keyForm);
  if (!eventTakesParts(event)) return putText(reply, keyDirectObject, "whole");
  if (OSErr err = putText(reply, keyDirectObject, "head\n"); err != noErr) return err;
  const bool forever = form == "forever";
  const int count = forever ? 0 : std::atoi(form.c_str());
  answerInParts(reply, [count, forever](PartWriter& out) {
    for (int i = 0; forever || i < count; ++i) {
      if (!out.write("part " + std::to_string(i) + "\n") || !out.flush()) return;
      if (forever) std::this_thread::sleep_for(milliseconds(10));
    }
  });
  return noErr;
}

class StreamTest : public TransportTest, public ::testing::WithParamInterface<int> {
 protected:
  // Sends a request that takes parts to app; the reply's direct object in
  // *first, the parts through *stream.
  OSErr sendStreamed(const Peer& app, const std::string& form, ReplyStream* stream,
                     std::string* first) {
    RegisteredProcess found;
    EXPECT_EQ(noErr, lookupProcess(app.psn(), &found));
    EXPECT_TRUE(found.takesStreams);
    AppleEvent event = eventTo(app.psn());
    EXPECT_EQ(noErr, putText(&event, keyForm, form));
    EXPECT_EQ(noErr, AEPutParamPtr(&event, keyTakesParts, typeTrue, nullptr, 0));
    AppleEvent reply;
    SendRoute route{&found};
    route.stream = stream;
    const OSErr err = sendEventVia(route, &event, &reply, kAEWaitReply, kPatientTicks);
    *first = paramOf(reply, keyDirectObject);
    return err;
  }
};

TEST_P(StreamTest, TheAnswerComesInPartsAndTheConnectionServesOnAfterTheLast) {
  EventLoopOptions options;
  options.workers = GetParam();
  Peer app = listener(streamingHandler, options, true);
  for (int round = 0; round < 2; ++round) {
    ReplyStream stream;
    std::string first;
    ASSERT_EQ(noErr, sendStreamed(app, "3", &stream, &first));
    EXPECT_EQ(first, "head\n");
    std::vector<std::string> parts;
    while (stream.open()) {
      AppleEvent part;
      ASSERT_EQ(noErr, stream.next(&part, SteadyClock::now() + std::chrono::seconds(10)));
      parts.push_back(paramOf(part, keyDirectObject));
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"part 0\n", "part 1\n", "part 2\n", "<absent>"}));
  }
  // A caller that takes no parts gets one reply, as ever.
  AppleEvent reply;
  ASSERT_EQ(noErr, send(app.psn(), &reply));
  EXPECT_EQ(paramOf(reply, keyDirectObject), "whole");
}

TEST_P(StreamTest, ACallerThatGoesAwayEndsTheStreamAndTheApplicationServesOn) {
  EventLoopOptions options;
  options.workers = GetParam();
  Peer app = listener(streamingHandler, options, true);
  {
    ReplyStream stream;
    std::string first;
    ASSERT_EQ(noErr, sendStreamed(app, "forever", &stream, &first));
    for (int i = 0; i < 3; ++i) {
      AppleEvent part;
      ASSERT_EQ(noErr, stream.next(&part, SteadyClock::now() + std::chrono::seconds(10)));
      EXPECT_EQ(paramOf(part, keyDirectObject), "part " + std::to_string(i) + "\n");
    }
    stream.close();
  }
  // The body's next flush fails and it returns: within a second the
  // application answers again, even with no worker beside the stream's.
  const auto closed = SteadyClock::now();
  AppleEvent reply;
  ASSERT_EQ(noErr, send(app.psn(), &reply, kTicksPerSecond));
  EXPECT_EQ(paramOf(reply, keyDirectObject), "whole");
  EXPECT_LT(SteadyClock::now() - closed, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Workers, StreamTest, ::testing::Values(0, 1, 3));

}  // namespace
}  // namespace trvk
