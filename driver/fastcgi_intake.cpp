#include "driver/fastcgi_intake.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/cgi_intake.h"
#include "driver/fastcgi_answer.h"
#include "driver/fastcgi_params_budget.h"
#include "driver/fastcgi_records.h"
#include "platform/memory_file.h"

namespace trvk {
namespace {

// A body without a CONTENT_LENGTH takes the budget in steps that double,
// from this.
constexpr std::size_t kFirstBodyStep = kFastCgiReadPiece;
// The largest body taken without a CONTENT_LENGTH: what the length would
// be allowed to say.
constexpr std::size_t kMaxBodyBytes = INT_MAX;
// Descriptors kept for each worker (an application's socket, a launch's
// pipes, memory files) and for the process itself, out of the limit; the
// rest are for connections.
constexpr int kDescriptorsPerWorker = 8;
constexpr int kDescriptorsReserved = 64;
constexpr rlim_t kMostDescriptors = 1 << 16;

// The request bodies held in memory, by the requests being read and those
// being served.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes bytes of the budget when they fit, when no body holds any (a body
  // larger than the whole budget is read alone), or when forced.
  bool take(std::size_t bytes, bool force) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!force && held_ != 0 && bytes > limit_ - std::min(limit_, held_)) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void give(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ -= std::min(held_, bytes);
  }
  std::size_t held() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_;
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> guard(mutex_);
    return peak_;
  }
  std::size_t limit() const { return limit_; }

 private:
  std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

// A connection a worker is done with: closed after the web server's side,
// or, kept, read again for its next request.
struct Returned {
  int fd = -1;
  bool keep = false;
  std::string after;  // read behind the request served, not yet taken
};

// Between the intake and the workers: the requests to serve, and the
// connections the workers are done with.
class Hub {
 public:
  Hub() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Hub() {
    if (wake_ >= 0) ::close(wake_);
  }
  int wakeFd() const { return wake_; }

  void push(std::unique_ptr<ReadyRequest> request) {
    std::lock_guard<std::mutex> guard(mutex_);
    ready_.push_back(std::move(request));
    work_.notify_one();
  }
  // The next request; null once closed and drained.
  std::unique_ptr<ReadyRequest> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [this] { return closed_ || !ready_.empty(); });
    if (ready_.empty()) return nullptr;
    std::unique_ptr<ReadyRequest> request = std::move(ready_.front());
    ready_.pop_front();
    return request;
  }
  void giveBack(Returned connection) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      returned_.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  std::vector<Returned> takeReturned() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Returned> out;
    out.swap(returned_);
    return out;
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    work_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::unique_ptr<ReadyRequest>> ready_;
  std::vector<Returned> returned_;
  bool closed_ = false;
  int wake_;
};

// A connection while the intake holds it: until its request is whole, and
// again after the answer, until it is closed.
struct Connection {
  Connection(int descriptor, FastCgiValues values, FastCgiClock::time_point now)
      : fd(descriptor),
        reader(values),
        accepted(now),
        deadline(now + std::chrono::seconds(kFastCgiParamsSeconds)) {}

  enum class Stage { reading, waiting, draining };

  int fd;
  Stage stage = Stage::reading;
  FastCgiRequestReader reader;
  std::string input;  // read, not yet taken by the reader from inputAt on
  std::size_t inputAt = 0;
  std::string outbox;  // replies not yet sent
  FastCgiClock::time_point accepted;
  FastCgiClock::time_point deadline;

  // The body: whether CONTENT_LENGTH gave its length, the bytes so far, and
  // the budget they hold.
  bool bodyStarted = false;
  bool lengthKnown = false;
  std::size_t expected = 0;
  std::size_t got = 0;
  std::string bytes;
  std::unique_ptr<MemoryFile> file;
  std::size_t reserved = 0;
  std::size_t want = 0;  // what it waits for, while waiting
  FastCgiClock::time_point bodyStart;
  FastCgiClock::time_point waitingSince;
};

using ConnectionList = std::list<Connection>;

