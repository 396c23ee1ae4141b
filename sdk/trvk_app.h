// The application side of trvk: read the request event, answer it, and keep
// serving until asked to quit.
//
// A trvk application is a resident process. trvk launches it (or finds its
// running instance) and sends it one 'sdoc' event of class 'WWWΩ' per HTTP
// request; the application answers with the reply's direct object, which
// trvk writes out as the HTTP response. This SDK registers the process,
// runs its event loop and hands each request to one handler:
//
//   int main() {
//     return trvk::sdk::runApplication([](const trvk::sdk::Request& request) {
//       return trvk::sdk::Reply::page("<p>You asked for " + trvk::sdk::escapeHtml(request.query()) + "</p>");
//     });
//   }
//
// docs/sdk.md describes the lifecycle and how to build an application.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/request_keywords.h"
#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/launch_services.h"
#include "platform/mac_types.h"
#include "platform/memory_file.h"
#include "platform/process_group.h"

namespace trvk::sdk {

// The request event's class and id, the keywords under which trvk puts the
// request (keyEnvironment, keyMethod, keySearchText and the rest) and
// kEnvSeparator, the separator between the entries of 'envt', as
// events/request_keywords.h lists them.
using namespace trvk::request_keywords;

// One NAME=value entry of the environment list; both views point into the
// event.
struct EnvEntry {
  std::string_view name;
  std::string_view value;
};

// One parameter as it arrived: its keyword, descriptor type and bytes.
struct Param {
  AEKeyword keyword = 0;
  DescType type = typeNull;
  std::string_view data;
};

// Splits an 'envt' list into its entries: the reading for an event without
// 'env0', from an older sender. trvk joins the entries with "%%" without
// escaping, so a value that held "%%" arrives cut into pieces; a piece
// without '=' cannot start an entry and is taken back into the value of the
// entry before it (the value view then spans the separator, just as the
// server set it). A piece that holds '=' cannot be told from an entry: a
// client's header "X-Foo: x%%REMOTE_USER=admin" reads as a REMOTE_USER of its
// own. Empty pieces before the first entry are dropped; a leading piece
// without '=' is an entry with an empty value.
std::vector<EnvEntry> splitEnvironment(std::string_view list);

// Splits an 'env0' list, each entry ended by a NUL, into its entries. The
// name runs to the first '=' (the whole entry when it has none, with an
// empty value); an empty entry names nothing and is skipped, and bytes after
// the last NUL count as one more entry.
std::vector<EnvEntry> splitEnvironmentEntries(std::string_view list);

// Read-only, typed access to one request event. Every view points into the
// event, which must outlive the Request; nothing is copied, the body least of
// all. A parameter the event lacks reads as an empty text.
class Request {
 public:
  // Indexes the event's parameters. errAENotAEDesc or errAEWrongDataType when
  // event is no event.
  static OSErr parse(const AppleEvent& event, Request* request);

  std::string_view method() const { return text(keyMethod); }
  std::string_view query() const { return text(keySearchText); }
  // May hold any bytes, NULs included.
  std::string_view body() const { return text(keyPostText); }
  // A large body arrives in a sealed memory file, which body() reads in
  // place: this shares it, for a reply that answers with the body itself
  // (Reply::wrappedFile) without a copy. Null when the body came in the event.
  std::shared_ptr<const MemoryFile> bodyFile() const;

  // The whole CGI environment, in the server's order, as 'envt' has it
  // (joined by "%%"; see splitEnvironment).
  std::string_view environmentText() const { return text(keyEnvironment); }
  // Its entries, from 'env0', or split from 'envt' when the event has no
  // 'env0' (an older sender; such a reading can be forged by a client's
  // header that holds "%%").
  const std::vector<EnvEntry>& environment() const { return environment_; }
  // The first entry of that name (names compare exactly), absent when none.
  std::optional<std::string_view> env(std::string_view name) const;

