// What the hostile-peer tests share: reaching a registered application by its
// bundle path, sending it an event directly, talking to its socket with raw
// bytes, and reading a process's memory figures.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/apple_events.h"
#include "platform/mac_types.h"
#include "platform/process_manager.h"

namespace trvk::hostile {

// The most a process may hold resident while a frame announced as 1 GiB
// arrives in part: the bytes that came and one read chunk beyond them stay
// far below it. Under the sanitizers freed blocks wait in quarantine and
// every byte has its shadow, so the bound is looser there, still half the
// announced length.
#ifdef TRVK_HOSTILE_SANITIZED
inline constexpr long kBoundedKiB = 512 * 1024;
#else
inline constexpr long kBoundedKiB = 128 * 1024;
#endif

// The live registered application with this bundle path (made canonical
// first); procNotFound when there is none.
OSErr findApplication(const std::string& bundlePath, RegisteredProcess* entry);

// Sends an 'sdoc' request whose query text ('kfor') is query to the
// application and waits at most timeOutTicks: AESendMessage's result, with
// the reply's direct object as text in *answer when there is one.
OSErr sendRequest(const ProcessSerialNumber& psn, std::string_view query, long timeOutTicks,
                  std::string* answer = nullptr);

// A connection to a socket path, closed when it goes.
class RawConnection {
 public:
  explicit RawConnection(const std::string& socketPath, bool nonBlocking = false);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection& operator=(RawConnection&&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of bytes, or false when the peer stopped taking them.
  bool send(std::string_view bytes);
  // Whether the peer closed the connection within waitMs without sending a
  // byte: true at end of stream or reset, false when bytes came or the wait
  // ran out.
  bool closedByPeer(int waitMs);
  // Whether the peer has closed the connection by now (it sent nothing).
  bool closedNow() { return closedByPeer(0); }

 private:
  int fd_ = -1;
};

// A frame header: magic, version 1, kind and body length as given.
std::string frameHeader(std::uint16_t kind, std::uint32_t bodyLength);

// An event frame of class 'WWWΩ', id 'sdoc', return id 1, with one 'kfor'.
std::string requestFrame(std::string_view query);

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmPeak"); -1 when unread.
long statusKiB(pid_t pid, std::string_view field);
// The same taken from a report the hostile application wrote.
long reportKiB(const std::string& reportPath, std::string_view field);

}  // namespace trvk::hostile
