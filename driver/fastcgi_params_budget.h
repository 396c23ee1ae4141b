// The limit on a FastCGI request's parameters. The record reader
// (fastcgi_records.h) holds the parameters whole in memory before the steps
// see any of them, and a pair may announce up to 2 GiB for its name and as
// much for its value, so the budget watches the bytes the reader takes from
// a connection, as they come, and stops the connection once the parameters
// would pass the limit: a web server's request fits with room to spare, a
// hostile stream costs the process no more than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trvk {

// The FCGI_PARAMS stream of one request: its name-value pairs with their
// length bytes, at most this many bytes, and at most this many pairs.
inline constexpr std::size_t kMaxFastCgiParamsBytes = 1 << 20;
inline constexpr std::size_t kMaxFastCgiParams = 8192;

// Follows a connection's record stream from its first byte up to the empty
// FCGI_PARAMS record that ends the params of the request its first
// FCGI_BEGIN_REQUEST opened. Fed the bytes in pieces of any size, in order.
// Counts the content of every FCGI_PARAMS record before that end, whatever
// its request id, and reads the pairs of the request's own; a pair is
// refused when its lengths are read, before its name and value arrive.
// Checks nothing else: a malformed stream is the reader's to refuse.
class FastCgiParamsBudget {
 public:
  enum class Verdict {
    reading,  // the params have not ended yet, and are within the limit
    ended,    // the params ended within the limit: the rest is no concern
    over,     // the params passed the limit: nothing more may be taken
  };

  // The verdict once bytes are taken as well. Once ended or over, it stays.
  Verdict feed(std::string_view bytes);
  Verdict verdict() const { return verdict_; }

 private:
  void takeHeader();
  void takePairBytes(std::string_view content);

  Verdict verdict_ = Verdict::reading;
  // The record being read: its header, then its content and padding.
  unsigned char header_[8] = {};
  std::size_t headerHave_ = 0;
  std::size_t contentLeft_ = 0;
  std::size_t paddingLeft_ = 0;
  bool ownParams_ = false;  // the record is FCGI_PARAMS of the request
  bool begun_ = false;
  std::uint16_t requestId_ = 0;
  // The pairs: the length bytes being read (the name's, then the value's),
  // and what is left of the name and value announced.
  std::uint64_t lengths_[2] = {};
  int lengthIndex_ = 0;
  int lengthBytesHave_ = 0;
  int lengthBytesNeed_ = 0;
  std::uint64_t pairLeft_ = 0;
  std::size_t paramsBytes_ = 0;
  std::size_t pairs_ = 0;
};

}  // namespace trvk
