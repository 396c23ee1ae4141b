/*
 * Sends whole responses through the document form stream into a pipe and compares what comes out
 * with the expected bytes. Each response is fed in pieces of several sizes, because the status
 * line may be split across writes at any place. A second test checks which values of the variable
 * ask for the form.
 */
#include "driver/cgi_document_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trvk {
namespace {

// What the stream writes for response, given in pieces of piece bytes.
std::string documentForm(const std::string& response, std::size_t piece) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "(no pipe)";
  std::vector<char> buffer(16);
  std::FILE* out = openDocumentFormStream(fds[1], buffer.data(), buffer.size());
  if (out == nullptr) return "(no stream)";
  for (std::size_t at = 0; at < response.size(); at += piece) {
    std::fwrite(response.data() + at, 1, std::min(piece, response.size() - at), out);
  }
  // Closing the stream writes what it still holds back, such as "HT", which could have been the
  // start of a status line. Both closes come before the reading, since the loop below ends only
  // once no write end of the pipe is open.
  std::fclose(out);
  close(fds[1]);
  std::string written;
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) written.append(chunk, std::size_t(n));
  close(fds[0]);
  return written;
}

TEST(CgiDocumentFormTest, DropsTheStatusLineAndKeepsEveryOtherByte) {
  const struct {
    const char* name;
    std::string response, document;
  } cases[] = {
      {"an error response", "HTTP/1.1 502 Bad Gateway\nStatus: 502 Bad Gateway\n\nmessage",
       "Status: 502 Bad Gateway\n\nmessage"},
      {"a wrapped answer", "HTTP/1.0 200 OK\nContent-type: ??????\n\n<p>hi</p>",
       "Content-type: ??????\n\n<p>hi</p>"},
      {"the application's own response, CR LF",
       "HTTP/1.1 404 Not Found\r\nStatus: 404 Not Found\r\n\r\nHTTP/1.1 in the body",
       "Status: 404 Not Found\r\n\r\nHTTP/1.1 in the body"},
      {"no status line", "Content-Type: text/plain\n\nHTTP", "Content-Type: text/plain\n\nHTTP"},
      {"shorter than a status line", "HT", "HT"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split the status line at each position; 1000 is more than the longest
    // response here, so that one goes in whole.
    for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(1000)}) {
      EXPECT_EQ(documentForm(c.response, piece), c.document) << c.name << ", pieces of " << piece;
    }
  }
}

// The match is exact: another case or a trailing blank does not count, and an unset variable
// arrives as null.
TEST(CgiDocumentFormTest, OnlyDocumentAsksForIt) {
  EXPECT_TRUE(wantsDocumentForm("document"));
  for (const char* other : {static_cast<const char*>(nullptr), "", "Document", "nph", "document "})
    EXPECT_FALSE(wantsDocumentForm(other)) << (other ? other : "(unset)");
}

}  // namespace
}  // namespace trvk