class Intake {
 public:
  Intake(int listenFd, std::vector<PeerAddress> peers, int workers, int maxConnections,
         const Services& services, Hub& hub, BodyBudget& budget,
         const volatile sig_atomic_t& stopRequested)
      : listenFd_(listenFd),
        peers_(std::move(peers)),
        values_{maxConnections, workers},
        maxConnections_(std::size_t(maxConnections)),
        services_(services),
        hub_(hub),
        budget_(budget),
        stopRequested_(stopRequested) {}

  // Serves until a stop signal, and then until every request taken is
  // answered and every connection closed.
  void run(const sigset_t& waitMask);

 private:
  enum class Outcome { keep, closed, dispatched };

  // The loop's steps, in the order run takes them.
  void stop();
  void trimWhenIdle();
  FastCgiClock::time_point buildPollSet(bool accepting);
  bool waitForEvents(FastCgiClock::time_point soonest, const sigset_t& waitMask);
  void takeReturned(FastCgiClock::time_point now);
  void serveReadyConnections(bool accepting, FastCgiClock::time_point now);
  void expire(FastCgiClock::time_point now);

  void acceptConnections(FastCgiClock::time_point now);
  void readFrom(ConnectionList::iterator c, FastCgiClock::time_point now);
  Outcome process(ConnectionList::iterator c, FastCgiClock::time_point now);
  bool startBody(Connection& c, FastCgiClock::time_point now);
  bool grow(Connection& c, FastCgiClock::time_point now);
  void wait(Connection& c, std::size_t bytes, FastCgiClock::time_point now);
  bool reserve(Connection& c, std::size_t bytes, bool force);
  bool store(Connection& c, std::string_view piece);
  Outcome finish(ConnectionList::iterator c);
  void dispatch(ConnectionList::iterator c);
  void flushOutbox(Connection& c);
  void closeConnection(ConnectionList::iterator c);
  void retryWaiters(FastCgiClock::time_point now);

  const int listenFd_;
  const std::vector<PeerAddress> peers_;
  const FastCgiValues values_;
  const std::size_t maxConnections_;
  const Services& services_;
  Hub& hub_;
  BodyBudget& budget_;
  const volatile sig_atomic_t& stopRequested_;
  ConnectionList connections_;
  std::deque<ConnectionList::iterator> waiters_;
  std::size_t waitingHeld_ = 0;  // the budget the waiting connections hold
  // The one body that may go on past the budget, once all that held it waited.
  const Connection* overdraft_ = nullptr;
  int outstanding_ = 0;          // requests with the workers
  bool stopped_ = false;
  bool trimmed_ = true;
  // The last poll: its set, the connection of each entry past the first
  // (the wake-up) or two (and the listening socket), and what it returned.
  std::vector<pollfd> polled_;
  std::vector<ConnectionList::iterator> polledConnections_;
  int ready_ = 0;
  std::vector<char> scratch_ = std::vector<char>(kFastCgiReadPiece);
};

void Intake::run(const sigset_t& waitMask) {
  while (true) {
    if (stopRequested_ && !stopped_) stop();
    if (connections_.empty() && outstanding_ == 0 && stopped_) return;
    if (outstanding_ == 0) trimWhenIdle();
    const bool accepting = !stopped_;
    const FastCgiClock::time_point soonest = buildPollSet(accepting);
    if (!waitForEvents(soonest, waitMask)) continue;
    const FastCgiClock::time_point after = FastCgiClock::now();
    takeReturned(after);
    serveReadyConnections(accepting, after);
    if (ready_ > 0 && accepting && (polled_[1].revents & POLLIN)) acceptConnections(after);
    const FastCgiClock::time_point late = FastCgiClock::now();
    expire(late);
    // Bodies given back by the workers or by closed connections let the
    // waiting ones go on.
    retryWaiters(late);
  }
}

// Accepts no more. A connection that has not begun a request has none in
// flight, and goes.
void Intake::stop() {
  stopped_ = true;
  for (auto c = connections_.begin(); c != connections_.end();) {
    const auto next = std::next(c);
    if (c->stage == Connection::Stage::reading &&
        c->reader.phase() == FastCgiRequestReader::Phase::begin) {
      closeConnection(c);
    }
    c = next;
  }
}

