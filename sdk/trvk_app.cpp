/*
 * Turns an incoming Apple Event into a parsed Request, passes it to the application's handler and
 * writes the handler's Reply into the reply event. Application::run checks the options, registers
 * the bundle with a listener, may split into a group of processes, and then runs the event loop.
 * For an event the loop's callback calls answer, where control events are settled at once and
 * requests are parsed, screened and handled; the callback then decides whether the listener
 * retires or stops. A parsed Request keeps a pointer to its event and views of its bytes, so the
 * event must outlive it. Response and Reply record bad input as an error value, which reaches the
 * reply event as an error code and text.
 */
#include "sdk/trvk_app.h"
#include "sdk/trvk_stream.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <typeinfo>
#include <string>
#include <utility>

#include "output/error_response.h"
#include "platform/event_transport.h"
#include "sdk/trvk_http.h"
#include "text/utc_time.h"

namespace trvk::sdk {

// ---------------------------------------------------------------- environment

std::vector<EnvEntry> splitEnvironment(std::string_view list) {
  // With "%%" as separator, "A=1%%2%%B=3" splits into "A=1", "2" and "B=3". The middle piece has
  // no '=', so it rejoins A, and the result is A with "1%%2" and B with "3".
  std::vector<EnvEntry> entries;
  std::size_t start = 0;
  // The test is <= so that a list ending in a separator still yields its last, empty piece:
  // "A=1%%" gives A the value "1%%". An empty list passes through once and adds nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(kEnvSeparator, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view piece = list.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      entries.push_back({piece.substr(0, equals), piece.substr(equals + 1)});
    } else if (!entries.empty()) {
      // The value ran on through a "%%" of its own: widen it to this piece.
      EnvEntry& last = entries.back();
      const char* valueStart = last.value.data();
      // The pieces are views of one contiguous list, so the value grows by moving its end to this
      // piece's end. The separator in between comes back with it and no bytes are copied.
      last.value = std::string_view(valueStart, std::size_t(list.data() + end - valueStart));
    } else if (!piece.empty()) {
      // A first piece without '=' becomes a name with an empty value. The value points just past
      // the name, not at null, because a following piece may widen it from there: "X%%Y" gives X
      // the value "%%Y".
      entries.push_back({piece, std::string_view(piece.data() + piece.size(), 0)});
    }
    if (end == list.size()) break;
    start = end + kEnvSeparator.size();
  }
  return entries;
}

// Entries here end with a NUL byte, so a value may hold "%%" without being split. "A=1" NUL "B"
// NUL gives A with "1" and B with an empty value; empty entries are skipped.
std::vector<EnvEntry> splitEnvironmentEntries(std::string_view list) {
  std::vector<EnvEntry> entries;
  while (!list.empty()) {
    // The min turns npos into the list's size, so a last entry without its NUL is still taken
    // whole.
    const std::size_t end = std::min(list.find('\0'), list.size());
    const std::string_view entry = list.substr(0, end);
    // Without a closing NUL, end + 1 would be one past the size, and remove_prefix must not be
    // asked for more than there is.
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    // An entry without '=' gets equals set to its size: the name is then the whole entry, and the
    // second min keeps substr from throwing out_of_range. Only the first '=' splits, so "A=b=c"
    // gives A the value "b=c".
    const std::size_t equals = std::min(entry.find('='), entry.size());
    const std::string_view value = entry.substr(std::min(equals + 1, entry.size()));
    entries.push_back({entry.substr(0, equals), value});
  }
  return entries;
}

// ---------------------------------------------------------------- request

