/*
 * Runs requests against a Handler within one process, through the steps of a real exchange but
 * without a transport. TestClient::request builds CGI variables and an input stream, lets the
 * intake make an event of them, has answerInProcess answer it, and reads the relayed bytes back as
 * a TestResponse. An Exchange carries along what those bytes do not tell: the handler's error and
 * the parts it flushed. Cookies from a response stay in the client's jar for its next requests, so
 * the order of calls on one client matters.
 */
#include "sdk/trvk_testing.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/request_state.h"
#include "driver/cgi_intake.h"
#include "events/dispatch.h"
#include "events/request_event.h"
#include "output/error_response.h"
#include "output/reply_relay.h"
#include "platform/event_answer.h"
#include "platform/services.h"
#include "platform/wire_format.h"

#include "sdk/ascii_text.h"

namespace trvk::sdk {
namespace {

using ascii::equalsIgnoringCase;
using ascii::lowerAscii;
using ascii::trimBlanks;

// The request in hand, for the answer below.
struct Exchange {
  // Borrowed from the client, like options; request sets both before answerInProcess reads them.
  const Handler* handler = nullptr;
  const AppOptions* options = nullptr;
  std::string bundlePath;
  std::uint64_t served = 0;
  OSErr errorCode = noErr;
  std::vector<std::string> parts;  // a streamed answer's, as flushed
  std::string errorMessage;
};

// One trip through the wire format, as the transport makes it.
OSErr carry(const AppleEvent& event, FrameKind kind, AppleEvent* out) {
  // Encoding and decoding, instead of copying, gives the other side just what survives the wire,
  // and an event that cannot be framed fails here.
  std::string frame;
  if (const OSErr err = encodeFrame(event, kind, &frame); err != noErr) return err;
  FrameKind decodedKind = kind;
  return decodeFrame(frame, &decodedKind, out);
}

// Records each part a streamed body flushes.
class PartRecorder final : public PartWriter {
 public:
  // Only gathers bytes, so several writes before a flush make one part. It gives true every time:
  // in a test the client never goes away.
  bool write(std::string_view bytes) override {
    held_.append(bytes);
    return true;
  }
  bool flush() override {
    // With nothing held no part is added, so the extra flush after a body's own last one does no
    // harm. exchange leaves held_ empty for the next part.
    if (!held_.empty()) parts.push_back(std::exchange(held_, std::string()));
    return true;
  }
  std::vector<std::string> parts;

