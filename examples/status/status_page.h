// The status application's figures and pages: the requests per second of
// each application, from samples of the registry taken while it is
// resident, and the page and JSON that show them with the instances and
// trvk's recent failures.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/instance_report.h"

namespace trvk::status {

// How often the sampler takes a sample, and how far back the chart goes.
inline constexpr int kSampleSeconds = 5;
inline constexpr int kHistorySeconds = 10 * 60;
// The shortest time a chart spans.
inline constexpr int kMinChartSeconds = 60;
// Two samples closer than this give no rate: a page reloaded at once would
// otherwise draw a spike out of one request.
inline constexpr double kMinRateIntervalSeconds = 1.0;
// What the browser waits before it loads the page again.
inline constexpr int kRefreshSeconds = 5;

struct RatePoint {
  double at = 0;  // Unix time, seconds
  double perSecond = 0;
};

// The requests per second of each application (bundle path), from the
// served counts of its instances in consecutive samples.
class RateHistory {
 public:
  // Takes one sample taken at time at (Unix seconds). An instance counts
  // what it served since the sample before; one that registered after that
  // sample counts all it served. An instance that gave no count this time is
  // left out and counted from its last count, over the time since, next time.
  void record(double at, const std::vector<report::InstanceReport>& instances);

  // Points of the last kHistorySeconds before now, by application, oldest
  // first.
  std::map<std::string, std::vector<RatePoint>> series(double now) const;

 private:
  struct Seen {
    std::string bundle;
    std::int64_t served = 0;
    double at = 0;  // when it gave that count
  };
  double lastAt_ = 0;  // 0: no sample yet
  std::map<std::string, Seen> instances_;  // by serial number "high.low"
  std::map<std::string, std::deque<RatePoint>> points_;
};

// What a page shows besides the samples.
struct StatusView {
  std::vector<report::InstanceReport> instances;
  report::FailureReport failures;
  std::time_t now = 0;
  // The machine's name, which heads the page.
  std::string host;
};

// The status page, HTML in UTF-8 with its own styles: the host, the
// instances, a small SVG chart per application with its time axis, and the
// failure counts; each application's row begins with its name. Every text
// from the registry, the dump files or the host is escaped.
std::string renderStatusPage(const StatusView& view,
                             const std::map<std::string, std::vector<RatePoint>>& series);

// {"instances":[...as trvkctl list --json...],"failures":[...],
//  "failed_requests":{"client_errors":1,"server_errors":2,
//  "last_at":1766091005,"last_path":"/web/Tool.acgi"},"dump_folder_readable":true}
// (last_at and last_path null when there is none).
std::string renderStatusJson(const StatusView& view);

// One SVG polyline chart of points over the time they span before now, at
// least kMinChartSeconds and at most kHistorySeconds, with the time axis
// below it: the span's start, its middle and now.
std::string renderChart(const std::vector<RatePoint>& points, double now,
                        std::string_view label);

// Whether the query asks for JSON: a form argument format=json.
bool wantsJson(std::string_view query);

}  // namespace trvk::status