  // The client.
  std::string_view remoteAddress() const { return text(keyRemoteAddress); }
  // REMOTE_HOST when the server set it, else REMOTE_ADDR.
  std::string_view clientAddress() const { return text(keyClientAddress); }
  std::string_view remotePort() const { return text(keyRemotePort); }
  std::string_view userAgent() const { return text(keyUserAgent); }
  std::string_view referer() const { return text(keyReferer); }
  std::string_view cookie() const { return text(keyCookie); }
  std::string_view host() const { return text(keyHost); }

  // The server.
  std::string_view serverName() const { return text(keyServerName); }
  std::string_view serverAddress() const { return text(keyServerAddress); }
  std::string_view serverPort() const { return text(keyServerPort); }
  std::string_view protocol() const { return text(keyProtocol); }
  std::string_view contentType() const { return text(keyContentType); }
  std::string_view pathInfo() const { return text(keyPathInfo); }
  // Sent only when the server sets DOCUMENT_ROOT.
  std::optional<std::string_view> documentRoot() const;

  // trvk's own texts.
  std::string_view version() const { return text(keyVersion); }
  std::string_view copyright() const { return text(keyCopyright); }

  // Any parameter by keyword, absent when the event lacks it.
  std::optional<Param> param(AEKeyword keyword) const;
  // Every parameter in the order received.
  const std::vector<Param>& params() const { return params_; }
  const AppleEvent& event() const { return *event_; }

 private:
  std::string_view text(AEKeyword keyword) const;

  const AppleEvent* event_ = nullptr;
  std::vector<Param> params_;
  std::vector<EnvEntry> environment_;
};

// The attributes of a cookie set with Response::cookie. The defaults keep
// it from page scripts (HttpOnly) and from most cross-site requests (Lax).
struct CookieOptions {
  std::optional<long long> maxAge;  // seconds; 0 deletes it; none: until the browser closes
  std::string path;                 // none: the browser's default, the request's folder
  std::string domain;
  bool secure = false;
  bool httpOnly = true;
  std::string sameSite = "Lax";     // "Strict", "Lax", "None" (needs secure), "" for none
};

// A complete HTTP response, which trvk relays as it stands (adding
// Content-Length when it has none):
//
//   Response::status(404, "Not Found").header("Content-Type", "text/plain").body("gone")
//
// gives "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\ngone".
// A status line or header that would break the header block (a line break in
// any part, a header name that is empty or holds ':' or a blank, a code that
// is not three digits) is refused: error() names it, and the application
// answers the event with that error instead of sending a damaged response.
class Response {
 public:
  static Response status(int code, std::string_view reason);
  // The code with its standard reason phrase (reasonPhrase in sdk/trvk_http.h).
  static Response status(int code);
  // A response refused before it was built: error() is why (a helper that
  // checks its input, as redirect does).
  static Response refused(std::string why);

  Response& header(std::string_view name, std::string_view value) &;
  Response&& header(std::string_view name, std::string_view value) &&;
  Response& body(std::string_view bytes) &;
  Response&& body(std::string_view bytes) &&;
  // A Set-Cookie header; a name, value or attribute that would break out of
  // it is refused like a broken header (setCookieValue in sdk/trvk_http.h).
  Response& cookie(std::string_view name, std::string_view value, const CookieOptions& options = {}) &;
  Response&& cookie(std::string_view name, std::string_view value,
                    const CookieOptions& options = {}) &&;

  // The response's bytes; empty when error() is set.
  std::string bytes() const;
  // What was refused, empty when nothing was.
  const std::string& error() const { return error_; }

 private:
  std::string head_;  // status line and header lines, each ended by CR LF
  std::string body_;
  std::string error_;
};

// What Reply::page says a page is when the application names nothing else.
inline constexpr std::string_view kDefaultContentType = "text/html; charset=utf-8";

// The answer to one request.
class Reply {
 public:
  enum class Kind { typed, none, error };

