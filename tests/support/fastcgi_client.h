// A FastCGI web server's side of the protocol, as far as the end-to-end
// tests need it: one responder request per connection to trvk's socket, and
// the real trvk binary started as a resident responder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trvk::e2e {

using FastCgiParams = std::vector<std::pair<std::string, std::string>>;

// The FastCGI record of type and request id around content (at most 65535
// bytes), and the name-value pairs of a PARAMS stream.
std::string fastCgiRecord(int type, int requestId, std::string_view content);
std::string fastCgiPairs(const FastCgiParams& params);
// BEGIN_REQUEST (responder; FCGI_KEEP_CONN with keepConnection), the params,
// and the body as STDIN records, each stream closed by its empty record.
std::string fastCgiRequestBytes(const FastCgiParams& params, std::string_view body,
                                bool keepConnection = false);

inline constexpr int kFcgiBeginRequest = 1, kFcgiAbortRequest = 2, kFcgiEndRequest = 3,
                     kFcgiParams = 4, kFcgiStdin = 5, kFcgiStdout = 6, kFcgiStderr = 7,
                     kFcgiGetValues = 9, kFcgiGetValuesResult = 10;

struct FastCgiAnswer {
  bool ended = false;  // an END_REQUEST record arrived
  std::string out;     // the FCGI_STDOUT stream: the response
  std::string err;
  bool closed = false;  // the server closed the connection
  std::string values;   // the content of each GET_VALUES_RESULT, one after another
  int protocolStatus = -1;  // END_REQUEST's
};

// A connection to the Unix-domain socket at path; -1 when refused.
int connectFastCgi(const std::string& path);
// A connection to 127.0.0.1:port; -1 when refused.
int connectFastCgiTcp(int port);
// A TCP port on 127.0.0.1 that nothing listens on just now.
int freeTcpPort();
// Sends bytes on fd and reads records until END_REQUEST, the end of the
// connection or timeoutMs; closes fd. With halfClose, the sending side is
// shut once everything went out. With untilValues, it stops as soon as a
// GET_VALUES_RESULT has come, and leaves fd open.
FastCgiAnswer exchangeFastCgi(int fd, std::string_view bytes, int timeoutMs,
                              bool halfClose = false, bool untilValues = false);
// One request over a new connection.
FastCgiAnswer fastCgiRequest(const std::string& socketPath, const FastCgiParams& params,
                             std::string_view body = {}, int timeoutMs = 120000);

// A connection whose requests ask FCGI_KEEP_CONN, as nginx's with
// fastcgi_keep_conn on: one request after another on it, each read up to
// its END_REQUEST.
class KeptFastCgiConnection {
 public:
  explicit KeptFastCgiConnection(const std::string& socketPath);
  ~KeptFastCgiConnection();
  KeptFastCgiConnection(const KeptFastCgiConnection&) = delete;
  KeptFastCgiConnection& operator=(const KeptFastCgiConnection&) = delete;

  FastCgiAnswer request(const FastCgiParams& params, std::string_view body = {},
                        int timeoutMs = 120000);
  // Whether trvk closes the connection within timeoutMs.
  bool closedByServer(int timeoutMs);

 private:
  int fd_;
};

// The trvk binary serving FastCGI with exactly env (and the test program's
// dump folder): on the Unix socket named by "--listen unix:PATH" in args, or,
// when stdinSocket is set, on a listening socket made here and passed as its
// standard input, as spawn-fcgi passes one. Stopped with SIGTERM, then
// SIGKILL, when it goes.
struct FastCgiServerPlace {
  int tcpPort = 0;          // serve "--listen 127.0.0.1:PORT" in place of the Unix socket
  std::string stderrPath;   // its standard error, in place of the test's
};

class FastCgiServer {
 public:
  FastCgiServer(const std::string& socketPath, const std::vector<std::string>& env,
                bool stdinSocket = false, const std::vector<std::string>& extraArgs = {},
                const FastCgiServerPlace& place = {});
  ~FastCgiServer();
  FastCgiServer(const FastCgiServer&) = delete;
  FastCgiServer& operator=(const FastCgiServer&) = delete;

  pid_t pid() const { return pid_; }
  // SIGTERM, and the exit status within timeoutMs; -1 when it did not exit.
  int terminate(int timeoutMs);
  // The descriptors the process holds open.
  int openDescriptors() const;
  // Its resident set in KiB (VmRSS in /proc/<pid>/status), and the largest
  // it has been (VmHWM); -1 when unknown.
  long residentKiB() const { return statusKiB("VmRSS"); }
  long peakResidentKiB() const { return statusKiB("VmHWM"); }

 private:
  long statusKiB(const std::string& field) const;

  pid_t pid_ = -1;
};

}  // namespace trvk::e2e
