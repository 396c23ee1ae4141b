#include "driver/fastcgi_intake.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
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
#include "driver/fastcgi_body_budget.h"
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
// Descriptors kept for each thread (an application's socket, a launch's
// pipes, memory files) and for the process itself, out of the limit; the
// rest are for connections.
constexpr int kDescriptorsPerWorker = 8;
constexpr int kDescriptorsReserved = 64;
constexpr rlim_t kMostDescriptors = 1 << 16;
// How often the process's own thread looks whether the responder is idle
// (a counter), and every how many of those it sweeps the connections'
// deadlines: a deadline is kept to within a quarter of a second.
constexpr int kIdleCheckMilliseconds = 25;
constexpr int kIdleChecksPerSweep = 10;
// How many serving threads take turns at once while none is held up: the
// threads share one epoll set, and the kernel's lock on it costs more with
// every thread that waits on it and puts connections back (responder CPU
// per request, 16 kept connections, fast answers: 35 to 37 µs with 4 to 8
// threads, 77 with 16, 91 with 64). The others wait in the wings; a thread
// whose turn has lasted kHeldUpMilliseconds (an application that is slow
// to answer, a web server slow to read) lets one of them in, so that as
// many threads as --workers serve slow requests, as before.
constexpr int kMinThreadsAtOnce = 4;
constexpr int kMaxThreadsAtOnce = 16;
constexpr int kHeldUpMilliseconds = 10;
// The most reads a thread makes for one connection before it lets the
// others have their turn (a request is read whole in one as a rule).
constexpr int kReadsPerTurn = 64;
// The most connections a thread accepts in one turn of the listening socket.
constexpr int kAcceptsPerTurn = 32;

struct Connection;

// A connection and the request it carries. At any moment one thread at
// most has its turn (the one epoll woke for it, holding turn); the sweep
// only tries turn, and looks at a connection no thread has.
struct Connection {
  Connection(int descriptor, FastCgiValues values) : fd(descriptor), reader(values) {}

  enum class Stage {
    reading,   // its request, up to the body's end
    waiting,   // for the body budget: out of the epoll set, handed back by the budget
    serving,   // with the application, and the answer
    draining,  // after the answer, until the web server closes its side
  };

  // The next request's start: a new connection's, or a kept one's after an answer.
  void startRequest(FastCgiValues values, FastCgiClock::time_point now) {
    stage = Stage::reading;
    reader = FastCgiRequestReader(values);
    deadline = now + std::chrono::seconds(kFastCgiParamsSeconds);
    bodyStarted = lengthKnown = false;
    expected = got = reserved = 0;
    std::string().swap(bytes);
    file.reset();
  }

  std::mutex turn;
  int fd;
  bool armed = false;  // in the epoll set (EPOLL_CTL_MOD, not ADD, re-arms it)
  bool midRequest = false;  // counted in the responder's active_
  Stage stage = Stage::reading;
  FastCgiClock::time_point deadline;
  FastCgiRequestReader reader;
  std::string input;   // read, not yet taken by the reader
  std::string outbox;  // replies not yet sent

  // The body: whether CONTENT_LENGTH gave its length, the bytes so far, and
  // the budget they hold.
  bool bodyStarted = false;
  bool lengthKnown = false;
  std::size_t expected = 0;
  std::size_t got = 0;
  std::string bytes;
  std::unique_ptr<MemoryFile> file;
  std::size_t reserved = 0;
  FastCgiClock::time_point bodyStart;
  FastCgiClock::time_point waitingSince;

  std::list<std::unique_ptr<Connection>>::iterator place;  // in the responder's list
};

// The threads that take turns at once while none is held up: half the
// processors, within kMinThreadsAtOnce and kMaxThreadsAtOnce, and never
// more than the workers.
int threadsAtOnce(int workers) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return std::min(workers, std::clamp(int(processors / 2), kMinThreadsAtOnce, kMaxThreadsAtOnce));
}

