// The application's side of the event transport: the listener and its loop.
// docs/transport.md gives the connection rules; listener_rules.h the frame
// budget and the eviction, frame_io.h the frame I/O.
#include "platform/event_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/frame_io.h"
#include "platform/event_stream.h"
#include "platform/listener_rules.h"
#include "platform/wire_format.h"

namespace trvk {

namespace {

using Clock = SteadyClock;

// Connections the kernel holds for the loop while it serves maxConnections.
constexpr int kListenBacklog = 128;
// The pause before accepting again when the process is out of descriptors,
// so that a full table does not spin the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long the loop still writes the replies in hand once its registration
// has vanished: with the check interval, it quits within ten seconds.
constexpr auto kVanishedWindDown = std::chrono::seconds(5);

// One accepted peer. It sends frames; each complete event is answered before
// the next is read, so a peer that does not read its replies holds one reply
// at most.
struct Connection {
  Fd fd;
  FrameReader reader;
  std::string out;  // the reply being written; bytes 0..sent are gone
  std::size_t sent = 0;
  // The connection is dropped when this passes: its next frame must be
  // complete, or its reply make progress, by then.
  Clock::time_point deadline;
  // Set while the frame budget keeps the connection from reading. Its clock
  // stands still meanwhile: the wait is ours, not the peer's.
  std::optional<Clock::time_point> pausedSince;
  // When its current frame could begin: it was accepted, or its last reply
  // was written.
  Clock::time_point frameSince;
  // Names the connection to the workers, whatever its place in the list.
  std::uint64_t id = 0;
  // A worker has its event; the decoded event holds this many bytes, which
  // count against the frame budget. Its clock stands still meanwhile.
  bool busy = false;
  std::size_t busyBytes = 0;
  // The reply's memory files, sent with its first byte.
  std::vector<std::shared_ptr<const MemoryFile>> outFiles = {};
  // Descriptors of the memory files of the last event and its reply, kept
  // until the peer hangs up or its next frame is complete. The peer often
  // holds the other references and drops them as it exits; freeing a large
  // file's pages (some 30 ms per 100 MB) then falls to this process, after
  // the answer is gone, rather than to the peer's exit that a web server
  // waits for. Bare descriptors: a file's mapping goes with its event.
  std::vector<Fd> kept = {};

  bool writing() const { return sent < out.size(); }
  // The deadline with the time paused so far added.
  Clock::time_point due(Clock::time_point now) const {
    return pausedSince ? deadline + (now - *pausedSince) : deadline;
  }