OSErr Request::parse(const AppleEvent& event, Request* request) {
  long count = 0;
  if (const OSErr err = AECountParams(&event, &count); err != noErr) return err;
  // Everything is built in a local object and moved out at the end, so a failure on the way leaves
  // the caller's *request as it was.
  Request parsed;
  parsed.event_ = &event;
  parsed.params_.reserve(std::size_t(count));
  // The Apple Event Manager numbers parameters from 1, hence the inclusive upper bound.
  for (long i = 1; i <= count; ++i) {
    Param p;
    if (const OSErr err = AEGetNthParamView(&event, i, &p.keyword, &p.type, &p.data);
        err != noErr) {
      return err;
    }
    parsed.params_.push_back(p);
  }
  // The NUL-separated form wins whenever the parameter is present, even if it is empty; the "%%"
  // form is read only in its absence.
  if (const std::optional<Param> entries = parsed.param(keyEnvironmentEntries)) {
    parsed.environment_ = splitEnvironmentEntries(entries->data);
  } else {
    // text gives an empty view for a missing parameter, so a request with neither form ends up
    // with an empty environment rather than an error.
    parsed.environment_ = splitEnvironment(parsed.text(keyEnvironment));
  }
  *request = std::move(parsed);
  return noErr;
}

// Null means that there is no body to hand out as a memory file: the Request was not parsed from
// an event, or the event could not supply the parameter in that form. Callers must check for it.
std::shared_ptr<const MemoryFile> Request::bodyFile() const {
  std::shared_ptr<const MemoryFile> file;
  if (event_ == nullptr || AEGetParamMemory(event_, keyPostText, &file) != noErr) return nullptr;
  return file;
}

// If a keyword occurs twice, the first one received wins.
std::optional<Param> Request::param(AEKeyword keyword) const {
  for (const Param& p : params_) {
    if (p.keyword == keyword) return p;
  }
  return std::nullopt;
}

// A missing parameter and an empty one look alike here; where the difference matters, use param,
// as documentRoot does.
std::string_view Request::text(AEKeyword keyword) const {
  const std::optional<Param> p = param(keyword);
  return p ? p->data : std::string_view();
}

// Names are compared byte for byte, with regard to case, and the first of several equal names
// wins.
std::optional<std::string_view> Request::env(std::string_view name) const {
  for (const EnvEntry& e : environment_) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

// nullopt means the parameter was not sent, while an empty view means it was sent empty.
std::optional<std::string_view> Request::documentRoot() const {
  const std::optional<Param> p = param(keyDocumentRoot);
  if (!p) return std::nullopt;
  return p->data;
}

// ---------------------------------------------------------------- response

namespace {

// Either byte alone counts. A CR or LF inside a header or status line would end it early and let
// the rest pass as further headers or as the body.
bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A header name is a token: no separator that would end or split the line.
bool isHeaderName(std::string_view name) {
  // The range test in the loop also rejects spaces, tabs, other control bytes, DEL and everything
  // outside ASCII.
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == ':') return false;
  }
  return true;
}

}  // namespace

// A bad code or reason is recorded in error_ instead of thrown, so a chain of header and body
// calls can go on; bytes and Reply::response look at it at the end.
Response Response::status(int code, std::string_view reason) {
  Response r;
  if (code < 100 || code > 999) {
    r.error_ = "status code " + std::to_string(code) + " is not three digits";
  } else if (holdsLineBreak(reason)) {
    r.error_ = "status reason holds a line break";
  }
  // The space after the code stays even if the reason is empty: code 204 with no reason gives
  // "HTTP/1.0 204 " and the line break.
  r.head_ = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  return r;
}

Response Response::refused(std::string why) {
  Response r;
  // An empty error_ means a good response, so an empty reason must be replaced or the refusal
  // would be lost.
  r.error_ = why.empty() ? std::string("refused") : std::move(why);
  return r;
}

// The first error sticks: later headers are ignored, so the message names the original cause. Each
// accepted header adds a whole line, and repeated names are kept side by side.
Response& Response::header(std::string_view name, std::string_view value) & {
  if (!error_.empty()) return *this;
  if (!isHeaderName(name)) {
    error_ = "header name \"" + std::string(name) + "\" is not a token";
  } else if (holdsLineBreak(value)) {
    error_ = "value of header " + std::string(name) + " holds a line break";
  } else {
    head_.append(name).append(": ").append(value).append("\r\n");
  }
  return *this;
}

Response&& Response::header(std::string_view name, std::string_view value) && {
  // Inside this overload *this is an lvalue, so the call picks the & version above and does not
  // recurse. The pair lets a chain start from a temporary such as Response::status(404).
  return std::move(header(name, value));
}