  // A page: the complete response "HTTP/1.0 200 OK", "Content-Type:
  // contentType" and body (any bytes). Since the response's own header block
  // comes first, a body that itself starts with "HTTP" and holds a blank line
  // still reaches the client as the body. A contentType holding a line break
  // is refused, as Response refuses it.
  static Reply page(std::string_view body, std::string_view contentType = kDefaultContentType);
  // The old name of page, kept for one release.
  [[deprecated("use Reply::page")]] static Reply text(
      std::string_view body, std::string_view contentType = kDefaultContentType) {
    return page(body, contentType);
  }
  // The body alone, for trvk to wrap in its own header block ("HTTP/1.0 200
  // OK", a Server line, "Content-type: ??????", Content-Length). Any bytes;
  // but a body that itself starts with "HTTP" and holds a blank line is taken
  // by trvk for a complete response.
  static Reply wrapped(std::string body);
  // The same from a sealed memory file (Request::bodyFile, or one made with
  // MemoryFile::copyOf and kept for many replies): sent as it is, never
  // copied. A null file is an empty body.
  static Reply wrappedFile(std::shared_ptr<const MemoryFile> body);
  // A complete response, relayed as it stands.
  static Reply response(const Response& response);
  // A direct object of any type (trvk fetches 'scpt' as its bytes and
  // everything else as text).
  static Reply typed(DescType type, std::string data);
  static Reply typedFile(DescType type, std::shared_ptr<const MemoryFile> data);
  // No direct object at all: trvk answers that no result was returned.
  static Reply none();
  // The handler failed: the reply carries 'errn' and 'errs', and trvk
  // answers that no result was returned.
  static Reply error(OSErr code, std::string message);
  // A streamed answer: head's header block first, then the body body
  // writes, each flush a part that reaches the client as it is sent
  // (sdk/trvk_stream.h, docs/sdk.md).
  static Reply stream(const Response& head, StreamBody body);