  ConnectionState state() const {
    return ConnectionState{fd.get() >= 0,     writing(),         busy,
                           bool(pausedSince), reader.headerRead(), reader.received(),
                           reader.remaining(), reader.growth(),    reader.held(),
                           busyBytes,          frameSince,         deadline};
  }
};

// The bytes a peer has sent of its current frame: those read, and those
// waiting in the socket. A connection the budget holds back has read little
// of a frame that may be there in full.
std::size_t sentSoFar(const Connection& c) {
  int waiting = 0;
  if (::ioctl(c.fd.get(), FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  return c.reader.received() + std::size_t(waiting);
}

// Writes what the socket takes of the pending reply, its files with the
// first byte. false when the peer is gone.
bool flush(Connection* c) {
  while (c->writing()) {
    iovec piece{c->out.data() + c->sent, c->out.size() - c->sent};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    FileMessage files(c->outFiles);
    files.attach(&message);
    ssize_t n = ::sendmsg(c->fd.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // On their way: the peer holds them now, and this process only until
    // the connection ends.
    keepFiles(c->outFiles, &c->kept);
    c->outFiles.clear();
    c->sent += std::size_t(n);
  }
  c->out = std::string();
  c->sent = 0;
  return true;
}

// Writes a streamed answer on fd: the reply *frame (its files with its
// first byte), then the parts body writes, those of the event
// returnID/transactionID. Leaves *frame and *files empty. false when the
// caller went away before the last part.
bool sendStream(int fd, std::string* frame, std::vector<std::shared_ptr<const MemoryFile>>* files,
                AEReturnID returnID, AETransactionID transactionID, const StreamBody& body,
                std::chrono::milliseconds frameTimeout) {
  std::vector<iovec> pieces{iovec{frame->data(), frame->size()}};
  const bool sent = sendSegments(fd, std::move(pieces), SteadyClock::now() + frameTimeout,
                                 FileMessage(*files)) == noErr;
  frame->clear();
  files->clear();
  return sent && sendParts(fd, returnID, transactionID, body, frameTimeout);
}

// The ids of an event, for the parts of its answer.
void idsOf(const AppleEvent& event, AEReturnID* returnID, AETransactionID* transactionID) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEGetEventIDs(&event, &eventClass, &eventID, returnID, transactionID);
}

// The threads that run the handler when the loop has workers. Each takes one
// event at a time and makes its reply frame; the loop learns of the answers
// through its wake descriptor.
class WorkerPool {
 public:
  struct Done {
    std::uint64_t connection = 0;
    std::string out;  // the reply frame
    std::vector<std::shared_ptr<const MemoryFile>> files;  // sent beside it
    bool ok = false;
    std::chrono::nanoseconds took{};  // in the handler
  };

  WorkerPool(const EventHandler& handler, int wakeFd,
             std::chrono::milliseconds frameTimeout = std::chrono::milliseconds(10000))
      : handler_(handler), wakeFd_(wakeFd), frameTimeout_(frameTimeout) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // The events still queued are dropped; the handlers that run are waited for.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // false when the system gives no thread.
  bool start(int threads) {
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // takesFiles: the event's sender takes the reply's memory files. fd: a
  // descriptor of the connection when the sender takes parts, on which a
  // streamed answer goes out from the worker.
  void submit(std::uint64_t connection, AppleEvent event, bool takesFiles, Fd fd = Fd()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(Job{connection, std::move(event), takesFiles, std::move(fd)});
    }
    ready_.notify_one();
  }
  // A streamed answer the loop's handler made: its reply frame and body go
  // out from a worker, which the stream occupies alone.
  void submitStream(std::uint64_t connection, Fd fd, std::string frame,
                    std::vector<std::shared_ptr<const MemoryFile>> files, StreamBody body,
                    AEReturnID returnID, AETransactionID transactionID) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Job job{connection, AppleEvent(), false, std::move(fd)};
      job.returnID = returnID;
      job.transactionID = transactionID;
      job.frame = std::move(frame);
      job.files = std::move(files);
      job.body = std::move(body);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  std::vector<Done> takeDone() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(done_, {});
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Done done;
      done.connection = job.connection;
      const auto began = std::chrono::steady_clock::now();
      if (job.body) {
        done.out = std::move(job.frame);
        done.files = std::move(job.files);
        done.ok = true;
      } else {
        done.ok = answerEvent(handler_, job.event, &done.out,
                              job.takesFiles ? &done.files : nullptr,
                              job.fd.get() >= 0 ? &job.body : nullptr) == noErr;
        idsOf(job.event, &job.returnID, &job.transactionID);
      }
      done.took = std::chrono::steady_clock::now() - began;
      job.event = AppleEvent();  // freed before the loop hears of it
      if (job.body) {
        // The reply and its parts go out from here; the loop gets the
        // connection back with nothing left to write.
        done.ok = done.ok && sendStream(job.fd.get(), &done.out, &done.files, job.returnID,
                                        job.transactionID, job.body, frameTimeout_);
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        done_.push_back(std::move(done));
      }
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
  }

  const EventHandler& handler_;
  const int wakeFd_;
  const std::chrono::milliseconds frameTimeout_;
  std::mutex mutex_;
  std::condition_variable ready_;
  struct Job {
    std::uint64_t connection = 0;
    AppleEvent event;
    bool takesFiles = false;
    Fd fd;
    // A stream handed over by the loop: the reply made, the body to run.
    std::string frame = {};
    std::vector<std::shared_ptr<const MemoryFile>> files = {};
    StreamBody body = {};
    AEReturnID returnID = 0;
    AETransactionID transactionID = 0;
  };
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Where a retiring loop stands.
enum class Retirement {
  kInService,
  kGrace,    // withdrawn from the search; callers still connect and are served
  kDrain,    // the entry and socket are gone; what still reaches the backlog is taken
  kClosing,  // no more callers: the frames begun and the requests held are answered
};

}  // namespace

// One run of the listener's loop. Each round reads as its steps: check the
// registration, advance retiring, prune, build the poll set, poll, serve the
// ready connections, take the workers' replies, accept, expire.
class EventLoop {
 public:
  EventLoop(EventListener& listener, const EventHandler& handler, const EventLoopOptions& options)
      : listener_(listener),
        hooks_(listener.hooks_),
        handler_(handler),
        options_(options),
        frameTimeout_(options.frameTimeoutMs),
        maxConnections_(std::size_t(options.maxConnections)) {}

  OSErr run();

 private:
  Clock::time_point clock() const { return options_.clock ? options_.clock() : Clock::now(); }
  void checkRegistration(Clock::time_point now);
  void advanceRetiring(Clock::time_point now, bool idle);
  // false once the loop is done: wound down, or closed with nothing left.
  bool prune(Clock::time_point now, bool idle);
  // The poll's time-out, in milliseconds (-1: none).
  int buildPollSet(Clock::time_point now);
  void takeWake();
  void serveReady();
  bool serve(Connection& c, std::size_t i);
  bool readEvent(Connection& c, bool leader);
  bool takeEvent(Connection& c);
  void drop(Connection& c);
  void takeReplies();
  void accept();
  void expire(Clock::time_point now);
  // states_ from the connections as they are now.
  void refreshStates();
  Connection* find(std::uint64_t id);
  void eventCame(Clock::time_point at) {
    if (idleDeadline_) idleDeadline_ = at + std::chrono::milliseconds(options_.idleTimeoutMs);
  }

  EventListener& listener_;
  const RegistrationHooks& hooks_;
  const EventHandler& handler_;
  const EventLoopOptions& options_;
  const std::chrono::milliseconds frameTimeout_;
  const std::size_t maxConnections_;

  std::unique_ptr<WorkerPool> pool_;
  // The handler's recent running time, on the steady clock whatever the
  // loop's clock (handToWorker).
  std::chrono::nanoseconds handlerTime_ = kUntimedHandler;
  std::optional<Clock::time_point> idleDeadline_;
  std::vector<Connection> connections_;
  std::uint64_t nextId_ = 1;
  Clock::time_point acceptPausedUntil_{};
  Clock::time_point nextCheck_{};
  std::optional<Clock::time_point> windDownBy_;
  Retirement retirement_ = Retirement::kInService;
  Clock::time_point phaseEnds_{};
  std::vector<pollfd> polled_;
  std::vector<ConnectionState> states_;

  // This round's: the time as the steps last read it, whether the loop
  // winds down or closes, and the frame budget (held_ follows the reads).
  Clock::time_point now_{};
  bool winding_ = false;
  bool closing_ = false;
  RoundBudget budget_;
  std::size_t held_ = 0;
};

OSErr EventLoop::run() {
  if (options_.workers > 0) {
    pool_ = std::make_unique<WorkerPool>(handler_, listener_.wakeFd_, frameTimeout_);
    if (!pool_->start(options_.workers)) {
      pool_.reset();
      return memFullErr;
    }
  }
  const Clock::time_point start = clock();
  if (options_.idleTimeoutMs >= 0)
    idleDeadline_ = start + std::chrono::milliseconds(options_.idleTimeoutMs);
  nextCheck_ = start + std::chrono::milliseconds(kRegistrationCheckMs);
  for (;;) {
    const Clock::time_point now = clock();
    checkRegistration(now);
    const bool idle = idleDeadline_ && *idleDeadline_ <= now;
    advanceRetiring(now, idle);
    if (!prune(now, idle)) break;
    const int timeout = buildPollSet(now);
    if (::poll(polled_.data(), polled_.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      listener_.stopping_ = false;
      return ioErr;
    }
    now_ = clock();
    takeWake();
    serveReady();
    takeReplies();
    if (polled_[0].revents & POLLIN) accept();
    expire(clock());
  }
  listener_.stopping_ = false;
  return noErr;
}

void EventLoop::checkRegistration(Clock::time_point now) {
  if (windDownBy_ || retirement_ != Retirement::kInService || now < nextCheck_) return;
  nextCheck_ = now + std::chrono::milliseconds(kRegistrationCheckMs);
  if (hooks_.check && hooks_.check(&listener_.vanished_) != noErr) {
    listener_.stopping_ = true;
    windDownBy_ = now + kVanishedWindDown;
  }
}

// Retiring: first out of the search, then, after the grace, out of the
// registry and off the socket path, then no more callers at all.
void EventLoop::advanceRetiring(Clock::time_point now, bool idle) {
  if (idle && options_.retireWhenIdle) listener_.retireAsked_ = true;
  if (retirement_ == Retirement::kInService && listener_.retireAsked_ && !listener_.stopping_) {
    if (hooks_.retire) hooks_.retire();
    retirement_ = Retirement::kGrace;
    phaseEnds_ = now + std::chrono::milliseconds(options_.retireGraceMs);
  }
  if (retirement_ == Retirement::kGrace && now >= phaseEnds_) {
    if (hooks_.withdraw) hooks_.withdraw();
    retirement_ = Retirement::kDrain;
    phaseEnds_ = now + std::chrono::milliseconds(kRetireDrainMs);
  }
  if (retirement_ == Retirement::kDrain && now >= phaseEnds_) retirement_ = Retirement::kClosing;
}

bool EventLoop::prune(Clock::time_point now, bool idle) {
  winding_ = listener_.stopping_ || (idle && !options_.retireWhenIdle);
  closing_ = retirement_ == Retirement::kClosing;
  if (winding_) {
    // Only replies still being written, and requests a worker holds, keep the loop.
    std::erase_if(connections_, [](const Connection& c) { return !c.writing() && !c.busy; });
    if (windDownBy_ && *windDownBy_ <= now) connections_.clear();
    return !connections_.empty();
  }
  if (closing_) {
    // The connections between frames go; a frame begun is still answered.
    std::erase_if(connections_, [](const Connection& c) {
      return !c.writing() && !c.busy && c.reader.received() == 0;
    });
    return !connections_.empty();
  }
  return true;
}

int EventLoop::buildPollSet(Clock::time_point now) {
  // Who reads this round: the frame budget, which also counts what the
  // workers hold.
  refreshStates();
  budget_ = roundBudget(states_);
  held_ = budget_.held;
  // When a slot is there for a waiting caller: now, or when a connection
  // may give way to it.
  const Clock::time_point roomAt = connections_.size() < maxConnections_
                                       ? now
                                       : firstGiveWay(states_, budget_.leader, now);
  const Clock::time_point acceptAt = std::max(roomAt, acceptPausedUntil_);
  const bool accepting = !winding_ && !closing_ && acceptAt <= now;
  polled_.clear();
  polled_.push_back(pollfd{listener_.listenFd_, short(accepting ? POLLIN : 0), 0});
  polled_.push_back(pollfd{listener_.wakeFd_, POLLIN, 0});
  Clock::time_point wake = Clock::time_point::max();
  if (!winding_ && !closing_) {
    const bool inService = retirement_ == Retirement::kInService;
    if (idleDeadline_ && inService) wake = *idleDeadline_;
    if (inService) wake = std::min(wake, nextCheck_);
    if (!accepting) wake = std::min(wake, acceptAt);
    if (!inService) wake = std::min(wake, phaseEnds_);
  }
  if (windDownBy_) wake = std::min(wake, *windDownBy_);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    const bool reads = !c.busy && !c.writing() &&
                       mayRead(states_[i], i == budget_.reader, held_, options_.frameBufferBudget);
    if (c.busy) {
      // Not read until its reply is made; its clock stands still.
    } else if (c.writing() || reads) {
      if (c.pausedSince) c.deadline = c.due(now);
      c.pausedSince.reset();
      wake = std::min(wake, c.deadline);
    } else if (!c.pausedSince) {
      c.pausedSince = now;
    }
    // A paused connection leaves the set altogether: polled without
    // events it would still report a hang-up, round after round.
    const bool out = c.busy || c.pausedSince;
    polled_.push_back(pollfd{out ? -1 : c.fd.get(), short(c.writing() ? POLLOUT : POLLIN), 0});
  }
  return wake == Clock::time_point::max() ? -1 : msUntil(wake, now);
}

void EventLoop::takeWake() {
  if (polled_[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(listener_.wakeFd_, &count, sizeof count);
  }
}

// Serves the connections first: an accepted one has polled nothing yet.
void EventLoop::serveReady() {
  const std::size_t count = connections_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (polled_[i + 2].revents == 0) continue;
    Connection& c = connections_[i];
    if (!serve(c, i)) drop(c);
  }
}

// false when c is to be dropped.
bool EventLoop::serve(Connection& c, std::size_t i) {
  if (c.writing()) {
    const std::size_t before = c.sent;
    const bool keep = flush(&c);
    if (keep && (c.sent != before || !c.writing())) c.deadline = now_ + frameTimeout_;
    if (keep && !c.writing()) c.frameSince = now_;
    return keep;
  }
  // A handler earlier in this round may have stopped the loop.
  if (winding_ || listener_.stopping_) return true;
  // Reads earlier in this round may have spent the budget; this one then
  // waits, and is paused in the next round.
  if (!mayRead(c.state(), i == budget_.reader, held_, options_.frameBufferBudget)) return true;
  return readEvent(c, i == budget_.reader);
}

bool EventLoop::readEvent(Connection& c, bool leader) {
  for (;;) {
    const bool hadHeader = c.reader.headerRead();
    bool wouldBlock = false;
    held_ -= c.reader.held();
    bool keep = c.reader.readSome(c.fd.get(), &wouldBlock) == noErr;
    held_ += c.reader.held();
    // A reply frame has no business here; refuse it before its body comes.
    if (keep && c.reader.headerRead() && c.reader.kind() != FrameKind::event) keep = false;
    if (keep && c.reader.complete()) return takeEvent(c);
    // The first read takes the header alone; the rest of a caller's frame
    // is in the socket as a rule, and is read now rather than after one
    // more poll, when the budget lets it.
    if (!keep || wouldBlock || hadHeader || !c.reader.headerRead() ||
        !mayRead(c.state(), leader, held_, options_.frameBufferBudget))
      return keep;
  }
}

// Decodes c's complete frame and answers it here, or hands it to a worker.
bool EventLoop::takeEvent(Connection& c) {
  const Clock::time_point began = clock();
  AppleEvent event;
  FrameKind kind = FrameKind::event;
  bool keep = decodeFrame(c.reader.frame(), &kind, &event, c.reader.files()) == noErr &&
              kind == FrameKind::event;
  c.kept.clear();
  std::vector<std::shared_ptr<const MemoryFile>> files;
  if (keep && AEGetMemoryFiles(&event, &files) == noErr) keepFiles(files, &c.kept);
  // A caller that sent version 2 takes a reply of version 2.
  const bool replyFiles = c.reader.version() == kWireVersionFiles;
  const std::size_t frameBytes = c.reader.received();
  held_ -= c.reader.held();
  c.reader.clear();
  eventCame(began);
  // The events the loop answers whatever their time do not tell the
  // handler's.
  const bool timed = pool_ && !(keep && options_.answerInLoop && options_.answerInLoop(event));
  // A sender that takes parts may get a streamed answer, which goes out
  // on a descriptor of the connection of its own.
  const bool parts = keep && eventTakesParts(event);
  if (keep && timed && handToWorker(handlerTime_)) {
    c.busy = true;
    c.busyBytes = frameBytes;
    held_ += frameBytes;
    ++listener_.inProgress_;
    pool_->submit(c.id, std::move(event), replyFiles,
                  parts ? Fd(::fcntl(c.fd.get(), F_DUPFD_CLOEXEC, 0)) : Fd());
    return true;
  }
  const auto handlerBegan = std::chrono::steady_clock::now();
  StreamBody body;
  if (keep)
    keep = answerEvent(handler_, event, &c.out, replyFiles ? &c.outFiles : nullptr,
                       parts ? &body : nullptr) == noErr;
  if (keep && body) {
    AEReturnID returnID = 0;
    AETransactionID transactionID = 0;
    idsOf(event, &returnID, &transactionID);
    if (pool_) {
      // The stream occupies a worker, and the loop goes on serving.
      c.busy = true;
      ++listener_.inProgress_;
      pool_->submitStream(c.id, Fd(::fcntl(c.fd.get(), F_DUPFD_CLOEXEC, 0)), std::move(c.out),
                          std::move(c.outFiles), std::move(body), returnID, transactionID);
      c.out.clear();
      c.outFiles.clear();
      return true;
    }
    // Without workers the loop runs the handler itself, and so the stream.
    keep = sendStream(c.fd.get(), &c.out, &c.outFiles, returnID, transactionID, body,
                      frameTimeout_);
  }
  if (timed)
    handlerTime_ = nextHandlerTime(handlerTime_, std::chrono::steady_clock::now() - handlerBegan);
  now_ = clock();
  eventCame(now_);
  // The handler's time is ours, not the peers': their clocks stand still
  // meanwhile (a paused one's stands still anyway).
  for (Connection& other : connections_)
    if (&other != &c && !other.pausedSince) other.deadline += now_ - began;
  c.deadline = now_ + frameTimeout_;
  c.frameSince = now_;
  if (keep) keep = flush(&c);
  return keep;
}

void EventLoop::drop(Connection& c) {
  held_ -= c.reader.held();
  c.reader.clear();
  c.kept.clear();
  c.fd.reset();
}

// The replies the workers made, in the order they made them.
void EventLoop::takeReplies() {
  if (!pool_) return;
  for (WorkerPool::Done& done : pool_->takeDone()) {
    --listener_.inProgress_;
    handlerTime_ = nextHandlerTime(handlerTime_, done.took);
    Connection* c = find(done.connection);
    if (c == nullptr) continue;  // wound down meanwhile
    now_ = clock();
    c->busy = false;
    c->busyBytes = 0;
    c->out = std::move(done.out);
    c->outFiles = std::move(done.files);
    c->sent = 0;
    c->deadline = now_ + frameTimeout_;
    c->frameSince = now_;
    eventCame(now_);
    if (!done.ok || !flush(c)) {
      c->out = std::string();
      c->outFiles.clear();
      c->kept.clear();
      c->sent = 0;
      c->fd.reset();
    }
  }
}

void EventLoop::accept() {
  std::size_t live = 0;
  for (const Connection& c : connections_) live += c.fd.get() >= 0 ? 1 : 0;
  for (;;) {
    std::size_t victim = kNoConnection;
    if (live >= maxConnections_) {
      refreshStates();
      victim = victimOf(states_, budget_.leader, now_,
                        [this](std::size_t i) { return sentSoFar(connections_[i]); });
      if (victim == kNoConnection) break;
    }
    int fd = ::accept4(listener_.listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = now_ + kAcceptPause;
      break;
    }
    Fd accepted(fd);
    ucred peer{};
    // Another local user may reach the socket only through a loosened
    // folder; it is served nothing.
    if (!peerCredentials(fd, &peer) || peer.uid != ::geteuid()) continue;
    if (victim != kNoConnection) {
      connections_[victim].reader.clear();
      connections_[victim].fd.reset();
      --live;
    }
    connections_.push_back(Connection{std::move(accepted), FrameReader(kFrameHeaderSize, true), {},
                                      0, now_ + frameTimeout_, {}, now_});
    connections_.back().id = nextId_++;
    ++live;
  }
}

void EventLoop::expire(Clock::time_point now) {
  std::erase_if(connections_, [now](const Connection& c) { return expired(c.state(), now); });
}

void EventLoop::refreshStates() {
  states_.clear();
  for (const Connection& c : connections_) states_.push_back(c.state());
}

Connection* EventLoop::find(std::uint64_t id) {
  for (Connection& c : connections_)
    if (c.id == id && c.fd.get() >= 0) return &c;
  return nullptr;
}

void EventListener::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void EventListener::stop() {
  stopping_ = true;
  wake();
}

void EventListener::retire() {
  retireAsked_ = true;
  wake();
}

EventListener::~EventListener() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (hooks_.withdraw) hooks_.withdraw();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    if (!member_) ::unlink(socketPath_.c_str());
  }
}

OSErr EventListener::bindAt(const std::string& path) {
  sockaddr_un address;
  if (OSErr err = socketAddress(path, &address); err != noErr) return err;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ioErr;
  ::unlink(path.c_str());  // a socket left by a process that held this path and died
  // The runtime folder is private already; 0600 keeps the socket so should
  // the folder's mode ever be loosened.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
    ::unlink(path.c_str());
    return ioErr;
  }
  listenFd_ = fd.release();
  socketPath_ = path;
  return noErr;
}