Response& Response::body(std::string_view bytes) & {
  // A second call replaces the body instead of adding to it, and no Content-Length header is
  // written.
  body_.assign(bytes);
  return *this;
}

Response&& Response::body(std::string_view bytes) && { return std::move(body(bytes)); }

std::string Response::bytes() const {
  // A response with an error yields no bytes at all, so a half-built head cannot be sent by
  // mistake.
  if (!error_.empty()) return {};
  std::string out;
  // The 2 is the empty line between head and body; head_ already ends with its own line break.
  out.reserve(head_.size() + 2 + body_.size());
  out.append(head_).append("\r\n").append(body_);
  return out;
}

// ---------------------------------------------------------------- reply

Reply Reply::refusal(std::string message) {
  // The refused mark makes putReply log the message, since the fault lies in what the application
  // built and its author should see it.
  Reply r = error(paramErr, "refused response: " + message);
  r.refused_ = true;
  return r;
}

Reply Reply::page(std::string_view body, std::string_view contentType) {
  // The content type is the one caller's text that lands in the head, so it gets the check
  // Response::header would have made.
  if (holdsLineBreak(contentType)) return refusal("value of header Content-Type holds a line break");
  // Built in one piece: a large page is copied once, not once per step of a
  // Response.
  constexpr std::string_view kStatusLine = "HTTP/1.0 200 OK\r\nContent-Type: ";
  std::string bytes;
  // The 4 counts the two line breaks after the content type: one ends that header, the other ends
  // the head.
  bytes.reserve(kStatusLine.size() + contentType.size() + 4 + body.size());
  bytes.append(kStatusLine).append(contentType).append("\r\n\r\n").append(body);
  return typed(typeChar, std::move(bytes));
}

Reply Reply::wrapped(std::string body) { return typed(typeChar, std::move(body)); }

Reply Reply::wrappedFile(std::shared_ptr<const MemoryFile> body) {
  return typedFile(typeChar, std::move(body));
}

Reply Reply::typedFile(DescType type, std::shared_ptr<const MemoryFile> data) {
  // A null or unsealed file becomes an empty answer of the same type, not an error. The file_ set
  // below is therefore a sealed one.
  if (!data || !data->sealed()) return typed(type, std::string());
  Reply r;
  r.kind_ = Kind::typed;
  r.type_ = type;
  r.file_ = std::move(data);
  return r;
}

Reply Reply::response(const Response& response) {
  // The error has to be checked before bytes is called, because bytes would turn it into an empty
  // answer that looks like success.
  if (!response.error().empty()) return refusal(response.error());
  return typed(typeChar, response.bytes());
}

Reply Reply::typed(DescType type, std::string data) {
  Reply r;
  r.kind_ = Kind::typed;
  r.type_ = type;
  r.data_ = std::move(data);
  return r;
}

Reply Reply::none() { return Reply(); }

// The message goes into data_, the field a typed answer uses for its bytes, so readers must look
// at kind_ first.
Reply Reply::error(OSErr code, std::string message) {
  Reply r;
  r.kind_ = Kind::error;
  // A zero code would read as success at the other end.
  r.errorCode_ = code == noErr ? errAEEventFailed : code;
  r.data_ = std::move(message);
  return r;
}

// ---------------------------------------------------------------- events