class Responder {
 public:
  Responder(const FastCgiListener& listener, const FastCgiOptions& options, int maxConnections,
            const Services& services)
      : listenFd_(listener.fd),
        peers_(listener.peers),
        values_{maxConnections, options.workers},
        maxConnections_(std::size_t(maxConnections)),
        services_(services),
        budget_(options.bodyBudget),
        threadsAtOnce_(threadsAtOnce(options.workers)),
        inLoop_(options.workers),
        allowed_(threadsAtOnce_),
        turnSince_(new std::atomic<FastCgiClock::rep>[std::size_t(options.workers)]()),
        seats_(options.workers) {}
  ~Responder() {
    if (epoll_ >= 0) ::close(epoll_);
    if (quit_ >= 0) ::close(quit_);
  }

  bool open();
  // A serving thread: takes the connections epoll hands it until the quit.
  // seat is its own, from 0 to --workers - 1.
  void serve(int seat);
  // The process's own thread: sweeps the deadlines and takes the stop
  // signals (only here, in ppoll); once stopped and every connection is
  // closed, tells the serving threads to quit.
  void sweep(const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested);
  std::size_t peakBody() { return budget_.peak(); }

 private:
  // What a turn leaves a connection to.
  enum class Next { arm, armWriting, leave, close };

  void accept();
  void takeTurn(Connection* c);
  Next turn(Connection& c);
  Next readRequest(Connection& c, FastCgiClock::time_point now, bool* whole);
  bool readBody(Connection& c, bool* more);
  bool feed(Connection& c, std::string_view input, FastCgiClock::time_point now, bool* whole,
            std::size_t* taken);
  bool feedHeld(Connection& c, FastCgiClock::time_point now, bool* whole);
  Next afterFeeding(Connection& c, bool whole);
  bool startBody(Connection& c, std::size_t read, FastCgiClock::time_point now);
  bool reserve(Connection& c, std::size_t bytes, FastCgiClock::time_point now);
  void makeRoom(Connection& c);
  void collectGrant(Connection& c, FastCgiClock::time_point now);
  bool store(Connection& c, std::string_view piece);
  bool finished(Connection& c);
  Next serveRequest(Connection& c);
  Next drain(Connection& c);
  void flushOutbox(Connection& c);
  void release(Connection& c, std::size_t bytes);
  void resume(const std::vector<FastCgiBodyBudget::Body>& resumed);
  void arm(Connection& c, std::uint32_t events);
  void armListener();
  void remove(Connection* c);
  static bool betweenRequests(const Connection& c);
  static bool excuseWaitForThread(Connection& c, FastCgiClock::time_point now);
  bool waitInTheWings();
  void admitForHeldUpTurns(FastCgiClock::time_point now);
  void admitAllToQuit();

  const int listenFd_;
  const std::vector<PeerAddress> peers_;
  const FastCgiValues values_;
  const std::size_t maxConnections_;
  const Services& services_;
  FastCgiBodyBudget budget_;
  int epoll_ = -1;
  int quit_ = -1;  // an eventfd: readable once the threads are to end
  char listenTag_ = 0;
  char quitTag_ = 0;

  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  // The listening socket out of the epoll set: at the connections' limit, or
  // out of descriptors. A closed connection or the sweep puts it back.
  std::atomic<bool> listenerResting_{false};
  // Turns in progress, and connections with a request begun (read in part,
  // waiting, draining): 0 when the responder is idle.
  std::atomic<int> active_{0};
  std::atomic<bool> busySinceTrim_{false};

  // Admission: threads in the loop (taking turns or in epoll_wait) and how
  // many may be; the rest wait on admitted_. A seat holds when its thread's
  // turn began (the clock's count, 0 between turns), which the process's own
  // thread reads to tell held-up turns.
  const int threadsAtOnce_;
  std::atomic<int> inLoop_;
  std::atomic<int> allowed_;
  std::mutex admitMutex_;
  std::condition_variable admitted_;
  bool quitting_ = false;  // under admitMutex_
  std::unique_ptr<std::atomic<FastCgiClock::rep>[]> turnSince_;
  const int seats_;
};

