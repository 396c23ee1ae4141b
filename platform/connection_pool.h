// Connections to applications kept open between events, for a caller that
// sends many (the resident FastCGI responder): an application answers each
// event of a connection in order and keeps the connection open after its
// reply (docs/transport.md), so the next event may go the same way and cost
// no connect, peer check or close.
//
// A connection is kept for one instance: the serial number, pid, start time
// and socket path of the entry it was checked against when it was made. A
// slot holds the idle connections of one bundle path's instance; taking one
// for another instance of that path (a deploy, a restart, a launch after a
// death) closes the slot's connections first, so a retired or dead instance's
// connections are never used and do not outlive the next request to its
// application.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/frame_io.h"
#include "platform/process_manager.h"

namespace trvk {

class ConnectionPool {
 public:
  // Idle connections kept for one instance: a connection is idle only
  // between a reply and the next event, so this is the number of events
  // the caller sends the instance at once that find a connection ready.
  // Each one holds a slot of the application's connection limit (64 by
  // default).
  static constexpr std::size_t kPerInstance = 16;
  // Instances with kept connections: past it, the least recently used
  // slot's connections are closed.
  static constexpr std::size_t kInstances = 32;
  // A connection idle for longer is closed rather than used: an application
  // closes a silent connection at its frame time-out (10 s by default), and
  // an event written whole just as it does would fail its request.
  static constexpr auto kMaxIdle = std::chrono::seconds(2);
  using Clock = std::chrono::steady_clock;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A kept connection to entry's instance, given back kMaxIdle before now
  // at most, or an Fd of -1 for none.
  Fd take(const RegisteredProcess& entry, Clock::time_point now);
  // Keeps connection, whose reply has been read whole, for entry's next
  // event; closes it when the instance has kPerInstance already.
  void give(const RegisteredProcess& entry, Fd connection, Clock::time_point now);
  // Closes every connection kept for entry's instance.
  void drain(const RegisteredProcess& entry);
  // The connections kept now.
  std::size_t kept() const;

 private:
  struct Instance {
    ProcessSerialNumber psn{};
    pid_t pid = 0;
    std::time_t started = 0;
    std::string socketPath;
    bool operator==(const Instance&) const = default;
  };
  struct Idle {
    Fd fd;
    Clock::time_point since;
  };
  struct Slot {
    std::string bundlePath;
    Instance instance;
    std::vector<Idle> idle;  // the last given back last
    std::uint64_t used = 0;  // tick_ when last taken or given
  };
  static Instance instanceOf(const RegisteredProcess& entry);
  // entry's slot, made for its instance when there is none or it held
  // another instance's connections (moved to *closing, to be closed once
  // the lock is released). Null when entry names no bundle path.
  Slot* slotFor(const RegisteredProcess& entry, std::vector<Fd>* closing);

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::uint64_t tick_ = 0;
};

}  // namespace trvk
