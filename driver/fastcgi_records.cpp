/*
 * Writes FastCGI records and reads a request from a connection's bytes. The append functions lay
 * out headers, content and padding. FastCgiRequestReader::feed follows the same layout over input
 * cut at any point, calling takeHeader once a header is whole and takeRecord once its content is.
 * Content is gathered in content_, except the request's own body, which is handed back as views of
 * the input. phase_ decides what a record means, and answers to the peer collect in replies_.
 */
#include "driver/fastcgi_records.h"

#include <algorithm>

namespace trvk {
namespace {

constexpr std::size_t kHeaderBytes = 8;
// The content of one record of a stream: the most a record holds, rounded
// down to a multiple of 8 so that it needs no padding.
constexpr std::size_t kStreamPiece = 65528;

// A length below 128 is one byte. Otherwise it is four bytes, highest first, with the top bit of
// the first as the marker: 80 00 01 2C is 300. *at moves only on success.
bool readLength(std::string_view content, std::size_t* at, std::uint64_t* length) {
  if (*at >= content.size()) return false;
  const auto first = static_cast<unsigned char>(content[*at]);
  if ((first & 0x80) == 0) {
    *length = first;
    *at += 1;
    return true;
  }
  if (content.size() - *at < 4) return false;
  std::uint64_t value = first & 0x7f;
  for (std::size_t i = 1; i < 4; ++i) {
    value = value << 8 | static_cast<unsigned char>(content[*at + i]);
  }
  *length = value;
  *at += 4;
  return true;
}

// Both lengths come before both texts: FCGI_MPXS_CONNS with "0" is written as the bytes 15 and 1,
// then the name, then the value.
void appendPair(std::string* out, std::string_view name, std::string_view value) {
  for (const std::size_t n : {name.size(), value.size()}) {
    if (n < 128) {
      out->push_back(char(n));
    } else {
      out->push_back(char(0x80 | ((n >> 24) & 0x7f)));
      out->push_back(char((n >> 16) & 0xff));
      out->push_back(char((n >> 8) & 0xff));
      out->push_back(char(n & 0xff));
    }
  }
  out->append(name);
  out->append(value);
}

}  // namespace

void appendFastCgiRecord(std::string* out, unsigned char type, std::uint16_t requestId,
                         std::string_view content) {
  // The header has 16 bits for the length, so content past 65535 bytes is cut off here;
  // appendFastCgiStream splits longer content.
  const std::size_t length = std::min<std::size_t>(content.size(), 65535);
  // Pads to a multiple of 8: a length of 5 gets 3 bytes, and the outer remainder turns 8 into 0
  // for a length of 8.
  const std::size_t padding = (8 - length % 8) % 8;
  const char header[kHeaderBytes] = {char(kFcgiVersion),
                                     char(type),
                                     char(requestId >> 8),
                                     char(requestId & 0xff),
                                     char(length >> 8),
                                     char(length & 0xff),
                                     char(padding),
                                     0};
  out->append(header, kHeaderBytes);
  out->append(content.substr(0, length));
  out->append(padding, '\0');
}

void appendFastCgiStream(std::string* out, unsigned char type, std::uint16_t requestId,
                         std::string_view content, bool end) {
  // 70000 bytes become records of 65528 and 4472. Empty content writes nothing here, since an
  // empty record would end the stream.
  for (std::size_t at = 0; at < content.size(); at += kStreamPiece) {
    appendFastCgiRecord(out, type, requestId, content.substr(at, kStreamPiece));
  }
  if (end) appendFastCgiRecord(out, type, requestId, {});
}

void appendFastCgiEndRequest(std::string* out, std::uint16_t requestId,
                             unsigned char protocolStatus) {
  // The first four bytes are the application status, left at 0; the protocol status follows, then
  // three reserved bytes.
  const char body[8] = {0, 0, 0, 0, char(protocolStatus), 0, 0, 0};
  appendFastCgiRecord(out, kFcgiEndRequestType, requestId, std::string_view(body, 8));
}

// The pairs are views into content, which must outlive them. On a malformed pair the ones before
// it stay in *pairs.
bool readFastCgiPairs(std::string_view content,
                      std::vector<std::pair<std::string_view, std::string_view>>* pairs) {
  std::size_t at = 0;
  while (at < content.size()) {
    std::uint64_t nameLength = 0, valueLength = 0;
    if (!readLength(content, &at, &nameLength) || !readLength(content, &at, &valueLength)) {
      return false;
    }
    const std::uint64_t left = content.size() - at;
    // The first test keeps left - nameLength from wrapping below zero. With 10 bytes left, lengths
    // of 6 and 5 are refused.
    if (nameLength > left || valueLength > left - nameLength) return false;
    const std::string_view name = content.substr(at, std::size_t(nameLength));
    at += std::size_t(nameLength);
    const std::string_view value = content.substr(at, std::size_t(valueLength));
    at += std::size_t(valueLength);
    pairs->emplace_back(name, value);
  }
  return true;
}

// Each pass takes bytes from just one part of a record: header, content or padding. The call may
// return before the input is used up, so the caller feeds the rest again from step.taken.
FastCgiRequestReader::Step FastCgiRequestReader::feed(std::string_view input) {
  Step step;
  while (step.taken < input.size() && !finished()) {
    const std::string_view rest = input.substr(step.taken);
    std::size_t take = 0;
    bool ownStdin = false;
    if (headerHave_ < kHeaderBytes) {
      take = std::min(rest.size(), kHeaderBytes - headerHave_);
      std::copy_n(rest.data(), take, header_ + headerHave_);
      headerHave_ += take;
    } else if (contentHave_ < contentLength_) {
      take = std::min(rest.size(), contentLength_ - contentHave_);
      ownStdin = header_[1] == kFcgiStdinType && phase_ == Phase::body &&
                 (header_[2] << 8 | header_[3]) == requestId_;
      if (!ownStdin) content_.append(rest.substr(0, take));
      contentHave_ += take;
    } else {
      take = std::min(rest.size(), paddingLeft_);
      paddingLeft_ -= take;
    }
    // The budget sees the bytes before the record is acted on, so parameters over the limit are
    // never parsed. Once its verdict is settled it is not fed again.
    if (budget_.verdict() == FastCgiParamsBudget::Verdict::reading &&
        budget_.feed(rest.substr(0, take)) == FastCgiParamsBudget::Verdict::over) {
      fail(Phase::over);
    }
    step.taken += take;
    if (finished()) break;
    const Phase before = phase_;
    // The body is a view of the caller's input, valid only as long as that buffer is.
    if (ownStdin) step.body = rest.substr(0, take);
    // The header just became whole.
    if (headerHave_ == kHeaderBytes && !headerTaken_) {
      headerTaken_ = true;
      takeHeader();
      if (finished()) break;
    }
    // An empty record is complete as soon as its header is, so both steps can run in one pass.
    // recordTaken_ keeps later padding passes from handling the record twice.
    if (headerTaken_ && contentHave_ == contentLength_ && !recordTaken_) {
      recordTaken_ = true;
      takeRecord();
    }
    if (headerTaken_ && recordTaken_ && paddingLeft_ == 0) {
      headerHave_ = 0;
      headerTaken_ = false;
      recordTaken_ = false;
    }
    // Stopping where the params end returns with the environment built and no body byte taken yet.
    if (!step.body.empty() || finished() || (before == Phase::params && phase_ == Phase::body)) {
      break;
    }
  }
  return step;
}

// Tells how many content bytes of the current body record may be read without going through feed;
// skipBody must then be told of them. It is 0 between records and in padding.
std::size_t FastCgiRequestReader::bodyContentLeft() const {
  if (phase_ != Phase::body || !headerTaken_ || recordTaken_ || header_[1] != kFcgiStdinType ||
      (header_[2] << 8 | header_[3]) != requestId_) {
    return 0;
  }
  // While the params budget still follows the stream (a stream whose
  // records it reads as params yet), every byte goes through feed, which
  // shows it the bytes: content read past the reader would pass it by.
  if (budget_.verdict() == FastCgiParamsBudget::Verdict::reading) return 0;
  return contentLength_ - contentHave_;
}

void FastCgiRequestReader::skipBody(std::size_t n) {
  contentHave_ += std::min(n, bodyContentLeft());
  // Once the content is complete, the record is closed here just as feed would close it. Padding,
  // if there is some, still has to come through feed.
  if (contentHave_ < contentLength_ || recordTaken_) return;
  recordTaken_ = true;
  takeRecord();
  if (paddingLeft_ == 0) {
    headerHave_ = 0;
    headerTaken_ = false;
    recordTaken_ = false;
  }
}

void FastCgiRequestReader::takeHeader() {
  if (header_[0] != kFcgiVersion) {
    fail(Phase::malformed);
    return;
  }
  contentLength_ = std::size_t(header_[4]) << 8 | header_[5];
  paddingLeft_ = header_[6];
  contentHave_ = 0;
  content_.clear();
  const std::uint16_t id = std::uint16_t(header_[2] << 8 | header_[3]);
  // The body comes after the params, as every web server sends them.
  if (header_[1] == kFcgiStdinType && phase_ == Phase::params && id == requestId_) {
    // Only the request's own body is refused this early; a stray one with another id is read and
    // dropped.
    fail(Phase::malformed);
  }
}

void FastCgiRequestReader::takeRecord() {
  const unsigned char type = header_[1];
  const std::uint16_t id = std::uint16_t(header_[2] << 8 | header_[3]);
  const bool active = phase_ == Phase::params || phase_ == Phase::body;
  // requestId_ means something only after a begin record was accepted, so the phase is checked
  // with it.
  const bool own = active && id == requestId_;
  // Id 0 marks management records, which concern the connection and not a request, so they are
  // answered in whatever phase they arrive.
  if (id == 0) {
    if (type == kFcgiGetValuesType) {
      answerGetValues(content_);
    } else {
      const char body[8] = {char(type), 0, 0, 0, 0, 0, 0, 0};
      appendFastCgiRecord(&replies_, kFcgiUnknownTypeType, 0, std::string_view(body, 8));
    }
  } else if (type == kFcgiBeginRequestType) {
    if (phase_ == Phase::begin) {
      // The body of a begin record is two bytes of role, one of flags and five reserved. The
      // lowest flag asks to keep the connection open.
      if (content_.size() != 8) {
        fail(Phase::malformed);
        return;
      }
      const int role = static_cast<unsigned char>(content_[0]) << 8 |
                       static_cast<unsigned char>(content_[1]);
      requestId_ = id;
      keepConnection_ = (content_[2] & 1) != 0;
      phase_ = role == kFcgiResponderRole ? Phase::params : Phase::otherRole;
    } else if (id == requestId_) {
      fail(Phase::malformed);  // the request begun again while it runs
    } else {
      // One request at a time on a connection.
      appendFastCgiEndRequest(&replies_, id, kFcgiCantMpxConn);
    }
  } else if (type == kFcgiAbortRequestType) {
    if (own) fail(Phase::aborted);
  } else if (type == kFcgiParamsType) {
    if (own && phase_ == Phase::params) {
      // A pair may be split between records, so the pieces are joined and parsed only when the
      // empty record ends the stream.
      if (!content_.empty()) {
        params_.append(content_);
      } else if (!parseParams()) {
        fail(Phase::malformed);
      } else {
        phase_ = Phase::body;
      }
    }
  } else if (type == kFcgiStdinType) {
    // The header's length is tested, not content_, because feed leaves content_ empty for the
    // request's own body.
    if (own && contentLength_ == 0) phase_ = Phase::complete;
  } else if (type > kFcgiUnknownTypeType || type == 0) {
    const char body[8] = {char(type), 0, 0, 0, 0, 0, 0, 0};
    appendFastCgiRecord(&replies_, kFcgiUnknownTypeType, 0, std::string_view(body, 8));
  }
  // Every other record (DATA, or a type only a responder sends) is dropped.
  content_.clear();
  // clear alone keeps the buffer, which one record can grow to 65535 bytes, so its memory is given
  // up as well.
  content_.shrink_to_fit();
  // Bounds what a peer can pile up by sending records that need an answer. The check follows each
  // record, so the last answer may already have passed the limit.
  if (replies_.size() > kMaxFastCgiReplyBytes) fail(Phase::malformed);
}

// Each known name is answered once however often it is asked, so the result fits in one record.
// Other names are left out.
void FastCgiRequestReader::answerGetValues(std::string_view content) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  readFastCgiPairs(content, &pairs);  // the names read before a malformed pair still count
  bool connections = false, requests = false, multiplexing = false;
  std::string result;
  for (const auto& [name, value] : pairs) {
    if (name == "FCGI_MAX_CONNS" && !connections) {
      connections = true;
      appendPair(&result, name, std::to_string(values_.maxConnections));
    } else if (name == "FCGI_MAX_REQS" && !requests) {
      requests = true;
      appendPair(&result, name, std::to_string(values_.maxRequests));
    } else if (name == "FCGI_MPXS_CONNS" && !multiplexing) {
      multiplexing = true;
      // "0" matches takeRecord, which turns down a second request while one is running.
      appendPair(&result, name, "0");
    }
  }
  appendFastCgiRecord(&replies_, kFcgiGetValuesResultType, 0, result);
}

bool FastCgiRequestReader::parseParams() {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // The pairs point into params_, so it may be cleared only after each has been copied. On failure
  // environment_ is left as it was.
  if (!readFastCgiPairs(params_, &pairs)) return false;
  environment_.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name);
    entry.push_back('=');
    entry.append(value);
    environment_.push_back(std::move(entry));
  }
  params_.clear();
  params_.shrink_to_fit();
  return true;
}

}  // namespace trvk
