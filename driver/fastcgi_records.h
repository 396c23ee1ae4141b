// The FastCGI record stream of one connection, read and written by trvk
// itself: no I/O here, the responder feeds the bytes it read and sends the
// bytes it is given. Everything a peer sends is bounded: a record's content
// is at most 65535 bytes by its header, the parameters stay within
// FastCgiParamsBudget's limits, the answers to management records within
// kMaxFastCgiReplyBytes, and a malformed stream ends the connection, never
// the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/fastcgi_params_budget.h"

namespace trvk {

inline constexpr unsigned char kFcgiVersion = 1;
inline constexpr unsigned char kFcgiBeginRequestType = 1;
inline constexpr unsigned char kFcgiAbortRequestType = 2;
inline constexpr unsigned char kFcgiEndRequestType = 3;
inline constexpr unsigned char kFcgiParamsType = 4;
inline constexpr unsigned char kFcgiStdinType = 5;
inline constexpr unsigned char kFcgiStdoutType = 6;
inline constexpr unsigned char kFcgiStderrType = 7;
inline constexpr unsigned char kFcgiDataType = 8;
inline constexpr unsigned char kFcgiGetValuesType = 9;
inline constexpr unsigned char kFcgiGetValuesResultType = 10;
inline constexpr unsigned char kFcgiUnknownTypeType = 11;

inline constexpr int kFcgiResponderRole = 1;
inline constexpr unsigned char kFcgiRequestComplete = 0;
inline constexpr unsigned char kFcgiCantMpxConn = 1;

// The most the answers to a connection's management records may hold while
// the peer does not read them: past it the connection is given up.
inline constexpr std::size_t kMaxFastCgiReplyBytes = std::size_t(64) << 10;

// What GET_VALUES answers about this responder.
struct FastCgiValues {
  int maxConnections = 1;
  int maxRequests = 1;
};

// A record: the header for type, requestId and content, the content, and the
// padding that rounds it up to a multiple of 8 bytes. content holds at most
// 65535 bytes.
void appendFastCgiRecord(std::string* out, unsigned char type, std::uint16_t requestId,
                         std::string_view content);
// content as a stream of records of type (in pieces of at most 65528 bytes);
// with end set, the empty record that closes the stream follows.
void appendFastCgiStream(std::string* out, unsigned char type, std::uint16_t requestId,
                         std::string_view content, bool end);
// END_REQUEST with appStatus 0 and protocolStatus.
void appendFastCgiEndRequest(std::string* out, std::uint16_t requestId,
                             unsigned char protocolStatus);

// Reads one request of a connection (a kept connection has a new reader for
// each): its BEGIN_REQUEST, its PARAMS up to their end and its STDIN up to
// its end. On the way it answers
// GET_VALUES (FCGI_MAX_CONNS, FCGI_MAX_REQS, FCGI_MPXS_CONNS, each once),
// any other management record and any record of a type it does not know
// with UNKNOWN_TYPE, and a BEGIN_REQUEST for a second request id with
// END_REQUEST FCGI_CANT_MPX_CONN; records of other request ids are dropped.
class FastCgiRequestReader {
 public:
  enum class Phase {
    begin,      // before the request's BEGIN_REQUEST
    params,     // reading its PARAMS
    body,       // reading its STDIN
    complete,   // STDIN ended: the request is whole
    otherRole,  // the request is no responder's (an authorizer, a filter)
    aborted,    // the web server sent ABORT_REQUEST for it
    over,       // its params passed the budget
    malformed,  // the stream is no FastCGI trvk takes, or its peer reads no answers
  };

  // What one call to feed took.
  struct Step {
    std::size_t taken = 0;  // bytes of the input consumed
    std::string_view body;  // STDIN content among them, a view into the input
  };

  explicit FastCgiRequestReader(FastCgiValues values) : values_(values) {}

  // Takes bytes from the front of input until the input is used up, a piece
  // of STDIN content is found (returned in body; call again with the rest),
  // the phase ends params (so that the caller may look at them before the
  // body) or the phase is final (complete and after). Bytes after that are
  // not taken.
  Step feed(std::string_view input);

  Phase phase() const { return phase_; }
  bool finished() const { return phase_ >= Phase::complete; }
  std::uint16_t requestId() const { return requestId_; }
  bool keepConnection() const { return keepConnection_; }
  // The padding of the last record taken that is not taken yet (a request
  // complete with its STDIN's closing record leaves its padding).
  std::size_t paddingLeft() const { return paddingLeft_; }

  // How much of the request's own STDIN record being read is still to come
  // as content (0 when the next bytes are no such content): the caller may
  // read up to that many bytes of the body past the reader, straight where
  // the body goes, and then tell it with skipBody.
  std::size_t bodyContentLeft() const;
  // Takes n bytes (at most bodyContentLeft()) of body content the caller
  // read itself, as feed would have taken them.
  void skipBody(std::size_t n);

  // The parameters as NAME=VALUE texts, once the phase is body or complete.
  std::vector<std::string>& environment() { return environment_; }

  // Bytes to send to the peer: answers to management records, refusals of
  // other requests. The caller sends them and erases what went out.
  std::string& replies() { return replies_; }

 private:
  void takeHeader();
  void takeRecord();  // a record whose content (not its padding) is whole
  void answerGetValues(std::string_view content);
  bool parseParams();
  void fail(Phase phase) { phase_ = phase; }

  FastCgiValues values_;
  Phase phase_ = Phase::begin;
  FastCgiParamsBudget budget_;
  unsigned char header_[8] = {};
  std::size_t headerHave_ = 0;
  bool headerTaken_ = false;  // the whole header has been read as such
  bool recordTaken_ = false;  // and the whole content
  std::size_t contentLength_ = 0;
  std::size_t contentHave_ = 0;
  std::size_t paddingLeft_ = 0;
  // The content of the record being read, when it is kept whole (all but
  // the request's own STDIN, which passes as it comes).
  std::string content_;
  std::uint16_t requestId_ = 0;
  bool keepConnection_ = false;
  std::string params_;
  std::vector<std::string> environment_;
  std::string replies_;
};

// The name-value pairs of a PARAMS or GET_VALUES content; false when a pair
// runs past its end.
bool readFastCgiPairs(std::string_view content,
                      std::vector<std::pair<std::string_view, std::string_view>>* pairs);

}  // namespace trvk