 private:
  std::string held_;
};

// In the place of the transport: the application's side of one exchange,
// answered as the listener answers it.
OSErr answerInProcess(Exchange& exchange, const AppleEvent* event, AppleEvent* reply) {
  // The handler gets this decoded copy, never the event that the client built.
  AppleEvent received;
  if (const OSErr err = carry(*event, FrameKind::event, &received); err != noErr) return err;
  // The number of requests before this one, which the status callback reports: 0 on a client's
  // first request.
  const std::uint64_t count = exchange.served;
  const EventHandler handler = [&exchange, count](const AppleEvent& asked, AppleEvent* answered) {
    bool served = false;
    bool quit = false;
    bool retire = false;
    const OSErr result = answer(
        *exchange.handler, asked, [count] { return AppStatus{count, 0, 0, false, 1}; }, answered,
        &served, &quit, &retire, *exchange.options, exchange.bundlePath);
    // Takes note of the error in passing and still returns it, so that the answer goes on its
    // usual way.
    if (result != noErr) {
      exchange.errorCode = result;
      std::string message(4096, '\0');
      DescType type = typeNull;
      Size size = 0;
      if (AEGetParamPtr(answered, keyErrorString, typeChar, &type, message.data(),
                        Size(message.size()), &size) == noErr) {
        // The size reported can be larger than the buffer, as for a longer message that was cut:
        // 5000 becomes 4096, the bytes there are.
        message.resize(std::size_t(std::clamp(size, Size(0), Size(message.size()))));
        exchange.errorMessage = std::move(message);
      }
    }
    return result;
  };
  // As trvk in CGI mode asks an application that offers streams.
  if (exchange.options->streams) AEPutParamPtr(&received, keyTakesParts, typeTrue, nullptr, 0);
  std::string frame;
  StreamBody body;
  if (const OSErr err = answerEvent(handler, received, &frame, nullptr, &body); err != noErr)
    return err;
  FrameKind kind = FrameKind::reply;
  // Without a stream body the decoded reply is already the whole answer.
  if (const OSErr err = decodeFrame(frame, &kind, reply); err != noErr || !body) return err;
  // The parts as the body flushes them; the reply then holds them joined
  // behind the header block, for the relay.
  PartRecorder recorder;
  body(recorder);
  // Picks up what the body wrote after its last flush, which would otherwise be lost.
  recorder.flush();
  exchange.parts = std::move(recorder.parts);
  std::string whole(std::size_t(0), '\0');
  DescType type = typeNull;
  Size size = 0;
  // Asks for the size first, so that a header block of any length fits. If there is none, whole
  // stays empty and holds the parts alone.
  if (AESizeOfParam(reply, keyDirectObject, &type, &size) == noErr && size > 0) {
    whole.resize(std::size_t(size));
    AEGetParamPtr(reply, keyDirectObject, typeChar, &type, whole.data(), size, &size);
  }
  for (const std::string& part : exchange.parts) whole += part;
  // Replaces the header block under the same key by header block and parts together.
  AEPutParamPtr(reply, keyDirectObject, typeChar, whole.data(), Size(whole.size()));
  // Marks the joined reply as complete, with nothing to wait for behind it.
  return AEPutParamPtr(reply, keyMoreFollows, typeFalse, nullptr, 0);
}

// Names a header as CGI does: "X-Trace-Id" becomes "HTTP_X_TRACE_ID". A content type given as a
// header would thus become HTTP_CONTENT_TYPE; CONTENT_TYPE is set from the request's contentType.
std::string variableFor(std::string_view headerName) {
  std::string name = "HTTP_";
  for (const char c : headerName) {
    name.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c);
  }
  return name;
}

// What trvk wrote, read back as a response: status line, header lines
// (LF or CR LF), blank line, body.
void readResponse(const std::string& raw, TestResponse* out) {
  out->raw = raw;
  // A view that is cut from the front line by line; what is left behind the blank line is the
  // body, untouched.
  std::string_view rest = raw;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a line break uses up the rest, which ends the loop with an empty body.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      // For "HTTP/1.1 404 Not Found" status is "404 Not Found", which gives 404 and, from its
      // fifth character, the reason. Without a blank, npos + 1 wraps to 0 and the whole line is
      // read as the status.
      const std::size_t blank = line.find(' ');
      const std::string_view status = line.substr(std::min(blank + 1, line.size()));
      out->status = std::atoi(std::string(status.substr(0, 3)).c_str());
      out->reason = std::string(status.substr(std::min<std::size_t>(4, status.size())));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out->headers.add(std::string(trimBlanks(line.substr(0, colon))),
                     std::string(trimBlanks(line.substr(colon + 1))));
  }
  out->body = std::string(rest);
}

// Catches in memory what a function writes to a FILE, so that the output steps run unchanged. If
// the memory stream cannot be opened, the result is empty.
std::string written(const std::function<void(std::FILE*)>& write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) return {};
  write(memory);
  // The buffer and its size are final only after the stream is closed, so the copy comes after it.
  // The buffer is then ours to free.
  std::fclose(memory);
  std::string bytes(buffer, size);
  std::free(buffer);
  return bytes;
}

}  // namespace