OSErr EventListener::makeWake() {
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wakeFd_ >= 0 ? noErr : ioErr;
}

OSErr EventListener::listen(const std::string& socketPath, RegistrationHooks hooks) {
  if (listenFd_ >= 0) return paramErr;
  if (OSErr err = bindAt(socketPath); err != noErr) return err;
  hooks_ = std::move(hooks);
  return makeWake();
}

OSErr EventListener::joinGroup(std::function<void()> tellGroup) {
  if (listenFd_ < 0) return paramErr;
  member_ = true;
  // The index name goes when the group retires, which may reach the
  // registered process before this member has heard of it.
  hooks_.check = [this](std::string* why) -> OSErr {
    if (registration_.verify(why, false) == fnfErr) return fnfErr;
    if (!runsCurrentExecutable(registration_.entry()) && newVersionRegistered()) {
      retireAsked_ = true;
    }
    return noErr;
  };
  hooks_.retire = std::move(tellGroup);
  hooks_.withdraw = nullptr;
  // Shared with the registered process and every other member, one
  // member's read would take another's wake-up.
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  return makeWake();
}

bool EventListener::newVersionRegistered() const {
  // The search passes over this instance, which runs an older version: what
  // it finds is another, of the version that lies there now.
  RegisteredProcess current;
  return findProcessByBundlePath(registration_.entry().bundlePath, &current) == noErr &&
         !(current.psn == registration_.entry().psn);
}