// Idle after a burst (no connection but kept ones waiting for their next
// request): what the burst's connections held goes back to the system
// instead of staying in the allocator's free lists.
void Intake::trimWhenIdle() {
  if (trimmed_) return;
  for (const Connection& c : connections_) {
    if (c.stage != Connection::Stage::reading ||
        c.reader.phase() != FastCgiRequestReader::Phase::begin || c.inputAt != c.input.size()) {
      return;
    }
  }
  malloc_trim(0);
  trimmed_ = true;
}

// The workers' wake-up, the listening socket while accepting, and every
// connection: for reading unless it waits for the budget, for writing while
// replies are held. The soonest deadline of those read.
FastCgiClock::time_point Intake::buildPollSet(bool accepting) {
  polled_.clear();
  polledConnections_.clear();
  polled_.push_back({hub_.wakeFd(), POLLIN, 0});
  if (accepting) polled_.push_back({listenFd_, POLLIN, 0});
  FastCgiClock::time_point soonest = FastCgiClock::time_point::max();
  for (auto c = connections_.begin(); c != connections_.end(); ++c) {
    short events = c->outbox.empty() ? 0 : POLLOUT;
    if (c->stage != Connection::Stage::waiting) {
      events = short(events | POLLIN);
      soonest = std::min(soonest, c->deadline);
    }
    polled_.push_back({c->fd, events, 0});
    polledConnections_.push_back(c);
  }
  return soonest;
}

// Waits in ppoll, where alone the stop signals come in, at most until
// soonest. false when the poll failed (and was reported).
bool Intake::waitForEvents(FastCgiClock::time_point soonest, const sigset_t& waitMask) {
  timespec timeout{};
  const timespec* timeoutPointer = nullptr;
  if (soonest != FastCgiClock::time_point::max()) {
    const int ms = millisecondsUntil(soonest, FastCgiClock::now());
    timeout.tv_sec = ms / 1000;
    timeout.tv_nsec = long(ms % 1000) * 1000000L;
    timeoutPointer = &timeout;
  }
  ready_ = ppoll(polled_.data(), polled_.size(), timeoutPointer, &waitMask);
  if (ready_ < 0 && errno != EINTR) {
    reportErrno("poll");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }
  return true;
}

// The connections the workers are done with: a kept one is read for its
// next request as a new connection is (its deadline, and the first to make
// room when the connections are at their limit); any other is held until
// the web server closes its side or kFastCgiDrainSeconds pass.
void Intake::takeReturned(FastCgiClock::time_point now) {
  if (ready_ <= 0 || !(polled_[0].revents & POLLIN)) return;
  for (Returned& returned : hub_.takeReturned()) {
    --outstanding_;
    const auto c = connections_.emplace(connections_.end(), returned.fd, values_, now);
    if (!returned.keep || stopped_) {
      if (returned.keep) ::shutdown(returned.fd, SHUT_WR);
      c->stage = Connection::Stage::draining;
      c->deadline = now + std::chrono::seconds(kFastCgiDrainSeconds);
      continue;
    }
    c->input = std::move(returned.after);
    if (!c->input.empty()) process(c, now);
  }
}

void Intake::serveReadyConnections(bool accepting, FastCgiClock::time_point now) {
  if (ready_ <= 0) return;
  char scratch[4096];
  const std::size_t first = accepting ? 2 : 1;
  for (std::size_t i = 0; i < polledConnections_.size(); ++i) {
    const short revents = polled_[first + i].revents;
    if (revents == 0) continue;
    const ConnectionList::iterator c = polledConnections_[i];
    if (revents & POLLOUT) flushOutbox(*c);
    if (c->stage == Connection::Stage::draining) {
      // Whatever still comes is dropped, until the web server closes.
      const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (revents & POLLERR)) {
        closeConnection(c);
      }
    } else if (c->stage == Connection::Stage::reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
      readFrom(c, now);
    } else if (revents & (POLLHUP | POLLERR)) {
      closeConnection(c);  // a waiting connection whose web server went
    }
  }
}