bool Responder::open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  quit_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || quit_ < 0) {
    reportErrno(epoll_ < 0 ? "epoll_create1" : "eventfd");
    return false;
  }
  epoll_event quit{};
  quit.events = EPOLLIN;  // level-triggered: every thread sees it
  quit.data.ptr = &quitTag_;
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.ptr = &listenTag_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, quit_, &quit) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &listen) != 0) {
    reportErrno("epoll_ctl");
    return false;
  }
  return true;
}

void Responder::serve(int seat) {
  std::atomic<FastCgiClock::rep>& since = turnSince_[std::size_t(seat)];
  while (true) {
    if (inLoop_.load(std::memory_order_relaxed) > allowed_.load(std::memory_order_relaxed) &&
        !waitInTheWings()) {
      return;
    }
    epoll_event event{};
    const int n = epoll_wait(epoll_, &event, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      reportErrno("epoll_wait");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n == 0) continue;
    if (event.data.ptr == &quitTag_) return;
    since.store(FastCgiClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (event.data.ptr == &listenTag_) {
      accept();
    } else {
      takeTurn(static_cast<Connection*>(event.data.ptr));
    }
    since.store(0, std::memory_order_relaxed);
  }
}

// More threads are in the loop than may be: this one leaves it until it is
// let in again. False once the responder quits.
bool Responder::waitInTheWings() {
  std::unique_lock<std::mutex> lock(admitMutex_);
  if (quitting_) return false;
  if (inLoop_.load() <= allowed_.load()) return true;
  inLoop_.fetch_sub(1);
  admitted_.wait(lock, [this] { return quitting_ || inLoop_.load() < allowed_.load(); });
  inLoop_.fetch_add(1);
  return !quitting_;
}

// The process's own thread, every kIdleCheckMilliseconds: each turn held up
// for kHeldUpMilliseconds or more lets one more thread in, and a turn that
// ends takes its place back (the thread waits in the wings at its next
// round), so that a slow application never leaves the connections without
// a thread to read them for longer than a tick.
void Responder::admitForHeldUpTurns(FastCgiClock::time_point now) {
  const FastCgiClock::rep heldUpSince =
      (now - std::chrono::milliseconds(kHeldUpMilliseconds)).time_since_epoch().count();
  int heldUp = 0;
  for (int seat = 0; seat < seats_; ++seat) {
    const FastCgiClock::rep since = turnSince_[std::size_t(seat)].load(std::memory_order_relaxed);
    if (since != 0 && since <= heldUpSince) ++heldUp;
  }
  const int allowed = std::min(seats_, threadsAtOnce_ + heldUp);
  if (allowed == allowed_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(admitMutex_);
  allowed_.store(allowed);
  if (inLoop_.load() < allowed) admitted_.notify_all();
}

void Responder::admitAllToQuit() {
  std::lock_guard<std::mutex> guard(admitMutex_);
  quitting_ = true;
  admitted_.notify_all();
}

// The connections in the backlog, up to kAcceptsPerTurn: each goes into the
// set as the next is accepted, and this thread reads the last one's first
// bytes itself. The listening socket goes back into the set after them
// (into the ready list's end, among the connections, which epoll hands out
// in their order): taking one connection a turn would let a queue of busy
// connections starve the accepts.
void Responder::accept() {
  if (stopping_) return;  // out of the set for good
  Connection* last = nullptr;
  bool resting = false;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    {
      std::lock_guard<std::mutex> guard(connectionsMutex_);
      if (connections_.size() >= maxConnections_) {
        // Full: the oldest connection that has not sent its params yet
        // makes room (its thread closes it); the listening socket rests
        // meanwhile.
        for (const std::unique_ptr<Connection>& c : connections_) {
          if (!c->turn.try_lock()) continue;
          const bool idle = c->fd >= 0 && c->stage == Connection::Stage::reading &&
                            c->reader.phase() <= FastCgiRequestReader::Phase::params;
          if (idle) ::shutdown(c->fd, SHUT_RDWR);
          c->turn.unlock();
          if (idle) break;
        }
        resting = true;
        break;
      }
    }
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog
        // until a request in flight gives some back (the sweep tries again).
        reportErrno("accept");
        resting = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED && errno != EPROTO) {
        reportErrno("accept");
      }
      break;
    }
    if (!peerAllowed(fd, peers_)) {
      std::fprintf(stderr, "trvk: a connection from a peer not in $%s is closed\n",
                   kFastCgiPeersVariable);
      ::close(fd);
      continue;
    }
    auto owned = std::make_unique<Connection>(fd, values_);
    Connection* c = owned.get();
    c->startRequest(values_, FastCgiClock::now());
    {
      std::lock_guard<std::mutex> guard(connectionsMutex_);
      connections_.push_back(std::move(owned));
      c->place = std::prev(connections_.end());
    }
    if (last != nullptr) arm(*last, EPOLLIN);
    last = c;
  }
  if (resting) {
    listenerResting_ = true;
  } else {
    armListener();
  }
  if (last != nullptr) takeTurn(last);
}