OSErr EventListener::open(const std::string& bundlePath, const ExecutableFile* startedAs,
                          int processes, bool offersStreams) {
  if (listenFd_ >= 0 || processes < 1) return paramErr;
  // This loop reads frames of version 2, and says so in its entry.
  if (OSErr err = registration_.reserve(bundlePath, startedAs, true, processes, offersStreams);
      err != noErr)
    return err;
  OSErr err = bindAt(registration_.entry().socketPath);
  if (err == noErr) err = registration_.publish();
  if (err != noErr) {
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      ::unlink(socketPath_.c_str());
    }
    registration_.withdraw();
    return err;
  }
  hooks_.check = [this](std::string* why) -> OSErr {
    if (registration_.verify(why) == fnfErr) return fnfErr;
    // A deploy replaced the file: once the new version has registered,
    // requests go to it. Until then this instance serves, also when the new
    // version fails to start (launch_services.h).
    if (!runsCurrentExecutable(registration_.entry()) && newVersionRegistered()) {
      retireAsked_ = true;
    }
    return noErr;
  };
  hooks_.retire = [this] { registration_.retire(); };
  hooks_.withdraw = [this] { registration_.withdraw(); };
  return makeWake();
}

OSErr EventListener::run(const EventHandler& handler, const EventLoopOptions& options) {
  if (listenFd_ < 0 || wakeFd_ < 0 || !handler || options.maxConnections < 1 ||
      options.frameTimeoutMs < 1 || options.idleTimeoutMs < -1 || options.workers < 0 ||
      options.retireGraceMs < 0)
    return paramErr;
  vanished_.clear();
  EventLoop loop(*this, handler, options);
  return loop.run();
}

}  // namespace trvk