// Closes every connection past its deadline; a waiting one has none.
void Intake::expire(FastCgiClock::time_point now) {
  for (auto c = connections_.begin(); c != connections_.end();) {
    const auto next = std::next(c);
    if (c->stage != Connection::Stage::waiting && c->deadline <= now) closeConnection(c);
    c = next;
  }
}

void Intake::acceptConnections(FastCgiClock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    if (connections_.size() + std::size_t(outstanding_) >= maxConnections_) {
      // Full: the oldest connection that has not sent its params yet makes room.
      const auto idle = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
        return c.stage == Connection::Stage::reading &&
               c.reader.phase() <= FastCgiRequestReader::Phase::params;
      });
      if (idle == connections_.end()) return;  // the rest wait in the backlog
      closeConnection(idle);
    }
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog
        // until a request in flight gives some back.
        reportErrno("accept");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED && errno != EPROTO) {
        reportErrno("accept");
      }
      return;
    }
    if (!peerAllowed(fd, peers_)) {
      std::fprintf(stderr, "trvk: a connection from a peer not in $%s is closed\n",
                   kFastCgiPeersVariable);
      ::close(fd);
      continue;
    }
    connections_.emplace_back(fd, values_, now);
    trimmed_ = false;
  }
}

void Intake::readFrom(ConnectionList::iterator c, FastCgiClock::time_point now) {
  // A body of unknown length reads no more than its share of the budget holds.
  if (c->bodyStarted && !c->lengthKnown && c->reserved - c->got < kFastCgiReadPiece && !grow(*c, now)) {
    return;
  }
  if (c->inputAt == c->input.size()) {
    c->input.clear();
    c->inputAt = 0;
  }
  // Read into the intake's own buffer: a connection keeps only what it read.
  const ssize_t n = ::recv(c->fd, scratch_.data(), scratch_.size(), 0);
  if (n > 0) c->input.append(scratch_.data(), std::size_t(n));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The web server left, or closed its side, before the request was
    // whole: nothing is served.
    closeConnection(c);
    return;
  }
  if (n > 0) process(c, now);
}

Intake::Outcome Intake::process(ConnectionList::iterator c, FastCgiClock::time_point now) {
  while (true) {
    if (c->reader.phase() == FastCgiRequestReader::Phase::body && !c->bodyStarted &&
        !startBody(*c, now)) {
      return Outcome::keep;  // waits for the budget
    }
    if (c->reader.finished()) return finish(c);
    const std::string_view input = std::string_view(c->input).substr(c->inputAt);
    if (input.empty()) return Outcome::keep;
    const FastCgiRequestReader::Step step = c->reader.feed(input);
    if (!step.body.empty() && !store(*c, step.body)) {
      closeConnection(c);
      return Outcome::closed;
    }
    c->inputAt += step.taken;
    if (!c->reader.replies().empty()) {
      c->outbox += c->reader.replies();
      c->reader.replies().clear();
      flushOutbox(*c);
      if (c->outbox.size() > kMaxFastCgiReplyBytes) {
        closeConnection(c);  // a peer that sends management records and reads no answer
        return Outcome::closed;
      }
    }
    if (c->bodyStarted) c->deadline = rateDeadline(c->bodyStart, c->got);
  }
}

// At the end of the params: the body's length, and its budget.
bool Intake::startBody(Connection& c, FastCgiClock::time_point now) {
  c.bodyStarted = true;
  c.bodyStart = now;
  std::optional<std::string_view> length;
  for (const std::string& entry : c.reader.environment()) {
    if (entry.rfind("CONTENT_LENGTH=", 0) == 0) {
      length = std::string_view(entry).substr(15);
      break;
    }
  }
  // An empty CONTENT_LENGTH (nginx's for a chunked upload) gives no length
  // either: the body is the STDIN stream, to its end.
  c.lengthKnown = length && length->find_first_not_of(" \t") != std::string_view::npos;
  if (c.lengthKnown) {
    c.expected = std::size_t(contentLengthValue(std::string(*length).c_str()));
    if (c.expected == 0) return true;
    if (!reserve(c, c.expected, false)) {
      wait(c, c.expected, now);
      return false;
    }
    return true;
  }
  // Without a length the body takes the budget as it grows: first for what
  // of it may be read already, behind the params.
  const std::size_t read = c.input.size() - c.inputAt;
  if (read > 0 && !reserve(c, read, false)) {
    wait(c, read, now);
    return false;
  }
  return true;
}