void Responder::takeTurn(Connection* c) {
  active_.fetch_add(1, std::memory_order_relaxed);
  Next next;
  int change = -1;  // the turn's end, and the connection's own change
  {
    std::lock_guard<std::mutex> guard(c->turn);
    next = turn(*c);
    const bool midRequest = next != Next::close && !betweenRequests(*c);
    change += int(midRequest) - int(c->midRequest);
    c->midRequest = midRequest;
  }
  busySinceTrim_.store(true, std::memory_order_relaxed);
  active_.fetch_add(change, std::memory_order_release);
  // The turn is over: from here on another thread may have the connection
  // as soon as it is in the set again.
  switch (next) {
    case Next::arm:
      arm(*c, EPOLLIN);
      break;
    case Next::armWriting:
      arm(*c, EPOLLIN | EPOLLOUT);
      break;
    case Next::leave:
      break;  // waits for the budget, which hands it back
    case Next::close:
      remove(c);
      break;
  }
}

// The connection's turn: what it sent is read and, once its request is
// whole, served here; a kept connection then reads on for its next.
Responder::Next Responder::turn(Connection& c) {
  FastCgiClock::time_point now = FastCgiClock::now();
  if (c.stage == Connection::Stage::waiting) collectGrant(c, now);
  if (c.stage == Connection::Stage::draining) return drain(c);
  if (!c.outbox.empty()) flushOutbox(c);
  while (true) {
    bool whole = false;
    const Next next = readRequest(c, now, &whole);
    if (!whole) return next;
    const Next served = serveRequest(c);
    if (served != Next::arm || c.stage != Connection::Stage::reading) return served;
    // Kept: the next request may have come with this one.
    now = FastCgiClock::now();
    if (c.input.empty()) return stopping_ ? Next::close : Next::arm;
  }
}

