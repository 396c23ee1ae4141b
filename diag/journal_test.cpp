/*
 * Checks the datagrams byte by byte, then their arrival at a Unix socket bound in a scratch
 * folder, sent first by JournalWriter and then by DumpLog. readDatagram parses the bytes without
 * help from the code that writes them, so a mistake in the framing shows up as nullopt or a wrong
 * field. The socket has to be bound before a send, or the send fails and the datagram is lost.
 */
#include "diag/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "platform/fd.h"
#include "platform/scratch_dir.h"

namespace trvk {
namespace {

// A datagram socket bound where a journal would listen, in a private folder.
class FakeJournalSocket {
 public:
  // A constructor cannot hold a fatal googletest assertion, so a failed bind is only noted, and
  // tests assert bound() before they send.
  explicit FakeJournalSocket(const std::string& path) : path_(path) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next datagram, or none within a moment.
  std::optional<std::string> next() {
    // The buffer is larger than the limit because recv drops what does not fit: a datagram
    // slightly too long must not look like one of the full size.
    std::string buffer(kMaxJournalDatagram + 1024, '\0');
    const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(std::size_t(n));
    return buffer;
  }

 private:
  std::string path_;
  Fd fd_;
  bool bound_ = false;
};

// The fields of a datagram as the journal reads them; none when it is
// malformed.
std::optional<std::multimap<std::string, std::string>> readDatagram(std::string_view data) {
  // A multimap keeps a field that was written twice, so size and count reveal it.
  std::multimap<std::string, std::string> fields;
  while (!data.empty()) {
    // Whichever of the two comes first after the name decides the form; a later '=' belongs to the
    // value.
    const std::size_t end = data.find_first_of("=\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string name(data.substr(0, end));
    if (data[end] == '=') {
      const std::size_t line = data.find('\n', end);
      if (line == std::string_view::npos) return std::nullopt;
      fields.emplace(name, std::string(data.substr(end + 1, line - end - 1)));
      data.remove_prefix(line + 1);
      continue;
    }
    // The length fills end + 1 to end + 8 and the value starts at end + 9. For TRVK_APP with 14
    // bytes of value, end is 8, the value runs from 17 to 30 and its closing line feed must be at
    // 31.
    if (data.size() < end + 9) return std::nullopt;
    std::uint64_t length = 0;
    // Goes from the highest byte down to the lowest. The cast matters where char is signed: a byte
    // of 0x80 or more would otherwise set all the higher bits.
    for (int i = 7; i >= 0; --i) length = length << 8 | std::uint8_t(data[end + 1 + i]);
    if (data.size() < end + 9 + length + 1 || data[end + 9 + length] != '\n') return std::nullopt;
    fields.emplace(name, std::string(data.substr(end + 9, length)));
    data.remove_prefix(end + 9 + length + 1);
  }
  return fields;
}

TEST(JournalDatagram, WritesEachFieldInTheFormItsValueNeeds) {
  const JournalField fields[] = {{"MESSAGE", "Error: bad application path: /web/x"},
                                 {"TRVK_APP", "/web/two\nlines"},
                                 {"EMPTY", ""}};
  // The value with a line feed is 8 + 1 + 5 = 14 bytes, hence 0x0e. An empty value is still
  // written, as a bare name and '='.
  const std::string expected = std::string("MESSAGE=Error: bad application path: /web/x\n") +
                               "TRVK_APP\n" + std::string("\x0e\0\0\0\0\0\0\0", 8) +
                               "/web/two\nlines\n" + "EMPTY=\n";
  EXPECT_EQ(journalDatagram(fields), expected);
}

TEST(JournalDatagram, LeavesOutNamesTheJournalWouldRefuseAndCutsToTheLimit) {
  const std::string huge(kMaxJournalDatagram * 2, 'x');
  const JournalField fields[] = {{"_PID", "1"},      {"lower", "x"},    {"9START", "x"},
                                 {"SPA CE", "x"},    {"", "x"},         {"MESSAGE", huge},
                                 {"AFTER", "gone"}};
  const std::string datagram = journalDatagram(fields);
  EXPECT_LE(datagram.size(), kMaxJournalDatagram);
  const auto read = readDatagram(datagram);
  ASSERT_TRUE(read.has_value());
  // MESSAGE keeps 65536 - 7 - 10 = 65519 bytes of value and takes 65528 in the short form. The 8
  // bytes left are fewer than the 15 that AFTER needs even when empty, so it is left out whole.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->begin()->first, "MESSAGE");
  // Room for the longer form is kept, whichever form the value takes.
  EXPECT_EQ(read->begin()->second.size(), kMaxJournalDatagram - std::string("MESSAGE").size() - 10);
  EXPECT_EQ(read->begin()->second.find_first_not_of('x'), std::string::npos);
}

TEST(JournalWriter, SendsToTheSocketAndFailsQuietlyWhereNoneListens) {
  testing::ScratchDir dir;
  FakeJournalSocket journal(dir / "socket");
  ASSERT_TRUE(journal.bound());
  JournalWriter writer(journal.path());
  const JournalField fields[] = {{"MESSAGE", "hello"}};
  EXPECT_TRUE(writer.send(fields));
  EXPECT_EQ(journal.next(), "MESSAGE=hello\n");

  JournalWriter nowhere(dir / "absent");
  EXPECT_FALSE(nowhere.send(fields));
}

// The dump log's copy of each entry: its text, its kind, and the request
// and application the scope names; a message from outside stays one field.
TEST(DumpLogJournal, EachEntryGoesToTheJournalWithItsRequestAndApplication) {
  testing::ScratchDir dir;
  FakeJournalSocket journal(dir / "socket");
  ASSERT_TRUE(journal.bound());
  std::FILE* notices = std::tmpfile();
  DumpLog log(dir / "dump", notices, DumpBounds{}, journal.path(), dir.path());
  {
    // The scope is not passed to log, yet entries written while it lives carry its names. The
    // first entry comes before setApplication and so has no TRVK_APP.
    DumpRequestScope request;
    request.setRequest("/web/docs/Tool.acgi/extra");
    log.write("error: ", "Malloc Error\n");
    request.setApplication("/web/docs/Tool.acgi");
    log.write("Error: Can not launch: ", "/web/docs/Tool.acgi");
  }
  log.write("Error: the application reported error ", "-1: two\nlines");
  std::fclose(notices);

  const auto first = readDatagram(journal.next().value_or(""));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->find("MESSAGE")->second, "error: Malloc Error");
  EXPECT_EQ(first->find("TRVK_ENTRY")->second, "Malloc Error");
  EXPECT_EQ(first->find("PRIORITY")->second, "3");
  EXPECT_EQ(first->find("SYSLOG_IDENTIFIER")->second, "trvk");
  EXPECT_EQ(first->find("TRVK_REQUEST")->second, "/web/docs/Tool.acgi/extra");
  EXPECT_EQ(first->count("TRVK_APP"), 0u);

  const auto second = readDatagram(journal.next().value_or(""));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->find("MESSAGE")->second, "Error: Can not launch: /web/docs/Tool.acgi");
  EXPECT_EQ(second->find("TRVK_ENTRY")->second, "Can not launch");
  EXPECT_EQ(second->find("TRVK_APP")->second, "/web/docs/Tool.acgi");

  // Outside a request's scope, an entry names neither.
  const auto third = readDatagram(journal.next().value_or(""));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->find("MESSAGE")->second, "Error: the application reported error -1: two\nlines");
  EXPECT_EQ(third->count("TRVK_REQUEST"), 0u);
  // Three writes gave three datagrams, read in the order they were sent, and nothing more.
  EXPECT_EQ(journal.next(), std::nullopt);
}

}  // namespace
}  // namespace trvk