namespace {

// 'errs' is read by people, in a log line; a longer message is cut.
constexpr std::size_t kMaxErrorMessage = 4096;

// Puts reply's answer into the reply event; the result is the code the event
// loop sends as 'errn' (noErr for an answer).
OSErr putReply(const Reply& answer, AppleEvent* reply) {
  switch (answer.kind()) {
    case Reply::Kind::none:
      return noErr;
    case Reply::Kind::typed: {
      if (answer.file()) {
        const OSErr err = AEPutParamMemory(reply, keyDirectObject, answer.type(), answer.file());
        if (err != noErr)
          writeLog("trvk application: could not put the answer (error " + std::to_string(err) + ")");
        return err;
      }
      // A large answer goes into a memory file at once: the transport sends
      // it beside the reply's frame, and the event holds no copy of its own.
      std::shared_ptr<const MemoryFile> file;
      // The size tests come first so that no copy is made in vain. If the copy or the put fails,
      // control falls through to the plain path below, which tries again with the bytes in the
      // event itself.
      if (answer.data().size() >= kMemoryFileThreshold &&
          answer.data().size() <= std::size_t(INT32_MAX) &&
          MemoryFile::copyOf(answer.data(), &file) == noErr &&
          AEPutParamMemory(reply, keyDirectObject, answer.type(), file) == noErr)
        return noErr;
      // Tested before the length is cast to Size below; the sender gets an error code instead of a
      // truncated answer.
      if (answer.data().size() > std::size_t(INT32_MAX)) {
        writeLog("trvk application: the answer of " + std::to_string(answer.data().size()) +
                 " bytes is too large to send");
        return errAEEventFailed;
      }
      const OSErr err = AEPutParamPtr(reply, keyDirectObject, answer.type(), answer.data().data(),
                                      Size(answer.data().size()));
      if (err != noErr) {
        writeLog("trvk application: could not put the answer (error " + std::to_string(err) + ")");
      }
      return err;
    }
    case Reply::Kind::error: {
      // Ordinary error replies are not logged here; a handler's exception was already logged by
      // callHandler.
      if (answer.refused()) writeLog("trvk application: " + answer.data());
      // The event loop puts the code as 'errn'.
      if (!answer.data().empty()) {
        const std::size_t length = std::min(answer.data().size(), kMaxErrorMessage);
        // The result is ignored on purpose of the order: the text is an extra, and the error code
        // is returned whether or not the text could be put.
        AEPutParamPtr(reply, keyErrorString, typeChar, answer.data().data(), Size(length));
      }
      return answer.errorCode();
    }
  }
  return noErr;
}

// An exception's type as the source spells it ("std::runtime_error").
std::string typeName(const std::type_info& type) {
  // __cxa_demangle sets status to 0 on success and returns a malloc'd buffer, which is why
  // std::free is the deleter. On failure the mangled name is used.
  int status = -1;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Exceptions stop here and become error replies, so one failing request does not unwind into the
// event loop. typeid on the caught reference gives the type actually thrown, not std::exception.
Reply callHandler(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    // The type with the message: "boom" alone seldom says which part failed.
    const std::string what = typeName(typeid(e)) + ": " + e.what();
    writeLog("trvk application: the handler failed: " + what);
    return Reply::error(errAEEventFailed, what);
  } catch (...) {
    // Reached when the thrown value does not derive from std::exception, so there is no message to
    // pass on.
    writeLog("trvk application: the handler failed");
    return Reply::error(errAEEventFailed, "the handler failed");
  }
}

// The 'info' answer: the count as a 'long', big-endian as the Apple Event
// Manager keeps integers. A count past what 32 bits hold shows as the most
// they hold rather than wrapping round to a small or negative number.
OSErr putLong(AppleEvent* reply, AEKeyword keyword, std::uint64_t value) {
  const auto count =
      static_cast<std::int32_t>(std::min<std::uint64_t>(value, std::uint64_t(INT32_MAX)));
  return AEPutParamSInt32(reply, keyword, count);
}

OSErr putInfo(std::uint64_t requestsServed, AppleEvent* reply) {
  return putLong(reply, keyDirectObject, requestsServed);
}

// The count first, as an older reader takes it; then the rest.
OSErr putStatus(const AppStatus& status, AppleEvent* reply) {
  if (OSErr err = putInfo(status.requestsServed, reply); err != noErr) return err;
  if (OSErr err = putLong(reply, keyInfoInProgress, status.inProgress); err != noErr) return err;
  // The value is sent as a signed 64-bit integer, so it is capped at the largest one instead of
  // turning negative.
  const auto resident = std::min<std::uint64_t>(status.residentBytes, std::uint64_t(INT64_MAX));
  unsigned char bytes[8];
  // Writes the most significant byte first: the shift runs from 56 down to 0, so 4096 (0x1000)
  // becomes six zero bytes, then 0x10 and 0x00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(resident >> (56 - 8 * i));
  if (OSErr err = AEPutParamPtr(reply, keyInfoResidentBytes, typeSInt64, bytes, Size(sizeof bytes));
      err != noErr)
    return err;
  const unsigned char retiring = status.retiring ? 1 : 0;
  if (OSErr err = AEPutParamPtr(reply, keyInfoRetiring, typeBoolean, &retiring, 1); err != noErr)
    return err;
  // A negative count is raised to 0 first; cast to unsigned as it is, it would become huge and be
  // reported as INT32_MAX.
  return putLong(reply, keyInfoWorkers, std::uint64_t(std::max(status.workers, 0)));
}

// countOnly: the info answer of an older application, the count alone, and
// no retire event.
OSErr answerEvent(const Handler& handler, const AppleEvent& event,
                  const std::function<AppStatus()>& status, AppleEvent* reply, bool* served,
                  bool* quit, bool* retire, bool countOnly, const AppOptions& options,
                  std::string_view bundlePath) {
  *served = false;
  *quit = false;
  *retire = false;
  // The three flags are cleared before anything can fail, so the caller may read them whatever the
  // result is.
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  if (const OSErr err = AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID);
      err != noErr) {
    return err;
  }
  if (eventClass == kCoreEventClass && eventID == kAEQuitApplication) {
    *quit = true;
    return noErr;
  }
  if (eventClass == kCoreEventClass && eventID == kAEApplicationInfo) {
    // status is called only for this event, so the cost of reading the process's memory use is not
    // paid on every request.
    return countOnly ? putInfo(status().requestsServed, reply) : putStatus(status(), reply);
  }
  // In countOnly mode this test fails and the event falls through to errAEEventNotHandled, as it
  // would for an unknown event.
  if (eventClass == kCoreEventClass && eventID == kAERetireApplication && !countOnly) {
    *retire = true;
    return noErr;
  }
  if (eventClass != kRequestEventClass || eventID != kRequestEventID) return errAEEventNotHandled;