// More of the budget for a body of unknown length.
bool Intake::grow(Connection& c, FastCgiClock::time_point now) {
  const std::size_t step = std::max(kFirstBodyStep, c.reserved);
  if (reserve(c, step, &c == overdraft_)) return true;
  wait(c, step, now);
  return false;
}

// Takes bytes of the budget for c and makes room for them.
bool Intake::reserve(Connection& c, std::size_t bytes, bool force) {
  if (!budget_.take(bytes, force)) return false;
  c.reserved += bytes;
  if (c.lengthKnown && c.expected >= kMemoryFileThreshold && !c.file &&
      services_.createMemoryFile != nullptr) {
    // A large body goes into a memory file, which the 'post' parameter then
    // carries to the application without a copy.
    services_.createMemoryFile(c.expected, &c.file);
  }
  if (!c.file && c.lengthKnown) c.bytes.reserve(c.expected);
  return true;
}

void Intake::wait(Connection& c, std::size_t bytes, FastCgiClock::time_point now) {
  c.stage = Connection::Stage::waiting;
  c.want = bytes;
  c.waitingSince = now;
  waitingHeld_ += c.reserved;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (&*it == &c) {
      waiters_.push_back(it);
      break;
    }
  }
}

void Intake::retryWaiters(FastCgiClock::time_point now) {
  while (!waiters_.empty()) {
    const ConnectionList::iterator c = waiters_.front();
    // When every body that holds the budget waits, none would ever give it
    // back: the first of them goes on past it, one body at a time, to its end.
    const bool force = &*c == overdraft_ ||
                       (overdraft_ == nullptr && budget_.held() <= waitingHeld_);
    if (!reserve(*c, c->want, force)) break;
    if (force) overdraft_ = &*c;
    waiters_.pop_front();
    waitingHeld_ -= c->reserved - c->want;
    c->stage = Connection::Stage::reading;
    c->want = 0;
    // The time it waited is not the peer's.
    c->bodyStart += now - c->waitingSince;
    c->deadline = rateDeadline(c->bodyStart, c->got);
    process(c, now);
  }
}

bool Intake::store(Connection& c, std::string_view piece) {
  if (c.lengthKnown) {
    // What comes past CONTENT_LENGTH is no part of the body.
    piece = piece.substr(0, c.expected - std::min(c.expected, c.got));
  } else if (piece.size() > kMaxBodyBytes - c.got) {
    std::fprintf(stderr,
                 "trvk: a FastCGI request's body without a CONTENT_LENGTH passes %zu bytes: its "
                 "connection is closed\n",
                 kMaxBodyBytes);
    return false;
  }
  if (!c.lengthKnown && c.got + piece.size() > c.reserved) {
    // Read before its budget was asked for (with the params): held all the same.
    reserve(c, c.got + piece.size() - c.reserved, true);
  }
  if (c.file) {
    std::memcpy(c.file->writable() + c.got, piece.data(), piece.size());
  } else {
    c.bytes.append(piece);
  }
  c.got += piece.size();
  return true;
}

Intake::Outcome Intake::finish(ConnectionList::iterator c) {
  using Phase = FastCgiRequestReader::Phase;
  switch (c->reader.phase()) {
    case Phase::complete:
      // A body that ended before its CONTENT_LENGTH was cut on the way:
      // the application never sees a part as if it were the whole.
      if (c->lengthKnown && c->got < c->expected) break;
      dispatch(c);
      return Outcome::dispatched;
    case Phase::over:
      std::fprintf(stderr,
                   "trvk: a FastCGI request's parameters pass %zu bytes or %zu pairs: "
                   "its connection is closed\n",
                   kMaxFastCgiParamsBytes, kMaxFastCgiParams);
      break;
    default:
      // An authorizer or filter request gets no answer at all, since an
      // empty one would read as a grant; an aborted or malformed one none
      // either.
      break;
  }
  closeConnection(c);
  return Outcome::closed;
}