// Feeds what the connection holds and reads what has come, until the
// request is whole (*whole), the socket has no more for now, or the
// connection is done with.
Responder::Next Responder::readRequest(Connection& c, FastCgiClock::time_point now, bool* whole) {
  // The read buffer lives for the turn: between turns a thread holds none,
  // so that what a burst's threads read with goes back to the system.
  std::unique_ptr<char[]> buffer;
  if (!c.input.empty()) {
    if (!feedHeld(c, now, whole)) return Next::close;
    if (*whole || c.stage == Connection::Stage::waiting) return afterFeeding(c, *whole);
  }
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    if (c.bodyStarted && c.file && c.input.empty() && c.reader.bodyContentLeft() > 0) {
      // A large body: its records' content is read straight into the file.
      bool more = false;
      if (!readBody(c, &more)) return Next::close;
      c.deadline = rateDeadline(c.bodyStart, c.got);
      if (!c.input.empty() && !feedHeld(c, now, whole)) return Next::close;
      if (*whole || c.stage == Connection::Stage::waiting) return afterFeeding(c, *whole);
      if (!more) return afterFeeding(c, false);
      continue;
    }
    if (!buffer) buffer.reset(new char[kFastCgiReadPiece]);
    std::size_t room = kFastCgiReadPiece;
    if (c.bodyStarted && !c.lengthKnown) {
      // A body of unknown length reads no more than its share of the budget holds.
      if (c.reserved - std::min(c.reserved, c.got) < kFastCgiReadPiece &&
          !reserve(c, std::max(kFirstBodyStep, c.reserved), now)) {
        return Next::leave;
      }
      room = std::min(room, c.reserved - std::min(c.reserved, c.got));
    }
    const ssize_t n = ::recv(c.fd, buffer.get(), room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return afterFeeding(c, false);
    }
    if (n <= 0) {
      // The web server left, or closed its side, before the request was
      // whole: nothing is served.
      return Next::close;
    }
    // Fed from the thread's buffer: the connection keeps only what the
    // reader leaves (the start of the next request, or what waits for
    // the budget).
    const std::string_view got(buffer.get(), std::size_t(n));
    std::size_t taken = 0;
    const bool open = c.input.empty() ? feed(c, got, now, whole, &taken)
                                      : (c.input.append(got), feedHeld(c, now, whole));
    if (!open) return Next::close;
    if (taken < got.size()) c.input.assign(got.substr(taken));
    if (*whole || c.stage == Connection::Stage::waiting) return afterFeeding(c, *whole);
    if (std::size_t(n) < room) return afterFeeding(c, false);  // the socket is empty, as a rule
  }
  return afterFeeding(c, false);
}

// Reads a body's STDIN content into its memory file, with the padding and
// the next record's header behind it (which the reader then takes). false
// when the connection ends; *more when the socket may hold more.
bool Responder::readBody(Connection& c, bool* more) {
  const std::size_t left = c.reader.bodyContentLeft();
  const std::size_t room = c.expected - std::min(c.expected, c.got);
  char next[8 + 255];  // the padding and the next header
  iovec pieces[2] = {{c.file->writable() + c.got, std::min(left, room)},
                     {next, left <= room ? 8 + c.reader.paddingLeft() : 0}};
  if (pieces[0].iov_len == 0) {
    // Content past CONTENT_LENGTH, no part of the body: through the reader,
    // which drops it.
    pieces[0] = {next, std::min(left, sizeof next)};
    pieces[1].iov_len = 0;
  }
  const int count = pieces[1].iov_len > 0 ? 2 : 1;
  const ssize_t n = ::readv(c.fd, pieces, count);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  *more = std::size_t(n) == pieces[0].iov_len + (count == 2 ? pieces[1].iov_len : 0);
  if (pieces[0].iov_base == next) {
    c.input.append(next, std::size_t(n));
    return true;
  }
  const std::size_t content = std::min(std::size_t(n), pieces[0].iov_len);
  c.reader.skipBody(content);
  c.got += content;
  if (std::size_t(n) > content) c.input.append(next, std::size_t(n) - content);
  return true;
}

// What the connection holds, fed; what the reader leaves stays.
bool Responder::feedHeld(Connection& c, FastCgiClock::time_point now, bool* whole) {
  std::size_t taken = 0;
  const bool open = feed(c, c.input, now, whole, &taken);
  c.input.erase(0, taken);
  if (c.input.empty()) std::string().swap(c.input);
  return open;
}