  *served = true;
  // served is already set, so a request that fails to parse or is screened out still counts
  // towards maxRequests and uses up a new instance's single request.
  Request request;
  if (const OSErr err = Request::parse(event, &request); err != noErr) return err;
  // Screening comes before the handler, which therefore does not see a refused request. The
  // refusal is an ordinary HTTP page, so the event itself succeeds.
  if (std::optional<Reply> refused = screenRequest(request, options, bundlePath))
    return putReply(*refused, reply);
  const Reply answer = callHandler(handler, request);
  // A streamed answer has to be started with the event at hand, so it is split off before
  // putReply, which deals with complete answers.
  if (const StreamBody* body = answer.streamBody()) return putStream(answer, *body, event, reply);
  return putReply(answer, reply);
}

const AppOptions kDefaultOptions{};

// CONTENT_LENGTH as trvk's intake reads it: blanks, a sign, digits up to
// the first other byte; a negative length is none, and a larger one than
// an int holds stops at INT_MAX.
std::uint64_t contentLength(std::string_view text) {
  // For example, " +12abc" gives 12, "-5" gives 0, and an empty or non-numeric text gives 0.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at each digit keeps the product small enough for 64 bits however long the text is;
    // once at INT_MAX, further digits leave it there.
    value = std::min<std::uint64_t>(value * 10 + std::uint64_t(text[i] - '0'), INT_MAX);
  }
  return negative ? 0 : value;
}

}  // namespace

// Without CONTENT_LENGTH nothing was promised, so the body is not short. A body longer than the
// stated length also passes.
bool bodyIsShort(const Request& request) {
  const std::optional<std::string_view> length = request.env("CONTENT_LENGTH");
  return length && request.body().size() < contentLength(*length);
}

