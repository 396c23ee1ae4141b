// trvkctl send: one request run the way trvk runs it, through the same
// steps, with a CGI environment made of the options alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/request_state.h"
#include "diag/dump_log.h"
#include "driver/request_driver.h"
#include "output/error_response.h"
#include "platform/app_log.h"
#include "platform/executable.h"
#include "platform/launch_services.h"
#include "platform/runtime_dir.h"
#include "platform/services.h"
#include "platform/wire_format.h"
#include "tools/trvkctl.h"
#include "tools/trvkctl_commands.h"

namespace trvk::ctl {
namespace {

// A body larger than this cannot travel in one event, so it is refused
// before anything is launched.
constexpr std::size_t kMaxBodyBytes = kMaxFrameBody;
constexpr std::size_t kBodyChunk = 64 * 1024;

// Variables of trvkctl's own environment that the request keeps: the
// launcher hands PATH, HOME, LANG and LC_ALL on to the application it starts,
// the runtime folder must be the one the other commands use, and a failure
// goes to the dump folder the user chose, an application's log to the log
// folder. They are not part of the request's CGI environment ('envt',
// 'env0').
constexpr const char* kKeptVariables[] = {"PATH",          "HOME",
                                          "LANG",          "LC_ALL",
                                          kRuntimeDirVariable, kXdgRuntimeDirVariable,
                                          kDumpFolderVariable, kLogFolderVariable};

// Set from the options and the path; --var may not set them.
struct OptionVariable {
  std::string_view name;
  std::string_view option;
};
constexpr OptionVariable kOptionVariables[] = {
    {"REQUEST_METHOD", "--method"},
    {"QUERY_STRING", "--query"},
    {"CONTENT_LENGTH", "--body"},
    {"PATH_TRANSLATED", "the path"},
    {kRuntimeDirVariable, "trvkctl's own environment"},
    {kXdgRuntimeDirVariable, "trvkctl's own environment"},
    {kDumpFolderVariable, "trvkctl's own environment"},
    {kLogFolderVariable, "trvkctl's own environment"},
};

bool readBody(const std::string& source, std::FILE* in, std::string* body, std::string* why) {
  std::FILE* stream = in;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (source != "-") {
    file.reset(std::fopen(source.c_str(), "rb"));
    if (!file) {
      *why = "the body file " + source + " cannot be read: " + std::strerror(errno);
      return false;
    }
    stream = file.get();
  }
  body->clear();
  for (;;) {
    const std::size_t have = body->size();
    body->resize(have + kBodyChunk);
    const std::size_t n = std::fread(body->data() + have, 1, kBodyChunk, stream);
    body->resize(have + n);
    if (body->size() > kMaxBodyBytes) {
      *why = "the body is larger than " + std::to_string(kMaxBodyBytes) +
             " bytes, the most one event carries";
      return false;
    }
    if (n < kBodyChunk) break;
  }
  if (std::ferror(stream)) {
    *why = "the body cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

// The CGI environment of the request: listed for the steps (the intake and
// the event builder read the list, 'envt' and 'env0' are made of it), and
// set in the process too, as a web server's variables are a CGI trvk's
// environment: what trvk reads from its own environment (TRVK_DOCUMENT_ROOTS
// and TRVK_DIRECT_PATHS_ONLY for target resolution, PATH, HOME, LANG and
// LC_ALL that the launcher hands on) comes from --var as well.
class RequestEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    const std::string entry = name + "=" + value;
    for (std::string& e : entries_) {
      if (e.compare(0, name.size() + 1, name + "=") == 0) {
        e = entry;
        return;
      }
    }
    entries_.push_back(entry);
  }
  // A NULL-terminated array like environ; valid while this object lives.
  char* const* list() {
    pointers_.clear();
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

void clearEnvironmentButKept() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : kKeptVariables) {
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
  }
  clearenv();
  for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
}

// Why the launch of a send run by root was refused; empty when nothing was.
std::string gRefusedAsRoot;

// The owner of path as "uid 33 (www-data)"; empty when path is root's or
// cannot be looked at (the launch then fails on its own).
std::string otherOwner(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_uid == 0) return {};
  const std::string name = userNameOf(info.st_uid);
  return "uid " + std::to_string(info.st_uid) + (name.empty() ? "" : " (" + name + ")");
}

// Run by root, send starts no application that another user owns: it would
// run as root what that user (the web server's, say) may change. The
// application and the file it runs must both be root's. An instance that
// root's registry holds already runs as root and is still used.
OSStatus openApplicationAsRoot(const LSApplicationParameters* params, ProcessSerialNumber* psn) {
  if (params != nullptr && params->application != nullptr) {
    const std::string& application = params->application->path;
    std::string executable, folder;
    if (locateExecutable(application, &executable, &folder) != noErr) executable.clear();
    for (const std::string& path : {application, executable}) {
      if (path.empty()) continue;
      if (const std::string owner = otherOwner(path); !owner.empty()) {
        gRefusedAsRoot = "refused to start " + escapeControlBytes(application) + " as root: " +
                         escapeControlBytes(path) + " belongs to " + owner +
                         "; run trvkctl send as that user, with the runtime folder its "
                         "applications use";
        return kNotLaunchedAsRootErr;
      }
    }
  }
  return systemServices().lsOpenApplication(params, psn);
}

}  // namespace