// Gives the reader input as far as it takes it (*taken): false when the
// connection is to be closed; *whole when the request is.
bool Responder::feed(Connection& c, std::string_view input, FastCgiClock::time_point now,
                     bool* whole, std::size_t* taken) {
  std::size_t at = 0;
  while (true) {
    if (c.reader.phase() == FastCgiRequestReader::Phase::body && !c.bodyStarted &&
        !startBody(c, input.size() - at, now)) {
      break;  // waits for the budget
    }
    if (c.reader.finished()) {
      *whole = finished(c);
      *taken = at;
      return *whole;
    }
    if (at == input.size()) break;
    const FastCgiRequestReader::Step step = c.reader.feed(input.substr(at));
    if (!step.body.empty() && !store(c, step.body)) return false;
    at += step.taken;
    if (!c.reader.replies().empty()) {
      c.outbox += c.reader.replies();
      c.reader.replies().clear();
      flushOutbox(c);
      // A peer that sends management records and reads no answer.
      if (c.outbox.size() > kMaxFastCgiReplyBytes) return false;
    }
    if (c.bodyStarted) c.deadline = rateDeadline(c.bodyStart, c.got);
  }
  *taken = at;
  return true;
}

Responder::Next Responder::afterFeeding(Connection& c, bool whole) {
  if (whole) return Next::arm;
  if (c.stage == Connection::Stage::waiting) return Next::leave;
  // A connection that has begun no request has none in flight: once
  // stopped, it goes.
  if (stopping_ && c.reader.phase() == FastCgiRequestReader::Phase::begin && c.input.empty()) {
    return Next::close;
  }
  return c.outbox.empty() ? Next::arm : Next::armWriting;
}

// At the end of the params: the body's length, and its budget (read: the
// bytes read behind the params). false when it waits for the budget.
bool Responder::startBody(Connection& c, std::size_t read, FastCgiClock::time_point now) {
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
    return c.expected == 0 || reserve(c, c.expected, now);
  }
  // Without a length the body takes the budget as it grows: first for what
  // of it may be read already, behind the params.
  return read == 0 || reserve(c, read, now);
}

// Takes bytes of the budget for c, and makes room for them; false when c
// waits for them (out of the epoll set until the budget hands it back).
bool Responder::reserve(Connection& c, std::size_t bytes, FastCgiClock::time_point now) {
  std::vector<FastCgiBodyBudget::Body> resumed;
  const bool granted = budget_.take(&c, c.reserved, bytes, &resumed);
  if (granted) {
    c.reserved += bytes;
    makeRoom(c);
  } else {
    c.stage = Connection::Stage::waiting;
    c.waitingSince = now;
  }
  resume(resumed);
  return granted;
}

// Room for a body of known length: a large one goes into a memory file,
// which the 'post' parameter then carries to the application without a
// copy, and which the body's records are read into.
void Responder::makeRoom(Connection& c) {
  if (!c.lengthKnown) return;
  if (c.expected >= kMemoryFileThreshold && !c.file && services_.createMemoryFile != nullptr) {
    services_.createMemoryFile(c.expected, &c.file);
  }
  if (!c.file) c.bytes.reserve(c.expected);
}

// Handed back by the budget: its grant, and its deadline without the time
// it waited, which is not the peer's.
void Responder::collectGrant(Connection& c, FastCgiClock::time_point now) {
  c.stage = Connection::Stage::reading;
  c.reserved += budget_.collect(&c);
  makeRoom(c);
  c.bodyStart += now - c.waitingSince;
  c.deadline = rateDeadline(c.bodyStart, c.got);
}

bool Responder::store(Connection& c, std::string_view piece) {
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
    // Read before its budget was asked for: held all the same.
    budget_.holdAnyway(c.got + piece.size() - c.reserved);
    c.reserved = c.got + piece.size();
  }
  if (c.file) {
    std::memcpy(c.file->writable() + c.got, piece.data(), piece.size());
  } else {
    c.bytes.append(piece);
  }
  c.got += piece.size();
  return true;
}