std::optional<Reply> screenRequest(const Request& request, const AppOptions& options,
                                   std::string_view bundlePath) {
  // The path test comes first, so a request that fails both tests gets the 404 and not the 400.
  if (options.ownPathOnly && !cameThroughOwnPath(request, bundlePath)) {
    return Reply(Response::status(404)
                     .header("Content-Type", "text/plain; charset=utf-8")
                     .body("Not Found\n"));
  }
  if (!options.acceptShortBody && bodyIsShort(request)) {
    return Reply(Response::status(400)
                     .header("Content-Type", "text/plain; charset=utf-8")
                     .body("The request's body is shorter than its Content-Length.\n"));
  }
  return std::nullopt;
}

OSErr answer(const Handler& handler, const AppleEvent& event, std::uint64_t requestsServed,
             AppleEvent* reply, bool* served, bool* quit) {
  // This form has no way to report a retire, and with countOnly set answerEvent does not ask for
  // one; the local merely fills the parameter.
  bool retire = false;
  return answerEvent(
      handler, event, [requestsServed] { return AppStatus{requestsServed, 0, 0, false, 1}; },
      reply, served, quit, &retire, true, kDefaultOptions, {});
}

OSErr answer(const Handler& handler, const AppleEvent& event,
             const std::function<AppStatus()>& status, AppleEvent* reply, bool* served, bool* quit,
             bool* retire) {
  return answerEvent(handler, event, status, reply, served, quit, retire, false, kDefaultOptions,
                     {});
}

OSErr answer(const Handler& handler, const AppleEvent& event,
             const std::function<AppStatus()>& status, AppleEvent* reply, bool* served, bool* quit,
             bool* retire, const AppOptions& options, std::string_view bundlePath) {
  return answerEvent(handler, event, status, reply, served, quit, retire, false, options,
                     bundlePath);
}

// ---------------------------------------------------------------- application

std::string bundlePathForExecutable(std::string_view executable) {
  // "/Apps/Echo.app/Contents/MacOS/Echo" gives "/Apps/Echo.app". An executable that does not sit
  // in such a folder is its own bundle path and is returned unchanged.
  constexpr std::string_view kInside = "/Contents/MacOS/";
  const std::size_t slash = executable.rfind('/');
  // The length test keeps the subtraction on the next line from wrapping below zero.
  if (slash == std::string_view::npos || slash + 1 < kInside.size()) return std::string(executable);
  const std::size_t inside = slash + 1 - kInside.size();
  // The second condition turns away a path that ends in the slash, with no executable name behind
  // it.
  if (executable.substr(inside, kInside.size()) != kInside || slash + 1 == executable.size()) {
    return std::string(executable);
  }
  const std::string_view bundle = executable.substr(0, inside);
  // With no slash in bundle, rfind gives npos and adding 1 wraps to 0, so the whole string is the
  // name.
  const std::string_view name = bundle.substr(bundle.rfind('/') + 1);
  // Only Name.ext is a bundle folder; a bare Contents/MacOS tree is not.
  const std::size_t dot = name.rfind('.');
  // Both sides of the dot must be non-empty: neither ".app" nor "Echo." counts as a bundle name.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string(executable);
  }
  return std::string(bundle);
}