// Gives the first header of that name. The view points into this response, so the response must be
// kept in a variable for as long as the view is used.
std::optional<std::string_view> TestResponse::header(std::string_view name) const {
  for (const FormField& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Set-Cookie may come several times, and header would show just the first. These are views into
// the response too.
std::vector<std::string_view> TestResponse::setCookies() const {
  std::vector<std::string_view> out;
  for (const FormField& h : headers) {
    if (equalsIgnoringCase(h.name, "Set-Cookie")) out.emplace_back(h.value);
  }
  return out;
}

// Works byte by byte: a blank becomes "%20", not "+", and a letter of two UTF-8 bytes such as C3
// BC becomes "%C3%BC".
std::string encodeFormText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative from 0x80 up, and shifting it would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

TestClient::TestClient(Handler handler, std::string applicationPath)
    : handler_(std::move(handler)), applicationPath_(std::move(applicationPath)) {}

void TestClient::setVariable(std::string name, std::string value) {
  // Added without a look for the same name, so setting a variable twice passes both entries on.
  variables_.emplace_back(std::move(name), std::move(value));
}

Fields TestClient::cookies() const {
  Fields out;
  for (const auto& [name, value] : jar_) out.add(name, value);
  return out;
}

// Setting a cookie removes the old one of that name first and appends the new one, so names in the
// jar stay unique. An empty value only removes.
void TestClient::setCookie(std::string name, std::string value) {
  for (auto it = jar_.begin(); it != jar_.end(); ++it) {
    if (it->first == name) {
      jar_.erase(it);
      break;
    }
  }
  if (!value.empty()) jar_.emplace_back(std::move(name), std::move(value));
}

void TestClient::keepCookies(const TestResponse& response) {
  for (const std::string_view line : response.setCookies()) {
    const std::string_view pair = line.substr(0, line.find(';'));
    const std::size_t equals = pair.find('=');
    // A line without "=" before its first semicolon names no cookie and is passed over.
    if (equals == std::string_view::npos) continue;
    std::string value(trimBlanks(pair.substr(equals + 1)));
    // Goes through the pieces between semicolons looking for Max-Age. Zero or less, or text that
    // is no number, empties the value, and setCookie then removes the cookie. Path, Domain and
    // Expires are not considered: a kept cookie goes with every later request of this client.
    for (std::string_view attributes = line; !attributes.empty();) {
      const std::size_t semicolon = std::min(attributes.find(';'), attributes.size());
      const std::string_view attribute = trimBlanks(attributes.substr(0, semicolon));
      // At the last piece semicolon equals the size, so one more would step past the end.
      attributes.remove_prefix(std::min(semicolon + 1, attributes.size()));
      if (equalsIgnoringCase(attribute.substr(0, 8), "Max-Age=") && std::atoll(std::string(attribute.substr(8)).c_str()) <= 0) {
        value.clear();
      }
    }
    setCookie(std::string(trimBlanks(pair.substr(0, equals))), std::move(value));
  }
}

TestResponse TestClient::postForm(std::string path,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // An empty body marks the first field; after it the body holds at least a "=", even for an
    // empty name and value.
    body += (body.empty() ? "" : "&") + encodeFormText(name) + "=" + encodeFormText(value);
  }
  return post(std::move(path), std::move(body), "application/x-www-form-urlencoded");
}

TestResponse TestClient::postJson(std::string path, const nlohmann::json& value) {
  // The replace handler lets a test send text that is not UTF-8 without an exception from dump;
  // putJson and patchJson do the same.
  return post(std::move(path), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              "application/json");
}

TestResponse TestClient::putJson(std::string path, const nlohmann::json& value) {
  return put(std::move(path), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             "application/json");
}

TestResponse TestClient::patchJson(std::string path, const nlohmann::json& value) {
  return patch(std::move(path), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
               "application/json");
}

TestResponse TestClient::postMultipart(std::string path,
                                       const std::vector<std::pair<std::string, std::string>>& fields,
                                       const std::vector<TestFile>& files) {
  // No part of a test's form holds this.
  const std::string boundary = "trvk-test-boundary-7f3c9a1e";
  // A name or file name in quotes, with what would end the quotes escaped
  // as browsers do.
  const auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out.push_back(c);
    }
    return out + "\"";
  };
  std::string body;
  // The value goes in as it stands; only names are quoted. The CR LF behind it belongs to the next
  // boundary, not to the value.
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" +
            value + "\r\n";
  }
  for (const TestFile& file : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(file.fieldName) +
            "; filename=" + quoted(file.fileName) + "\r\nContent-Type: " + file.contentType + "\r\n\r\n" +
            file.content + "\r\n";
  }
  // The two dashes at the end mark the last boundary. It is written even when there are no fields
  // and no files.
  body += "--" + boundary + "--\r\n";
  return post(std::move(path), std::move(body), "multipart/form-data; boundary=" + boundary);
}