// The reader's end: true when the request is whole and to be served.
bool Responder::finished(Connection& c) {
  using Phase = FastCgiRequestReader::Phase;
  switch (c.reader.phase()) {
    case Phase::complete:
      // A body that ended before its CONTENT_LENGTH was cut on the way:
      // the application never sees a part as if it were the whole.
      return !(c.lengthKnown && c.got < c.expected);
    case Phase::over:
      std::fprintf(stderr,
                   "trvk: a FastCGI request's parameters pass %zu bytes or %zu pairs: "
                   "its connection is closed\n",
                   kMaxFastCgiParamsBytes, kMaxFastCgiParams);
      return false;
    default:
      // An authorizer or filter request gets no answer at all, since an
      // empty one would read as a grant; an aborted or malformed one none
      // either.
      return false;
  }
}

// Serves the request read whole, here, and leaves the connection as the
// next request finds it: kept and reading, or draining.
Responder::Next Responder::serveRequest(Connection& c) {
  c.stage = Connection::Stage::serving;
  ReadyRequest request;
  request.fd = c.fd;
  request.id = c.reader.requestId();
  request.environment = std::move(c.reader.environment());
  if (!c.lengthKnown && c.got > 0) {
    // The stream gave the body's length: the steps read it as they read
    // any body, by its CONTENT_LENGTH.
    std::vector<std::string>& env = request.environment;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("CONTENT_LENGTH=", 0) == 0; }),
              env.end());
    env.push_back("CONTENT_LENGTH=" + std::to_string(c.got));
  }
  request.body.bytes = std::move(c.bytes);
  request.body.file = std::move(c.file);
  request.body.length = c.got;
  request.replies = std::move(c.outbox);
  c.outbox.clear();
  // The padding of the request's last record, when some is still to come,
  // leaves no record boundary to read the next request from.
  const std::size_t padding = c.reader.paddingLeft();
  bool keep = c.reader.keepConnection() && padding <= c.input.size();
  {
    std::vector<FastCgiBodyBudget::Body> resumed;
    budget_.finish(&c, &resumed);
    resume(resumed);
  }
  const bool whole = serveFastCgiRequest(request, services_);
  keep = keep && whole;
  // The body is gone with the request's state.
  release(c, c.reserved);
  const FastCgiClock::time_point now = FastCgiClock::now();
  if (keep && !stopping_) {
    c.input.erase(0, padding);
    c.startRequest(values_, now);
    return Next::arm;
  }
  // Any other is closed once the web server has closed its side, whatever
  // it still sends, or after kFastCgiDrainSeconds.
  ::shutdown(c.fd, SHUT_WR);
  std::string().swap(c.input);
  c.stage = Connection::Stage::draining;
  c.deadline = now + std::chrono::seconds(kFastCgiDrainSeconds);
  return Next::arm;
}

Responder::Next Responder::drain(Connection& c) {
  char scratch[4096];
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Next::arm;
    if (n <= 0) return Next::close;
  }
  return Next::arm;
}

void Responder::flushOutbox(Connection& c) {
  while (!c.outbox.empty()) {
    const ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // later, or never: the read sees the end
    c.outbox.erase(0, std::size_t(n));
  }
}

void Responder::release(Connection& c, std::size_t bytes) {
  c.reserved = 0;
  std::vector<FastCgiBodyBudget::Body> resumed;
  budget_.give(&c, bytes, &resumed);
  resume(resumed);
}

// Connections the budget granted: back into the set, ready at once (a
// socket can be written to), since what they wait for may be read already.
void Responder::resume(const std::vector<FastCgiBodyBudget::Body>& resumed) {
  for (FastCgiBodyBudget::Body c : resumed) arm(*static_cast<Connection*>(c), EPOLLIN | EPOLLOUT);
}

void Responder::arm(Connection& c, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = &c;
  const int op = c.armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c.armed = true;
  if (epoll_ctl(epoll_, op, c.fd, &event) != 0) {
    // Out of kernel memory: the connection is dropped rather than lost.
    reportErrno("epoll_ctl");
    ::shutdown(c.fd, SHUT_RDWR);
  }
}