bool parseSendArguments(const std::vector<std::string_view>& args, SendRequest* request,
                        std::string* why) {
  *request = SendRequest{};
  bool havePath = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (havePath) {
        *why = "one path only, and " + std::string(arg) + " is a second";
        return false;
      }
      if (arg.empty()) {
        *why = "the path is empty";
        return false;
      }
      request->path = std::string(arg);
      havePath = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // --name value, or --name=value.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    std::optional<std::string>* single = name == "--method" ? &request->method
                                         : name == "--query" ? &request->query
                                         : name == "--body"  ? &request->body
                                                             : nullptr;
    if (single == nullptr && name != "--var") {
      *why = "unknown option " + std::string(name);
      return false;
    }
    if (!value) {
      *why = std::string(name) + " wants a value";
      return false;
    }
    if (single != nullptr) {
      if (*single) {
        *why = std::string(name) + " is given twice";
        return false;
      }
      *single = std::string(*value);
      continue;
    }
    const std::size_t equals = value->find('=');
    if (equals == std::string_view::npos || equals == 0) {
      *why = "--var wants NAME=VALUE, not " + std::string(*value);
      return false;
    }
    const std::string_view varName = value->substr(0, equals);
    for (const OptionVariable& taken : kOptionVariables) {
      if (varName == taken.name) {
        *why = std::string(varName) + " is set by " + std::string(taken.option) + ", not by --var";
        return false;
      }
    }
    request->variables.emplace_back(std::string(varName), std::string(value->substr(equals + 1)));
  }
  if (!havePath) {
    *why = "the path of the application is missing";
    return false;
  }
  if (request->body && request->body->empty()) {
    *why = "--body wants a file name, or - for standard input";
    return false;
  }
  return true;
}

int sendCommand(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
                std::FILE* err) {
  SendRequest request;
  std::string why;
  if (!parseSendArguments(args, &request, &why)) {
    std::fprintf(err, "trvkctl: send: %s\n", why.c_str());
    return kExitUsage;
  }
  std::string body;
  if (request.body && !readBody(*request.body, in, &body, &why)) {
    std::fprintf(err, "trvkctl: send: %s\n", why.c_str());
    return kExitFailed;
  }

  clearEnvironmentButKept();
  RequestEnvironment env;
  env.set("REQUEST_METHOD", request.method.value_or(request.body ? "POST" : "GET"));
  if (request.query) env.set("QUERY_STRING", *request.query);
  if (request.body) env.set("CONTENT_LENGTH", std::to_string(body.size()));
  env.set("PATH_TRANSLATED", absolutePath(request.path));
  for (const auto& [name, value] : request.variables) env.set(name, value);
  if (!runtimeFolderTrusted(err)) return kExitFailed;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> bodyStream(nullptr, &std::fclose);
  if (!body.empty()) {
    bodyStream.reset(fmemopen(body.data(), body.size(), "rb"));
    if (!bodyStream) {
      std::fprintf(err, "trvkctl: send: the body cannot be handed over: %s\n",
                   std::strerror(errno));
      return kExitFailed;
    }
  }
  Services services = systemServices();
  if (geteuid() == 0) services.lsOpenApplication = &openApplicationAsRoot;
  gRefusedAsRoot.clear();
  RequestState state;
  const StepResult failed =
      runSteps(state, services, env.list(), bodyStream ? bodyStream.get() : in, out);
  if (failed) deliverResult(*failed, out);
  std::fflush(out);
  if (!failed) return kExitOk;

  if (!gRefusedAsRoot.empty()) std::fprintf(err, "trvkctl: send: %s\n", gRefusedAsRoot.c_str());

  std::fprintf(err, "trvkctl: send: %d %.*s: %.*s\n", failed->status.code,
               int(failed->status.reason.size()), failed->status.reason.data(),
               int(failed->message.size()), failed->message.data());
  const std::string dump = dumpFolderPath() + "/dump_" + std::to_string(getpid()) + ".txt";
  struct stat info {};
  if (stat(dump.c_str(), &info) == 0) {
    std::fprintf(err, "trvkctl: send: the dump log %s says more\n", dump.c_str());
  }
  return kExitFailed;
}

}  // namespace trvk::ctl