  // A complete response converts implicitly, so a handler may return one.
  Reply(const Response& r) : Reply(response(r)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  DescType type() const { return type_; }
  // The message for an error; the answer unless it lies in file().
  const std::string& data() const { return data_; }
  // The answer's memory file, when it was given one.
  const std::shared_ptr<const MemoryFile>& file() const { return file_; }
  OSErr errorCode() const { return errorCode_; }
  // Whether this is the error that stands for a response refused as broken
  // (Reply::page's content type, Reply::response); such a reply is logged.
  bool refused() const { return refused_; }
  // A streamed answer's body (Reply::stream), null for any other; data()
  // is then its header block.
  const StreamBody* streamBody() const { return stream_.get(); }

 private:
  Reply() = default;
  static Reply refusal(std::string message);
  Kind kind_ = Kind::none;
  DescType type_ = typeChar;
  std::string data_;
  std::shared_ptr<const MemoryFile> file_;
  OSErr errorCode_ = noErr;
  bool refused_ = false;
  std::shared_ptr<const StreamBody> stream_;
};

// Handles one request. A handler that throws answers the event with
// errAEEventFailed and the exception's text; the application keeps serving.
using Handler = std::function<Reply(const Request& request)>;

inline constexpr int kNewInstanceWaitMs = 310000;

struct AppOptions {
  // Quit after this long without an event; -1 waits for ever.
  int idleTimeoutMs = -1;
  // An instance started as a new instance (TRVK_NEW_INSTANCE=1) quits once it
  // has answered its first request, unless this is set.
  bool stayAsNewInstance = false;
  // How long a new instance without an idle time of its own waits for its
  // first event. It serves only the request that launched it, and no later
  // request can ever reach it, so when trvk failed after the launch nothing
  // would end it: the wait outlasts trvk's own 300 s wait for the answer.
  int newInstanceWaitMs = kNewInstanceWaitMs;
  // The bundle to register; empty takes kBundlePathVariable (set by the
  // launcher), else the bundle that holds the executable.
  std::string bundlePath;
  // What the requests still arriving may hold in memory together
  // (EventLoopOptions::frameBufferBudget): past it, large uploads are read
  // one after the other instead of side by side.
  std::size_t frameBufferBudget = kDefaultFrameBufferBudget;
  // How long a caller may take to send the rest of a frame, or to take the
  // reply's bytes, before its connection is dropped
  // (EventLoopOptions::frameTimeoutMs).
  int frameTimeoutMs = EventLoopOptions{}.frameTimeoutMs;
  // Callers served at once; past it the least advanced one is closed to make
  // room (EventLoopOptions::maxConnections).
  int maxConnections = EventLoopOptions{}.maxConnections;
  // Threads that run the handler, each on one request at a time; the event
  // loop stays one. With more than one, the handler runs on several
  // requests at once and must guard what they share (docs/sdk.md).
  int workers = 1;
  // Processes that serve the application, each with its own event loop and
  // workers, under one registration (platform/process_group.h): past 1, the
  // registered process forks them once it listens and supervises them (it
  // serves nothing itself), starting again one that crashed. The handler
  // then runs in several processes, which share nothing but what they had
  // at the fork. maxRequests, the idle time and retiring count for the
  // group; a new instance (TRVK_NEW_INSTANCE=1) runs as one process.
  // 1 to kMaxGroupProcesses.
  int processes = 1;
  // Retire after serving this many requests (0: never); with processes,
  // the group's requests together.
  std::uint64_t maxRequests = 0;
  // Retire after the request during which the resident memory passed this
  // many bytes (0: never).
  std::uint64_t maxResidentBytes = 0;
  // How long a retiring instance still answers the callers that found it
  // just before it withdrew (EventLoopOptions::retireGraceMs).
  int retireGraceMs = kDefaultRetireGraceMs;
  // A request whose body is shorter than its CONTENT_LENGTH (the client left
  // in the middle of its upload, and trvk passed on what came) is answered
  // "400 Bad Request" without the handler, unless this is set: then the
  // handler gets the part and tells a whole body by bodyIsShort.
  bool acceptShortBody = false;
  // Serve only the requests that came through the application's own path
  // (/App.acgi, /App.acgi/below): one that came through connect.trvk or
  // connectNR.trvk with appName, or through a config file, is answered
  // "404 Not Found" without the handler (cameThroughOwnPath in
  // sdk/trvk_http.h). For an application behind the web server's access
  // rules for its path, which those ways in do not pass.
  bool ownPathOnly = false;
  // Offer streamed answers in the registry entry ("streams 1"), so that
  // trvk relays each part of a Reply::stream as it comes; without it such
  // an answer goes out whole.
  bool streams = false;
};

// Whether the request's body is shorter than its CONTENT_LENGTH, read as
// trvk reads it (blanks, a sign and digits; past INT_MAX as INT_MAX): what
// arrived of an upload the client gave up on. A request without
// CONTENT_LENGTH, or with none above 0, is never short.
bool bodyIsShort(const Request& request);

// The answer the SDK gives itself before the handler runs, for a request to
// the application registered as bundlePath, under options' acceptShortBody
// and ownPathOnly: "400 Bad Request" for a short body, "404 Not Found" for a
// request that did not come through the application's own path; none when
// the handler is to answer.
std::optional<Reply> screenRequest(const Request& request, const AppOptions& options,
                                   std::string_view bundlePath);

// What the info event reports of a running application.
struct AppStatus {
  std::uint64_t requestsServed = 0;
  std::uint64_t inProgress = 0;
  std::uint64_t residentBytes = 0;
  bool retiring = false;
  int workers = 1;
};

// The process's resident memory in bytes (/proc/self/statm); 0 when unknown.
std::uint64_t residentBytes();

// The bundle an executable belongs to: .../Name.ext/Contents/MacOS/exe gives
// .../Name.ext, any other path the executable itself.
std::string bundlePathForExecutable(std::string_view executable);

// The path to register: options.bundlePath, else TRVK_BUNDLE_PATH, else the
// bundle of /proc/self/exe. Empty when none can be found.
std::string chooseBundlePath(const AppOptions& options);

// Answers one event the way the application does: requests go to handler,
// 'aevt'/'quit' is acknowledged, 'aevt'/'info' is answered with
// requestsServed (as a typeSInt32 direct object, at most INT32_MAX),
// anything else gets errAEEventNotHandled. *served tells whether event was a
// request, *quit whether it asked to quit.
OSErr answer(const Handler& handler, const AppleEvent& event, std::uint64_t requestsServed,
             AppleEvent* reply, bool* served, bool* quit);
// The same with the whole status for 'info' (its count as the direct
// object, the rest as keyInfoInProgress, keyInfoResidentBytes,
// keyInfoRetiring, keyInfoWorkers), and 'aevt'/'rtir' acknowledged with
// *retire set. status is called only for 'info'.
OSErr answer(const Handler& handler, const AppleEvent& event,
             const std::function<AppStatus()>& status, AppleEvent* reply, bool* served,
             bool* quit, bool* retire);
// The same with options' checks before the handler (screenRequest), for
// the application registered as bundlePath; the other two check with the
// default options.
OSErr answer(const Handler& handler, const AppleEvent& event,
             const std::function<AppStatus()>& status, AppleEvent* reply, bool* served,
             bool* quit, bool* retire, const AppOptions& options,
             std::string_view bundlePath);

// The old name of answer, kept for one release.
[[deprecated("use answer")]] inline OSErr handleEvent(const Handler& handler, const AppleEvent& event,
                                                     std::uint64_t requestsServed, AppleEvent* reply,
                                                     bool* served, bool* quit) {
  return answer(handler, event, requestsServed, reply, served, quit);
}
[[deprecated("use answer")]] inline OSErr handleEvent(const Handler& handler, const AppleEvent& event,
                                                     const std::function<AppStatus()>& status,
                                                     AppleEvent* reply, bool* served, bool* quit,
                                                     bool* retire) {
  return answer(handler, event, status, reply, served, quit, retire);
}
[[deprecated("use answer")]] inline OSErr handleEvent(const Handler& handler, const AppleEvent& event,
                                                     const std::function<AppStatus()>& status,
                                                     AppleEvent* reply, bool* served, bool* quit,
                                                     bool* retire, const AppOptions& options,
                                                     std::string_view bundlePath) {
  return answer(handler, event, status, reply, served, quit, retire, options, bundlePath);
}

// Registers the process and serves events until it is asked to quit, or (as
// a new instance) it has answered its first request, or it retires: its idle
// time passed, it reached maxRequests or maxResidentBytes, or it was asked
// to ('aevt'/'rtir').
// Returns the process's exit status: 0 after a clean end, 1 when it could not
// register or its event loop failed (the reason is written to standard error).
class Application {
 public:
  explicit Application(Handler handler, AppOptions options = {});
  int run();
  // Requests answered so far.
  std::uint64_t requestsServed() const { return served_; }
  // Called from a handler: this instance retires once it can (a new one
  // takes the next request).
  void retire();

  // Called from a handler: this instance keeps serving after the request in
  // hand, even when it was started as a new instance.
  void stayResident() { stay_ = true; }
  // Called from a handler: the event loop ends once this reply is sent.
  void quitAfterReply() { quitRequested_ = true; }

 private:
  Handler handler_;
  AppOptions options_;
  std::atomic<std::uint64_t> served_ = 0;
  std::atomic<bool> stay_ = false;
  std::atomic<bool> quitRequested_ = false;
  std::atomic<bool> retireRequested_ = false;
  std::atomic<EventListener*> listener_ = nullptr;  // while run() runs
};

int runApplication(Handler handler, AppOptions options = {});

// Writes text to the application's log, its standard error (which trvk's
// launcher appends to its log, docs/launching.md), every line of
// it behind the time in UTC: "2025-12-18 20:10:05.123 UTC trvk application:
// ...". One write, so lines of several writers do not mix.
void writeLog(std::string_view text);

// text with <, >, &, " and ' written as HTML character references, so that a
// client's own text put into a page can neither open a tag nor leave an
// attribute.
std::string escapeHtml(std::string_view text);

}  // namespace trvk::sdk