void Responder::armListener() {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &listenTag_;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listenFd_, &event);
}

// Closes a connection whose turn ended with it. What it held of the budget
// goes back (it may let another body go on), and a listening socket that
// rested for want of room comes back.
void Responder::remove(Connection* c) {
  {
    std::lock_guard<std::mutex> guard(c->turn);
    release(*c, c->reserved);  // and no longer the overdraft body, if it was
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
  {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    connections_.erase(c->place);
  }
  if (listenerResting_.exchange(false) && !stopping_) armListener();
}

// A connection with no request begun: a new one, or a kept one after its answer.
bool Responder::betweenRequests(const Connection& c) {
  return c.stage == Connection::Stage::reading &&
         c.reader.phase() == FastCgiRequestReader::Phase::begin && c.input.empty();
}

// A connection past its deadline while the bytes its peer sent lie unread
// waited for a serving thread (every one was busy), not for its peer: that
// wait does not count, and it has the time of a new request from now.
// Bytes come unread only while no thread is free to take them, so a slow
// peer gains nothing from it.
bool Responder::excuseWaitForThread(Connection& c, FastCgiClock::time_point now) {
  int unread = 0;
  if (c.stage != Connection::Stage::reading || ioctl(c.fd, FIONREAD, &unread) != 0 ||
      unread <= 0) {
    return false;
  }
  const FastCgiClock::duration excused =
      now + std::chrono::seconds(kFastCgiParamsSeconds) - c.deadline;
  c.deadline += excused;
  if (c.bodyStarted) c.bodyStart += excused;
  return true;
}

void Responder::sweep(const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested) {
  for (int tick = 0;; ++tick) {
    const timespec pause{0, long(kIdleCheckMilliseconds) * 1000000L};
    ppoll(nullptr, 0, &pause, &waitMask);
    // Idle after a burst (no turn, no request begun): what the burst held
    // goes back to the system instead of staying in the allocators' free
    // lists, soon after, before the next burst.
    if (active_.load(std::memory_order_acquire) == 0 && busySinceTrim_.exchange(false)) {
      malloc_trim(0);
    }
    admitForHeldUpTurns(FastCgiClock::now());
    if (stopRequested && !stopping_) {
      stopping_ = true;
      epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd_, nullptr);
    } else if (!stopping_ && tick % kIdleChecksPerSweep != 0) {
      continue;
    }
    const FastCgiClock::time_point now = FastCgiClock::now();
    bool empty = false;
    {
      std::lock_guard<std::mutex> guard(connectionsMutex_);
      // A connection past its deadline, or (once stopped) one that has
      // begun no request, is shut here and closed by the thread its end
      // wakes; one whose turn a thread has is that thread's to see to.
      for (const std::unique_ptr<Connection>& c : connections_) {
        if (!c->turn.try_lock()) continue;
        if (c->fd >= 0 && c->stage != Connection::Stage::waiting) {
          if (stopping_ && betweenRequests(*c)) {
            ::shutdown(c->fd, SHUT_RDWR);
          } else if (c->deadline <= now && !excuseWaitForThread(*c, now)) {
            ::shutdown(c->fd, SHUT_RDWR);
          }
        }
        c->turn.unlock();
      }
      empty = connections_.empty();
    }
    if (stopping_ && empty) break;
    if (!stopping_ && listenerResting_.exchange(false)) armListener();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(quit_, &one, sizeof one);
  admitAllToQuit();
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
  Responder responder(listener, options, connectionLimit(options.workers), services);
  if (!responder.open()) return std::nullopt;
  std::vector<std::thread> threads;
  threads.reserve(std::size_t(options.workers));
  for (int i = 0; i < options.workers; ++i) {
    threads.emplace_back([&responder, i] { responder.serve(i); });
  }
  responder.sweep(waitMask, stopRequested);
  for (std::thread& thread : threads) thread.join();
  return responder.peakBody();
}

}  // namespace trvk