TestResponse TestClient::request(const TestRequest& request) {
  const std::size_t question = request.path.find('?');
  const std::string path = request.path.substr(0, question);
  const std::string query = question == std::string::npos ? "" : request.path.substr(question + 1);
  // "/" stands for the application itself and adds nothing: with "/App.acgi" it gives "/App.acgi",
  // while "/plain?x=1" gives "/App.acgi/plain" and the query "x=1".
  const std::string pathInfo = applicationPath_ + (path == "/" ? "" : path);

  std::vector<std::string> entries = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_SOFTWARE=trvk-test-client",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_NAME=localhost",
      "SERVER_ADDR=127.0.0.1",
      "SERVER_PORT=80",
      "REMOTE_ADDR=127.0.0.1",
      "REMOTE_PORT=40000",
      "REQUEST_METHOD=" + request.method,
      "QUERY_STRING=" + query,
      "REQUEST_URI=" + pathInfo + (question == std::string::npos ? "" : "?" + query),
      "SCRIPT_NAME=",
      "PATH_INFO=" + pathInfo,
      "PATH_TRANSLATED=/srv/www" + pathInfo,
      "HTTP_HOST=localhost",
  };
  // As a browser sends it: a length with every body, and with every POST,
  // PUT or PATCH even when empty.
  if (!request.body.empty() || !request.contentType.empty() || request.method == "POST" ||
      request.method == "PUT" || request.method == "PATCH") {
    entries.push_back("CONTENT_LENGTH=" + std::to_string(request.body.size()));
  }
  if (!request.contentType.empty()) entries.push_back("CONTENT_TYPE=" + request.contentType);
  std::string cookieHeader;
  // The jar's cookies come first, then those of this request. A name in both is sent twice, the
  // jar's value ahead.
  for (const auto& [name, value] : jar_) cookieHeader += (cookieHeader.empty() ? "" : "; ") + name + "=" + value;
  for (const auto& [name, value] : request.cookies) {
    cookieHeader += (cookieHeader.empty() ? "" : "; ") + name + "=" + value;
  }
  if (!cookieHeader.empty()) entries.push_back("HTTP_COOKIE=" + cookieHeader);
  for (const auto& [name, value] : request.headers) entries.push_back(variableFor(name) + "=" + value);
  // The client's own variables come last, behind a built-in entry of the same name, which stays in
  // the list.
  for (const auto& [name, value] : variables_) entries.push_back(name + "=" + value);
  // These pointers lead into the strings of entries, so nothing may be added to entries from here
  // on. The null pointer ends the list, as in a process environment.
  std::vector<char*> env;
  for (std::string& e : entries) env.push_back(e.data());
  env.push_back(nullptr);

  // The body on the intake's standard input; fmemopen takes no empty buffer.
  std::string input = request.body.empty() ? std::string(1, '\0') : request.body;
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  if (in == nullptr) {
    TestResponse none;
    none.errorMessage = "the test client could not open the body for reading";
    return none;
  }

  const Services& services = systemServices();
  Exchange exchange;
  exchange.handler = &handler_;
  exchange.served = served_;
  exchange.options = &options_;
  exchange.bundlePath =
      options_.bundlePath.empty() ? "/srv/www" + applicationPath_ : options_.bundlePath;

  AEAddressDesc target;
  AppleEvent event;
  ResultBuffer result;
  Size resultSize = 0;
  RequestState state;
  // A step that ends the request early leaves its result in failed; the steps after it are then
  // skipped and that result is delivered instead of a reply.
  StepResult failed = readCgiRequest(state, services, env.data(), in);
  std::fclose(in);
  // Found, not launched: the handler stands in for the running instance.
  state.psn = {0, 1};
  if (!failed) failed = buildRequestEvent(state, services, env.data(), &target, &event);
  if (!failed) {
    AppleEvent reply;
    const OSErr sent = answerInProcess(exchange, &event, &reply);
    // An error from answerInProcess goes in here as sent, in the place where the outcome of
    // sending the event would stand.
    failed = takeReply(services, sent, &reply, &target, &event, &result, &resultSize);
  }
  // Counts this request even if a step above failed and the handler was never called.
  ++served_;

  TestResponse response;
  response.errorCode = exchange.errorCode;
  response.parts = std::move(exchange.parts);
  response.errorMessage = std::move(exchange.errorMessage);
  // The error page and the reply take the same way, as bytes that are parsed again, so a test sees
  // the response in the form in which it is written out.
  readResponse(written([&](std::FILE* out) {
                 if (failed) {
                   deliverResult(*failed, out);
                 } else {
                   relayReply(std::string_view(result.get(), std::size_t(resultSize)), out);
                 }
               }),
               &response);
  // Needs the headers that readResponse has just filled in. An error response can set cookies too.
  keepCookies(response);
  return response;
}

}  // namespace trvk::sdk