// The explicit option wins, then the launcher's variable, then the place of the running
// executable. An empty result means none of them worked, and run gives up on it.
std::string chooseBundlePath(const AppOptions& options) {
  if (!options.bundlePath.empty()) return options.bundlePath;
  if (const char* fromLauncher = std::getenv(kBundlePathVariable);
      fromLauncher != nullptr && *fromLauncher != '\0') {
    return fromLauncher;
  }
  // PATH_MAX is what the kernel will hand back for a link target.
  std::string exe(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no NUL and cuts a long target silently, so a completely filled buffer is treated
  // as a failure rather than as a path that may be incomplete.
  if (length <= 0 || std::size_t(length) >= exe.size()) return {};
  exe.resize(std::size_t(length));
  return bundlePathForExecutable(exe);
}

Application::Application(Handler handler, AppOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

namespace {

// The executable's version as the process found it on starting, before
// main: a deploy that lands between the start and the registration then
// still shows as a newer file than the one this process runs.
ExecutableFile versionAtStart() {
  ExecutableFile file;
  const char* bundle = std::getenv(kBundlePathVariable);
  // Without a usable variable or a readable executable the result has an empty path, which run
  // takes as no known version and passes to the listener as null.
  if (bundle == nullptr || *bundle == '\0' || !readExecutableFile(bundle, &file)) return {};
  return file;
}

const ExecutableFile startedAs = versionAtStart();

}  // namespace

std::uint64_t residentBytes() {
  // "size resident shared ...", in pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  // 0 stands for unknown. It also keeps the maxResidentBytes test in run from retiring the process
  // on a failed reading.
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  // The second field counts pages: 2560 pages of 4096 bytes make 10485760 bytes.
  return got == 2 && page > 0 ? std::uint64_t(resident) * std::uint64_t(page) : 0;
}

void Application::retire() {
  // The flag is what counts before run has a listener: run looks at it once the listener is open.
  // Unlike quitRequested_, it is not cleared there.
  retireRequested_ = true;
  if (EventListener* listener = listener_) listener->retire();
}

namespace {

bool isRequest(const AppleEvent& event) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  // An event whose ids cannot be read is not a request, so the loop thread answers it itself, and
  // answerEvent returns the error without calling the handler.
  return AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID) == noErr &&
         eventClass == kRequestEventClass && eventID == kRequestEventID;
}

}  // namespace

int Application::run() {
  // The bundle and the option ranges are checked before anything is registered. The result is a
  // process exit status: 1 for a failure, 0 for an orderly end.
  const std::string bundle = chooseBundlePath(options_);
  if (bundle.empty()) {
    std::fprintf(stderr, "trvk application: cannot tell which bundle to register as\n");
    return 1;
  }
  if (options_.workers < 1) {
    std::fprintf(stderr, "trvk application: workers must be at least 1, not %d\n",
                 options_.workers);
    return 1;
  }
  if (options_.processes < 1 || options_.processes > kMaxGroupProcesses) {
    std::fprintf(stderr, "trvk application: processes must be 1 to %d, not %d\n",
                 kMaxGroupProcesses, options_.processes);
    return 1;
  }
  const char* newInstance = std::getenv(kNewInstanceVariable);
  // Only the exact value "1" marks a new instance; an unset variable or any other text means the
  // process stays.
  stay_ = options_.stayAsNewInstance || newInstance == nullptr || std::string_view(newInstance) != "1";
  // A new instance serves the one request that launched it: one process.
  const int processes = stay_ ? options_.processes : 1;
  EventListener listener;
  if (const OSErr err =
          listener.open(bundle, startedAs.path.empty() ? nullptr : &startedAs, processes,
                        options_.streams);
      err != noErr) {
    std::fprintf(stderr, "trvk application: cannot register %s (error %d)\n", bundle.c_str(), err);
    return 1;
  }
  quitRequested_ = false;
  if (retireRequested_) listener.retire();
  ProcessGroup group;
  if (processes > 1) {
    GroupOptions groupOptions;
    groupOptions.processes = processes;
    groupOptions.retireGraceMs = options_.retireGraceMs;
    groupOptions.idleTimeoutMs = options_.idleTimeoutMs;
    if (const OSErr err = group.run(listener, groupOptions); err != noErr) {
      std::fprintf(stderr, "trvk application: cannot start its %d processes (error %d)\n",
                   processes, err);
      return 1;
    }
    // After a successful group run, a negative member number marks the process that takes no
    // events itself. It reports and ends here, while the members go on to the loop below.
    if (group.member() < 0) {
      if (!listener.vanished().empty()) {
        std::fprintf(stderr, "trvk application: quitting, no request can reach it: %s\n",
                     listener.vanished().c_str());
      }
      return 0;
    }
  }
  const bool member = group.member() >= 0;
  // Lets retire reach the running listener. The pointer refers to a local object, so it has to be
  // cleared again before run returns.
  listener_ = &listener;

  EventLoopOptions loop;
  loop.idleTimeoutMs = options_.idleTimeoutMs;
  loop.frameTimeoutMs = options_.frameTimeoutMs;
  loop.maxConnections = options_.maxConnections;
  loop.frameBufferBudget = options_.frameBufferBudget;
  // One worker is the loop thread itself, as ever: no thread to start.
  loop.workers = options_.workers > 1 ? options_.workers : 0;
  loop.retireGraceMs = options_.retireGraceMs;
  loop.retireWhenIdle = true;
  // Control events get their answer while every worker is busy.
  loop.answerInLoop = [](const AppleEvent& event) { return !isRequest(event); };
  // A new instance with no idle limit of its own must not wait forever for a request that may not
  // come.
  if (loop.idleTimeoutMs < 0 && !stay_) loop.idleTimeoutMs = options_.newInstanceWaitMs;
  // The group keeps the idle time: a member other members outpace is not idle.
  if (member) loop.idleTimeoutMs = -1;
  // Members report the whole group's count, so an info event gets the same kind of total whichever
  // member answers it.
  auto servedSoFar = [&] { return member ? group.served() : served_.load(); };
  auto status = [&] {
    return AppStatus{servedSoFar(), listener.inProgress(), residentBytes(), listener.retiring(),
                     options_.workers};
  };
  const OSErr err = listener.run(
      [&](const AppleEvent& event, AppleEvent* reply) {
        bool served = false;
        bool quit = false;
        bool retire = false;
        const OSErr result =
            answer(handler_, event, status, reply, &served, &quit, &retire, options_, bundle);
        // Noted before group.served is read below, so that the total compared with maxRequests can
        // include this request.
        if (member) group.noteEvent(served);
        if (served) {
          // Taking the increment's own result gives each request a distinct number even when
          // several workers finish together.
          std::uint64_t count = ++served_;
          if (member && options_.maxRequests > 0) count = group.served();
          // With a limit of 100, the 100th request asks to retire. The test is >= so requests
          // still finishing after it ask as well; a limit of 0 switches it off.
          if (options_.maxRequests > 0 && count >= options_.maxRequests) retire = true;
          if (options_.maxResidentBytes > 0 && residentBytes() > options_.maxResidentBytes)
            retire = true;
        }
        if (retire) listener.retire();
        // Stopping follows a quit event, a quit request, or the one request a new instance was
        // started for, whether that request succeeded or not.
        if (quit || quitRequested_ || (served && !stay_)) listener.stop();
        return result;
      },
      loop);
  // Cleared on both the good and the failed path, before the local listener is destroyed.
  listener_ = nullptr;
  if (err != noErr) {
    std::fprintf(stderr, "trvk application: the event loop failed (error %d)\n", err);
    return 1;
  }
  if (!listener.vanished().empty()) {
    std::fprintf(stderr, "trvk application: quitting, no request can reach it: %s\n",
                 listener.vanished().c_str());
  }
  return 0;
}