void Intake::dispatch(ConnectionList::iterator c) {
  auto request = std::make_unique<ReadyRequest>();
  request->fd = c->fd;
  request->id = c->reader.requestId();
  request->environment = std::move(c->reader.environment());
  if (!c->lengthKnown && c->got > 0) {
    // The stream gave the body's length: the steps read it as they read
    // any body, by its CONTENT_LENGTH.
    std::vector<std::string>& env = request->environment;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("CONTENT_LENGTH=", 0) == 0; }),
              env.end());
    env.push_back("CONTENT_LENGTH=" + std::to_string(c->got));
  }
  request->body.bytes = std::move(c->bytes);
  request->body.file = std::move(c->file);
  request->body.length = c->got;
  request->reserved = c->reserved;
  request->replies = std::move(c->outbox);
  // The padding of the request's last record, when some is still to come,
  // leaves no record boundary to read the next request from.
  const std::size_t read = c->input.size() - c->inputAt;
  const std::size_t padding = c->reader.paddingLeft();
  request->keepConnection = c->reader.keepConnection() && padding <= read;
  if (request->keepConnection) request->after = c->input.substr(c->inputAt + padding);
  if (&*c == overdraft_) overdraft_ = nullptr;
  c->reserved = 0;
  c->fd = -1;
  connections_.erase(c);
  ++outstanding_;
  trimmed_ = false;
  hub_.push(std::move(request));
}

void Intake::flushOutbox(Connection& c) {
  while (!c.outbox.empty()) {
    const ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // later, or never: the read sees the end
    c.outbox.erase(0, std::size_t(n));
  }
}

void Intake::closeConnection(ConnectionList::iterator c) {
  if (c->stage == Connection::Stage::waiting) {
    waitingHeld_ -= c->reserved;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), c), waiters_.end());
  }
  if (&*c == overdraft_) overdraft_ = nullptr;
  budget_.give(c->reserved);
  if (c->fd >= 0) ::close(c->fd);
  connections_.erase(c);
  // What it held may let another body go on, once the connections polled
  // have all been seen to (retryWaiters may close or hand on any waiter).
}

// The descriptors the process may hold: the soft limit raised as far as the
// hard one allows (at most kMostDescriptors).
int connectionLimit(int workers) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMostDescriptors);
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  const long descriptors = limit.rlim_cur == RLIM_INFINITY ? long(kMostDescriptors)
                                                             : long(limit.rlim_cur);
  return int(std::max<long>(16, descriptors - long(workers) * kDescriptorsPerWorker -
                                    kDescriptorsReserved));
}

}  // namespace

std::optional<std::size_t> serveFastCgiConnections(const FastCgiListener& listener,
                                                   const FastCgiOptions& options,
                                                   const Services& services,
                                                   const sigset_t& waitMask,
                                                   const volatile sig_atomic_t& stopRequested) {
  Hub hub;
  if (hub.wakeFd() < 0) {
    reportErrno("eventfd");
    return std::nullopt;
  }
  BodyBudget budget(options.bodyBudget);
  std::vector<std::thread> workers;
  workers.reserve(std::size_t(options.workers));
  for (int i = 0; i < options.workers; ++i) {
    workers.emplace_back([&hub, &budget, &services] {
      while (std::unique_ptr<ReadyRequest> request = hub.pop()) {
        const bool whole = serveFastCgiRequest(*request, services);
        request->keepConnection = request->keepConnection && whole;
        // The body is gone with the request's state.
        budget.give(request->reserved);
        if (!request->keepConnection) ::shutdown(request->fd, SHUT_WR);
        hub.giveBack({request->fd, request->keepConnection, std::move(request->after)});
      }
    });
  }

  // Only the intake reads from connections: a request reaches a worker
  // whole, so peers that are slow to send, or send nothing, hold no worker.
  Intake intake(listener.fd, listener.peers, options.workers, connectionLimit(options.workers),
                services, hub, budget, stopRequested);
  intake.run(waitMask);

  hub.close();
  for (std::thread& worker : workers) worker.join();
  return budget.peak();
}

}  // namespace trvk
