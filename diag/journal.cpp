/*
 * Builds one datagram out of name and value pairs and sends it to a Unix socket. journalDatagram
 * skips names it refuses and hands each other field to appendField with the room still left.
 * JournalWriter::send opens its socket once and keeps it, but names the address at each call, so a
 * listener that restarts at the same path is reached again.
 */
#include "diag/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace trvk {
namespace {

bool isFieldName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '_' ||
      (name.front() >= '0' && name.front() <= '9'))
    return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void appendField(std::string* out, const JournalField& field, std::size_t room) {
  // The longer form's overhead: the name, a line feed, 8 length bytes and
  // a line feed.
  if (field.name.size() + 10 > room) return;
  // The cut comes before the form is chosen, at the longer form's cost: a 4-byte name in a room of
  // 20 leaves 6 bytes of value.
  std::string_view value = field.value.substr(0, room - field.name.size() - 10);
  out->append(field.name);
  if (value.find('\n') == std::string_view::npos) {
    out->push_back('=');
    out->append(value);
  } else {
    out->push_back('\n');
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) {
      out->push_back(char(length & 0xFF));
      length >>= 8;
    }
    out->append(value);
  }
  out->push_back('\n');
}

}  // namespace

std::string journalDatagram(std::span<const JournalField> fields) {
  std::string out;
  for (const JournalField& field : fields) {
    if (!isFieldName(field.name)) continue;
    // The subtraction cannot wrap, since a field adds at most the room it is given.
    appendField(&out, field, kMaxJournalDatagram - out.size());
  }
  return out;
}

JournalWriter::JournalWriter(std::string socketPath) : socketPath_(std::move(socketPath)) {}

JournalWriter::~JournalWriter() {
  if (socket_ >= 0) close(socket_);
}

bool JournalWriter::send(std::span<const JournalField> fields) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, so a zero byte always ends it.
  if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (socket_ < 0) socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  const std::string datagram = journalDatagram(fields);
  ssize_t sent;
  do {
    // Never waits: a journal that cannot take the entry now loses it, and
    // the request goes on.
    sent = sendto(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(datagram.size());
}

}  // namespace trvk