int runApplication(Handler handler, AppOptions options) {
  Application app(std::move(handler), std::move(options));
  return app.run();
}

namespace {

// "2025-12-18 20:10:05.123 UTC", the time a log line was written.
std::string logTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::optional<std::string> text = formatUtc(now.tv_sec, "%Y-%m-%d %H:%M:%S");
  if (!text) return "an unknown time";
  char millis[24];
  // Whole milliseconds from the nanoseconds: 123456789 gives ".123 UTC", and 5000000 gives ".005
  // UTC".
  std::snprintf(millis, sizeof millis, ".%03d UTC",
                static_cast<int>(now.tv_nsec / 1000000 % 1000));
  return *text + millis;
}

}  // namespace

void writeLog(std::string_view text) {
  // Taken once, so all lines of one message carry the same time. Each line gets the stamp, and an
  // empty message still produces one stamped line.
  const std::string stamp = logTimestamp();
  std::string lines;
  // A message ended by its own line feed gets no empty line behind it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.append(stamp).append(" ").append(text.substr(0, end)).append("\n");
    if (end == text.size()) break;
    text.remove_prefix(end + 1);
  }
  // The message is written in a single call, during which stdio holds the stream's lock, so lines
  // from other threads do not land in the middle of it.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

// The trvk:: is needed: an unqualified call would find this very function and recurse.
std::string escapeHtml(std::string_view text) { return trvk::escapeHtml(text); }

}  // namespace trvk::sdk
