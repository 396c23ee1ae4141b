// Entries for systemd's journal, in its native protocol: where the journal
// runs, each dump-log entry also goes there, with fields that name the
// application and the request, so that `journalctl TRVK_APP=/var/www/Tool.acgi`
// finds them and the site's admins (group adm) read them.
//
// One datagram per entry, sent to the journal's socket (AF_UNIX,
// SOCK_DGRAM). The datagram is a list of fields, each either
//   NAME=value\n                           a value without a line feed
//   NAME\n <64-bit little-endian length> value\n   any other value
// NAME is upper-case letters, digits and '_', not starting with '_' (the
// journal's own fields start with it). trvk writes the native protocol
// itself rather than linking libsystemd's sd_journal_send: trvk is linked
// statically, Debian ships libsystemd only as a shared library, and the
// dump log links nothing.
//
// Where no journal listens (no systemd, a container without it), the send
// fails and nothing else happens. A datagram is at most kMaxJournalDatagram
// bytes: a longer value is cut (an application's message is cut in its
// entry already).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace trvk {

inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Well inside the socket's default send buffer (208 KiB), so that a send
// never needs the protocol's descriptor-passing form.
inline constexpr std::size_t kMaxJournalDatagram = 65536;

// The priorities trvk gives (syslog's levels).
inline constexpr std::string_view kJournalError = "3";
inline constexpr std::string_view kJournalWarning = "4";

struct JournalField {
  std::string_view name;
  std::string_view value;
};

// The datagram for fields, in their order; fields past kMaxJournalDatagram
// are cut to fit or left out. A field whose name is not of the protocol's
// form is left out.
std::string journalDatagram(std::span<const JournalField> fields);

// A datagram socket to the journal, opened at the first send.
class JournalWriter {
 public:
  explicit JournalWriter(std::string socketPath = kJournalSocket);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // false when the datagram did not go: no journal listens, or the socket
  // could not be made.
  bool send(std::span<const JournalField> fields);

 private:
  std::string socketPath_;
  int socket_ = -1;
};

}  // namespace trvk
