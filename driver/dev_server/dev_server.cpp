/*
 * Serves one folder over HTTP with libmicrohttpd and answers application requests through
 * serveRequest, given a CGI environment. runDevServer opens the listening socket, prepares the
 * environment and the signal mask, and then starts the library, whose connection threads answer
 * requests while the main thread waits for signals and reaps children. A request begins in
 * startExchange, passes through handleRequest repeatedly while its body arrives, and ends in
 * endExchange. Its answer is a short text, a static file or an application's response, and is
 * reported to the terminal as it is queued. The threads share one Server, which outlives the
 * daemon.
 */
#include "driver/dev_server/dev_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/request_state.h"
#include "driver/dev_server/dev_server_children.h"
#include "driver/dev_server/dev_server_files.h"
#include "driver/dev_server/dev_server_http.h"
#include "driver/dev_server/dev_server_options.h"
#include "driver/dev_server/dev_server_terminal.h"
#include "driver/request_driver.h"
#include "platform/connection_pool.h"
#include "platform/fd.h"
#include "target/config_file_memory.h"

namespace trvk {
namespace {

using Clock = std::chrono::steady_clock;

// What the server keeps for as long as it runs, shared by the connections'
// threads.
struct Server {
  // The server's own copy, because runDevServer sets members in it, one of them a pointer to
  // configFiles below.
  Services services;
  ServedSite site;
  Terminal* terminal = nullptr;
  // Lent to each application request through its RequestState, so connections can outlast a single
  // request.
  ConnectionPool connections;
  ConfigFileMemory configFiles;
};

// One request, from its request line to its answer.
struct Exchange {
  // Kept because the path that the library passes to the handler is already unescaped and has lost
  // its query; redirects and splitTarget need the raw text.
  std::string target;  // as sent
  Clock::time_point start = Clock::now();
  // Tells the handler's first call, which comes with the headers alone, from the later ones that
  // bring the body.
  bool headSeen = false;
  // Stays set once the limit is passed. The body is emptied at that point, so its size alone would
  // let later pieces in again.
  bool tooLarge = false;
  std::string body;
};

// The library calls this with the request line's raw target, and the pointer returned here is the
// initial context that handleRequest gets. The time of the exchange therefore starts before the
// headers are read.
void* startExchange(void*, const char* uri, MHD_Connection*) {
  auto* exchange = new Exchange;
  exchange->target = uri != nullptr ? uri : "";
  return exchange;
}

// The library calls this once the request is over, whether it was answered or broken off, so the
// exchange is freed here and nowhere else.
void endExchange(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

// Returning MHD_YES goes on to the next header. Repeated names stay as separate entries, in the
// order they are visited.
MHD_Result collectHeader(void* context, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(context)->emplace_back(key, value != nullptr ? value : "");
  return MHD_YES;
}

// An absent header and an empty one both give an empty text; callers that test for presence treat
// them alike.
std::string headerValue(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// Fills in the client's address as text and its port. When the library knows no address, both are
// left as they came; with a family other than IPv4 and IPv6 the address becomes empty and the port
// is left alone.
void describePeer(MHD_Connection* connection, std::string* address, std::string* port) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = std::to_string(ntohs(in->sin_port));
  } else if (info->client_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = std::to_string(ntohs(in6->sin6_port));
  }
  *address = text;
}

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// Takes over the caller's reference to response: the library holds its own once the response is
// queued, so this one is dropped whether queueing worked or not. A null response gives MHD_NO,
// which makes the library close the connection.
MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// A short answer of the server's own: status and a line of text.
MHD_Result answerText(const Server& server, MHD_Connection* connection, const char* method,
                      const Exchange& exchange, unsigned status, std::string_view text) {
  // The library copies the text here, so it need not outlive this call; the cast is there for the
  // parameter's type and nothing is written through it.
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) {
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  }
  server.terminal->request(method, exchange.target, status, since(exchange.start), {});
  return queue(connection, status, response);
}

MHD_Result answerFile(const Server& server, MHD_Connection* connection, const char* method,
                      const Exchange& exchange, std::string_view path) {
  StaticFile file = openStaticFile(server.site.documentRoot, path);
  // A filled indexOf is answered with a redirect to the same path with a slash behind it, so that
  // relative links in the page resolve inside that folder.
  if (!file.indexOf.empty()) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    // The path as it was sent, with its escapes, and the query behind it.
    const std::size_t mark = exchange.target.find('?');
    // The slash goes before the query: "/docs?x=1" becomes "/docs/?x=1". Without a query, mark is
    // npos and substr takes the whole target.
    std::string location = exchange.target.substr(0, mark) + "/";
    if (mark != std::string::npos) location += exchange.target.substr(mark);
    if (response != nullptr) MHD_add_response_header(response, "Location", location.c_str());
    server.terminal->request(method, exchange.target, 301, since(exchange.start), {});
    return queue(connection, 301, response);
  }
  if (file.fd < 0) return answerText(server, connection, method, exchange, 404, "Not Found\n");
  MHD_Response* response =
      MHD_create_response_from_fd(std::uint64_t(file.info.st_size), file.fd);  // it closes fd
  if (response == nullptr) {
    // Without a response nobody else has taken the descriptor over, so it is closed here.
    close(file.fd);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", std::string(contentTypeOf(path)).c_str());
  // The first header keeps the browser to the type given above instead of guessing one from the
  // content; no-cache makes it ask again before it uses a stored copy, so an edited file shows on
  // reload.
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  server.terminal->request(method, exchange.target, 200, since(exchange.start), {});
  return queue(connection, 200, response);
}

// A body that is never read: a HEAD response's, which has only a length.
ssize_t noBody(void*, std::uint64_t, char*, std::size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

// The steps' response into the HTTP library's: its status, its headers,
// its body; none for 204 and 304. For HEAD the library sends no body and
// says the length of the one it was given: the application's own answer
// to HEAD (a body, or only the Content-Length a GET would have) keeps
// that length.
MHD_Response* httpResponse(const HttpAnswer& answer, bool head) {
  MHD_Response* response = nullptr;
  std::uint64_t length = 0;
  // These two statuses allow no body, so whatever the application wrote behind its headers is left
  // out.
  if (answer.status == 204 || answer.status == 304) {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else if (head && answer.body.empty() &&
             std::from_chars(answer.contentLength.data(),
                             answer.contentLength.data() + answer.contentLength.size(), length)
                     .ec == std::errc()) {
    // Reached for HEAD with an empty body and a length that starts with a number. A Content-Length
    // of 1234 is thus announced as 1234, where an empty buffer would announce 0. With no number to
    // read, from_chars fails and the branch below is taken.
    response = MHD_create_response_from_callback(length, 4096, noBody, nullptr, nullptr);
  } else {
    response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return nullptr;
  for (const auto& [name, value] : answer.headers) {
    // The library refuses a header with a line break in it; the rest go.
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  return response;
}

// Runs one application request: builds the CGI environment, hands the steps the body already read,
// collects their response in memory and turns it into the library's. The response is parsed as a
// whole, so one that cannot be parsed can still become a 502.
MHD_Result answerApplication(Server& server, MHD_Connection* connection, const char* method,
                             const char* version, Exchange& exchange, const std::string& path,
                             const std::string& query) {
  HttpRequestHead head;
  head.method = method;
  head.target = exchange.target;
  head.version = version;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &head.headers);
  describePeer(connection, &head.remoteAddress, &head.remotePort);
  // Judged by the headers and not by the bytes: a request with "Content-Length: 0" counts as
  // having sent a body, and so does a chunked one, which has no Content-Length.
  head.bodySent = !headerValue(connection, "Content-Length").empty() ||
                  !headerValue(connection, "Transfer-Encoding").empty();
  // The number of bytes collected, which the library has already freed from any chunked framing,
  // rather than what a header says.
  head.bodyLength = exchange.body.size();
  std::vector<std::string> environment = cgiEnvironment(head, server.site, path, query);
  std::vector<char*> env;
  // The pointers lead into the strings of environment, which must stay unchanged until
  // serveRequest returns. The closing null marks the end of the list, as in environ.
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  RequestState state;
  // The body is moved, not copied, and exchange.body is not to be used after this. The length
  // comes from head, where it was noted before the move.
  state.givenBody = GivenBody{std::move(exchange.body), nullptr, head.bodyLength};
  // The pool belongs to the server and is shared by requests on different threads; the state only
  // borrows it.
  state.connections = &server.connections;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    // A client that goes away stops the wait for the application's answer.
    state.hangUpWatch = info->connect_fd;
  }
  char* written = nullptr;
  std::size_t writtenSize = 0;
  // The stream sets written and writtenSize when it is flushed or closed, and it moves the buffer
  // as it grows. Both are therefore read only after the fclose below.
  std::FILE* out = open_memstream(&written, &writtenSize);
  const cookie_io_functions_t none{nullptr, nullptr, nullptr, nullptr};
  // With no read function, reading this stream gives the end of file at once. The steps need an
  // input stream, but the body reaches them through givenBody.
  std::FILE* in = fopencookie(nullptr, "r", none);
  std::string entries;
  if (out != nullptr && in != nullptr) {
    serveRequest(state, server.services, env.data(), in, out, &entries);
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
  // Frees the stream's buffer on each way out. The library copies the body and headers from
  // answer, so nothing needs the buffer after the return.
  const std::unique_ptr<char, decltype(&free)> owner(written, &free);
  HttpAnswer answer;
  std::string why;
  if (written == nullptr ||
      !parseStepsResponse(std::string_view(written, writtenSize), &answer, &why)) {
    // The reason is still empty when there was no buffer to parse, as when the memory stream could
    // not be opened.
    if (why.empty()) why = "no answer was written";
    entries += "trvk serve: the answer cannot be sent: " + why + "\n";
    MHD_Response* response = MHD_create_response_from_buffer(
        why.size(), why.data(), MHD_RESPMEM_MUST_COPY);
    // The reason goes both to the client as the body and to the terminal, behind the entries the
    // steps gathered.
    server.terminal->request(method, exchange.target, 502, since(exchange.start), entries);
    return queue(connection, 502, response);
  }
  MHD_Response* response = httpResponse(answer, std::strcmp(method, "HEAD") == 0);
  server.terminal->request(method, exchange.target, answer.status, since(exchange.start), entries);
  return queue(connection, answer.status, response);
}

// The library calls this several times for one request: first with the headers alone, then with
// each piece of the body, and last with an upload size of 0, which is when the request is
// answered. Between calls the exchange holds what has been seen so far.
MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                         const char* version, const char* uploadData, std::size_t* uploadSize,
                         void** context) {
  Server& server = *static_cast<Server*>(cls);
  Exchange& exchange = *static_cast<Exchange*>(*context);
  if (!exchange.headSeen) {
    exchange.headSeen = true;
    const std::string length = headerValue(connection, "Content-Length");
    // Refuses a declared length before any of the body is taken. strtoull gives its largest value
    // for a number that is too long, so that is refused as well; text without a number reads as 0,
    // and the count below still applies.
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kDevServerBodyLimit) {
      return answerText(server, connection, method, exchange, 413,
                        "The request body is larger than the development server takes.\n");
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    // Counts the bytes that really came, which is the one check a chunked body meets, since it
    // declares no length. A body of exactly the limit is still taken.
    if (exchange.body.size() + *uploadSize > kDevServerBodyLimit) {
      exchange.tooLarge = true;
      exchange.body.clear();
    } else if (!exchange.tooLarge) {
      exchange.body.append(uploadData, *uploadSize);
    }
    *uploadSize = 0;
    // The upload size set to 0 tells the library that the whole piece was used, also when it was
    // thrown away; otherwise it would offer the same bytes again.
    return MHD_YES;
  }
  // The refusal waits for the end of the body, because the library takes a response before the
  // upload or after it, not in the middle.
  if (exchange.tooLarge) {
    return answerText(server, connection, method, exchange, 413,
                      "The request body is larger than the development server takes.\n");
  }
  std::string path, query;
  if (!splitTarget(exchange.target, &path, &query)) {
    return answerText(server, connection, method, exchange, 400, "Bad Request\n");
  }
  switch (kindOfPath(path)) {
    case PathKind::refused:
      // The same answer as for a file that is not there, so the client cannot tell a refused path
      // from a missing one.
      return answerText(server, connection, method, exchange, 404, "Not Found\n");
    case PathKind::file:
      // Files are only read, so other methods stop before anything is opened. Applications get
      // whatever method was sent.
      if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        return answerText(server, connection, method, exchange, 405, "Method Not Allowed\n");
      }
      return answerFile(server, connection, method, exchange, path);
    case PathKind::application:
      break;
  }
  return answerApplication(server, connection, method, version, exchange, path, query);
}

void logLibraryMessage(void* cls, const char* format, va_list arguments) {
  // A longer message is cut to 1023 characters. The line breaks at its end are then taken off,
  // since the text is handed on as one line.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line = std::string("trvk serve: ") + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  static_cast<Terminal*>(cls)->note(line);
}

// The listening socket, made here so that a refusal says why.
Fd openListener(const ListenAddress& address, std::uint16_t port, std::uint16_t* bound,
                std::string* why) {
  // Close-on-exec keeps the listening socket out of the applications that are launched; one that
  // held it would keep the port in use after the server has gone.
  Fd fd(socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *why = std::string("socket: ") + std::strerror(errno);
    return Fd();
  }
  const int on = 1;
  // Lets a restarted server take the port again while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (address.ipv6) {
    // An IPv6 address then takes IPv6 clients alone, so "::" does not also claim the port for
    // IPv4.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, address.bytes, 4);
    size = sizeof *in;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    *why = std::strerror(errno);
    return Fd();
  }
  // Asks which port was really bound: for port 0 the kernel picks one, and the URL and the CGI
  // variables need its number. size is set back to the full room, as getsockname reads it before
  // it writes the length.
  size = sizeof storage;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
  *bound = ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// The signals the main thread takes in turn: a child's end, and the stop.
// Blocked in every thread (the connections' threads inherit the mask), so
// that only sigtimedwait sees them.
sigset_t blockServerSignals() {
  // A write to a connection that the client has closed then fails with an error instead of ending
  // the whole server.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::string urlOf(const std::string& host, std::uint16_t port) {
  ListenAddress address;
  const bool v6 = parseListenAddress(host, &address) && address.ipv6;
  std::string shown = host;
  if (v6 && shown.front() != '[') shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port) + "/";
}

}  // namespace

