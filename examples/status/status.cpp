// status: the operator's page of the applications trvk runs.
//
// Install it in a web folder as Status.acgi, behind the web server's access
// control (docs/deploy.md): it shows every registered instance of the
// runtime folder it runs in, the requests per second of each application
// over the last minutes, and trvk's failures of the last hour from the dump
// log. ?format=json gives the same as JSON. A thread samples the registry
// every few seconds while the application is resident; each request takes a
// sample too.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "diag/dump_log.h"
#include "examples/status/status_page.h"
#include "sdk/trvk_app.h"
#include "sdk/trvk_http.h"
#include "tools/instance_report.h"

namespace {

using trvk::report::InstanceReport;
using trvk::report::OwnFigures;
using trvk::status::RateHistory;

double unixSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The dump folder trvk writes to for this site: the one the trvk that
// launched this application handed it in its environment (a resident
// responder's own setting, which no request carries; in CGI mode the web
// server's). An application started otherwise takes the request's, as the
// web server gave it to trvk in CGI mode, else the default.
std::string dumpFolderOf(const trvk::sdk::Request& request) {
  const char* own = std::getenv(trvk::kDumpFolderVariable);
  if (own != nullptr && own[0] == '/') return own;
  const std::optional<std::string_view> named = request.env(trvk::kDumpFolderVariable);
  if (named && !named->empty() && named->front() == '/') return std::string(*named);
  return trvk::kDumpFolder;
}

// The machine's name, as gethostname gives it ("-" when it gives none).
std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "-";
  return name;
}

trvk::sdk::Response page(std::string_view contentType, const std::string& body) {
  return trvk::sdk::Response::status(200, "OK")
      .header("Content-Type", contentType)
      .header("Cache-Control", "no-store")
      .body(body);
}

}  // namespace

int main() {
  const pid_t self = getpid();
  std::atomic<std::int64_t> served{0};
  std::atomic<std::int64_t> inHand{0};  // requests in the handler now
  std::mutex historyMutex;
  RateHistory history;

  // A sample of every instance; this one gives its own figures, since it
  // cannot answer while it asks.
  const auto sample = [&](std::time_t now, std::vector<InstanceReport>* instances) {
    const OwnFigures own{self, served.load(), inHand.load(), 1};
    const trvk::OSErr err = trvk::report::reportInstances(now, instances, &own);
    std::lock_guard<std::mutex> guard(historyMutex);
    history.record(unixSeconds(), *instances);
    return err;
  };

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(stopMutex);
    while (!stopping) {
      lock.unlock();
      std::vector<InstanceReport> instances;
      sample(std::time(nullptr), &instances);
      lock.lock();
      stopSignal.wait_for(lock, std::chrono::seconds(trvk::status::kSampleSeconds),
                          [&] { return stopping; });
    }
  });

  // The page is for the site's operators, behind the web server's access
  // rules for its path: connect.trvk, connectNR.trvk and config files,
  // which name it from a query or a file, pass none of those rules.
  trvk::sdk::AppOptions options;
  options.ownPathOnly = true;
  const int status = trvk::sdk::runApplication([&](const trvk::sdk::Request& request)
                                                   -> trvk::sdk::Reply {
    struct InHand {
      std::atomic<std::int64_t>& count;
      explicit InHand(std::atomic<std::int64_t>& c) : count(c) { ++count; }
      ~InHand() { --count; }
    } inHandNow(inHand);
    trvk::status::StatusView view;
    view.now = std::time(nullptr);
    view.host = hostName();
    const trvk::OSErr err = sample(view.now, &view.instances);
    ++served;
    if (err != trvk::noErr) {
      return trvk::sdk::Response::status(500, "Internal Server Error")
          .header("Content-Type", "text/plain; charset=utf-8")
          .body("the registry cannot be read (error " + std::to_string(err) + ")\n");
    }
    view.failures = trvk::report::countRecentFailures(dumpFolderOf(request), view.now);
    if (trvk::status::wantsJson(request.query())) {
      return page("application/json; charset=utf-8", trvk::status::renderStatusJson(view));
    }
    std::map<std::string, std::vector<trvk::status::RatePoint>> series;
    {
      std::lock_guard<std::mutex> guard(historyMutex);
      series = history.series(double(view.now));
    }
    return page("text/html; charset=utf-8", trvk::status::renderStatusPage(view, series));
  }, options);

  {
    std::lock_guard<std::mutex> guard(stopMutex);
    stopping = true;
  }
  stopSignal.notify_all();
  sampler.join();
  return status;
}