// Returns 2 for options that cannot be read, 1 when the server cannot start, and 0 after help or a
// stop by signal. The order of the setup matters: environment and signal mask come before the
// library's threads, and the shutdown undoes the steps from the outside in.
int runDevServer(int argc, char** argv, const Services& services) {
  DevServerOptions options;
  std::string why;
  if (!parseDevServerOptions(argc, argv, &options, &why)) {
    std::fprintf(stderr, "trvk serve: %s\n%s", why.c_str(), kDevServerUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kDevServerUsage, stdout);
    return 0;
  }
  // Resolves links and relative parts once, so the document root and TRVK_DOCUMENT_ROOTS hold the
  // same absolute path. A folder that does not exist gives null here.
  std::unique_ptr<char, decltype(&free)> root(realpath(options.folder.c_str(), nullptr), &free);
  struct stat folderInfo {};
  if (!root || stat(root.get(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
    std::fprintf(stderr, "trvk serve: %s is no folder\n", options.folder.c_str());
    return 1;
  }
  ListenAddress address;
  parseListenAddress(options.host, &address);
  std::uint16_t port = 0;
  // Opened before the runtime folders are made, so a port that is taken leaves nothing behind to
  // remove. Clients that connect from now on wait in the socket's queue until the daemon runs.
  Fd listener = openListener(address, options.port, &port, &why);
  if (!listener.valid()) {
    std::fprintf(stderr, "trvk serve: cannot listen on %s port %u: %s\n", options.host.c_str(),
                 unsigned(options.port), why.c_str());
    return 1;
  }

  // Before any thread: the environment the steps and the applications read.
  DevFolders folders;
  if (!prepareDevFolders(&folders, &why)) {
    std::fprintf(stderr, "trvk serve: %s\n", why.c_str());
    return 1;
  }
  // Only applications inside the folder are launched, whatever a link or a
  // config file names.
  setenv("TRVK_DOCUMENT_ROOTS", root.get(), 0);
  // The error pages say why a request failed: on loopback only the
  // developer reads them.
  const bool development = !options.allowRemote && std::getenv(kDevelopmentVariable) == nullptr;
  // Set only when the variable was absent, so a value from the caller's environment, whatever it
  // is, stays in force.
  if (development) setenv(kDevelopmentVariable, "1", 1);
  // Must come before the daemon starts: threads inherit the mask at their creation, and a thread
  // without it could take a stop signal and end the process at once.
  const sigset_t waited = blockServerSignals();
  const bool reaping = becomeSubreaper();

  // Declared before server, which points to it, and used by the library's threads as well, so it
  // has to last until the daemon has stopped.
  Terminal terminal(stdout, folders.runtime + "/logs");
  Server server;
  server.services = services;
  // The services now point into the same Server object, so it must stay at its place and not be
  // copied while the daemon runs.
  server.services.configFileMemory = &server.configFiles;
  if (reaping) server.services.exitStatusOf = reapedExitStatus;
  server.site.documentRoot = root.get();
  server.site.serverName = options.host;
  server.site.serverAddress = options.host;
  server.site.serverPort = std::to_string(port);
  server.terminal = &terminal;

  // With a thread for each connection, a request that waits for an application holds up no other.
  // MHD_USE_ITC gives the library the channel through which MHD_quiesce_daemon can wake its
  // polling thread.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                         MHD_USE_ERROR_LOG | MHD_USE_ITC | (address.ipv6 ? MHD_USE_IPv6 : 0);
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, handleRequest, &server,
      MHD_OPTION_EXTERNAL_LOGGER, logLibraryMessage, &terminal,
      MHD_OPTION_LISTEN_SOCKET, listener.get(),
      MHD_OPTION_URI_LOG_CALLBACK, startExchange, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, endExchange, nullptr,
      MHD_OPTION_CONNECTION_LIMIT, kDevServerConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kDevServerIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kDevServerHeadMemory,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "trvk serve: the HTTP server did not start\n");
    removeDevFolders(folders);
    return 1;
  }
  listener.release();  // the daemon's now, which closes it

  std::printf("trvk serve: serving %s on %s\n", root.get(), urlOf(options.host, port).c_str());
  std::printf("  runtime folder %s (TRVK_RUNTIME_DIR, for trvkctl)\n", folders.runtime.c_str());
  std::printf("  dump folder    %s\n", folders.dumps.c_str());
  // Asks the environment again instead of testing development, because the value 1 may also have
  // been set by the caller.
  if (std::getenv(kDevelopmentVariable) != nullptr &&
      std::string_view(std::getenv(kDevelopmentVariable)) == "1") {
    std::printf("  error pages show why a request failed (TRVK_DEVELOPMENT=1)\n");
  }
  if (!reaping) std::printf("  how an application ended cannot be told here\n");
  std::printf("  press Ctrl-C to stop\n");
  std::fflush(stdout);

  for (;;) {
    // Wakes at least once a second even without a signal. Several children that end close together
    // can leave a single pending SIGCHLD, so each pass collects all endings there are rather than
    // one per signal.
    const timespec tick{1, 0};
    const int sig = sigtimedwait(&waited, nullptr, &tick);
    for (const ChildEnding& ending : reapChildren()) {
      // An intermediate process of the launcher ends with 0 at each launch.
      if (!WIFEXITED(ending.status) || WEXITSTATUS(ending.status) != 0) terminal.ending(ending);
    }
    // Checked after the reaping, so endings that came together with the stop signal are still
    // reported. A timeout gives -1 and goes round again.
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) break;
  }
  terminal.note("trvk serve: stopping");
  // Its listening socket is handed back, to be closed here.
  if (const MHD_socket listening = MHD_quiesce_daemon(daemon); listening != MHD_INVALID_SOCKET) {
    close(listening);
  }
  // Requests still waiting for an application end with its end.
  endChildren(kDevServerQuitGrace);
  // Waits for the connections' threads, which may themselves be waiting for an application; that
  // is why the children are ended first. After it returns, no thread uses server or terminal any
  // more.
  MHD_stop_daemon(daemon);
  // Comes after the threads have finished, as they may use the runtime and dump folders until
  // then.
  removeDevFolders(folders);
  return 0;
}

}  // namespace trvk
