/*
 * Turns instance reports and failure counts into the status page or its JSON form, and keeps the
 * request rates the page draws. RateHistory::record compares each sample with the one before and
 * stores a point per application; series copies the recent points out, and renderStatusPage passes
 * them through ratesTable to renderChart. RateHistory takes no lock itself, so callers on several
 * threads must hold one around both methods, as status.cpp does. The rest builds strings from its
 * arguments, and names, paths and messages go through escapeHtml on their way into the markup.
 */
#include "examples/status/status_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "sdk/trvk_app.h"
#include "text/utc_time.h"

namespace trvk::status {
namespace {

using report::InstanceReport;
using sdk::escapeHtml;

// Also the key under which RateHistory remembers an instance. The dot keeps the pairs 1, 23 and
// 12, 3 apart.
std::string serialText(const ProcessSerialNumber& psn) {
  return std::to_string(psn.highLongOfPSN) + "." + std::to_string(psn.lowLongOfPSN);
}

// Rounds to the given decimals. The buffer bounds the result: a text over 63 characters is cut.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "42s", "5m07s", "3h02m", "2d05h".
std::string ageText(long long seconds) {
  // Pads the smaller unit to two digits, so that 307 seconds read 5m07s and not 5m7s.
  const auto two = [](long long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", v);
    return std::string(text);
  };
  // The divisions drop what is left over instead of rounding: 10979 seconds are 3h02m, without the
  // last 59 seconds, and exactly 86400 are 1d00h.
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m" + two(seconds % 60) + "s";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h" + two(seconds % 3600 / 60) + "m";
  return std::to_string(seconds / 86400) + "d" + two(seconds % 86400 / 3600) + "h";
}

// Whole KiB below 1 MiB, then MiB with one decimal: 1572864 bytes give 1.5 MiB. One byte short of
// 1 MiB rounds up to 1024 KiB.
std::string bytesText(std::uint64_t bytes) {
  if (bytes < 1024 * 1024) return fixed(double(bytes) / 1024, 0) + " KiB";
  return fixed(double(bytes) / (1024 * 1024), 1) + " MiB";
}

std::string utcText(std::time_t when) { return formatUtc(when).value_or("-"); }

// The application's file name, the last segment of its bundle path: what
// an operator looks for first. The whole path follows in its own column.
std::string applicationName(std::string_view bundle) {
  while (bundle.size() > 1 && bundle.back() == '/') bundle.remove_suffix(1);
  // The trailing slashes are gone by now, so /web/Hello.acgi/ gives Hello.acgi and not an empty
  // name. The loop leaves a lone slash in place, and that one does give an empty name.
  const std::size_t slash = bundle.rfind('/');
  return std::string(slash == std::string_view::npos ? bundle : bundle.substr(slash + 1));
}

// The first cell of an application's row: its name, on one line.
std::string applicationCell(const std::string& bundle) {
  return "<td class=\"app\" title=\"" + escapeHtml(bundle) + "\">" +
         escapeHtml(applicationName(bundle)) + "</td>";
}

// The page's own styles, so that it draws the same in any web folder,
// with the site's stylesheet or without one. An application's name never
// breaks; a bundle path breaks after its slashes first.
constexpr std::string_view kStyles =
    "body{margin:0;font-family:system-ui,sans-serif;line-height:1.5;color:#222;"
    "background:#fafaf7}\n"
    "main{max-width:72em;margin:0 auto;padding:1em 1.5em 3em}\n"
    "h1{font-size:1.6em;margin-bottom:0.3em}\n"
    "h2{font-size:1.2em;margin-top:1.8em;border-bottom:1px solid #ddd}\n"
    "a{color:#0b5cad}\n"
    "table{border-collapse:collapse;margin:0.5em 0}\n"
    "th,td{text-align:left;padding:0.2em 0.8em;border-bottom:1px solid #ddd;"
    "vertical-align:top}\n"
    "td{font-variant-numeric:tabular-nums}\n"
    "td.app,th{white-space:nowrap}\n"
    "td.app{font-weight:600}\n"
    "td.bundle{overflow-wrap:break-word;word-break:normal;color:#555}\n"
    "span.server-errors{color:#a40000}\n"
    ".error{color:#a40000}\n"
    "svg.rps-chart{display:block;background:#fff;border:1px solid #ddd;border-radius:3px}\n"
    "svg.rps-chart .axis{stroke:#ccc}\n"
    "svg.rps-chart polyline.rate{fill:none;stroke:#0b5cad;stroke-width:1.5}\n"
    "svg.rps-chart circle.rate{fill:#0b5cad}\n"
    "svg.rps-chart text{font-size:10px;fill:#666}\n";

// A time before now on a chart's axis: "now", "-30s", "-5m".
std::string axisText(double secondsBefore) {
  // Rounded before the unit is chosen, so 59.7 becomes 60 and reads -1m.
  const long long s = std::llround(secondsBefore);
  if (s <= 0) return "now";
  char text[64];
  // Under two minutes seconds are kept unless they make a whole minute: 90 gives -90s, 60 gives
  // -1m, 150 gives -2m30s.
  if (s < 120 && s % 60 != 0) {
    std::snprintf(text, sizeof text, "-%llds", s);
  } else if (s % 60 != 0) {
    std::snprintf(text, sizeof text, "-%lldm%llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "-%lldm", s / 60);
  }
  return text;
}

// Keeps a figure that is absent apart from one that is zero: the first shows a dash, the second 0.
template <typename T>
std::string orDash(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "-";
}

// The cells must stay in the order of the headings in instancesTable; a column added to one has to
// be added to the other.
std::string instanceRow(const InstanceReport& r) {
  return "<tr data-pid=\"" + std::to_string(r.pid) + "\">" + applicationCell(r.bundlePath) +
         "<td>" + serialText(r.psn) +
         "</td><td class=\"pid\">" + std::to_string(r.pid) + "</td><td>" + ageText(r.ageSeconds) +
         "</td><td class=\"served\">" + orDash(r.requestsServed) + "</td><td>" +
         orDash(r.requestsInProgress) + "</td><td>" +
         (r.residentBytes ? bytesText(*r.residentBytes) : "-") + "</td><td>" +
         orDash(r.workers) + "</td><td>" +
         (r.executableMtimeNs ? utcText(std::time_t(report::wholeSeconds(*r.executableMtimeNs)))
                              : "-") +
         "</td><td class=\"retiring\">" + (r.retiring ? "yes" : "no") +
         "</td><td class=\"bundle\">" +
         escapeHtml(r.bundlePath) + "</td></tr>\n";
}

std::string instancesTable(const std::vector<InstanceReport>& instances) {
  if (instances.empty()) return "<p class=\"instances-none\">No registered applications.</p>\n";
  std::string out =
      "<table class=\"instances\">\n<tr><th>Application</th><th>PSN</th><th>PID</th><th>Age</th><th>Served</th>"
      "<th>In progress</th><th>Memory</th><th>Workers</th><th>Executable</th><th>Retiring</th>"
      "<th>Bundle</th></tr>\n";
  for (const InstanceReport& r : instances) out += instanceRow(r);
  return out + "</table>\n";
}

std::string ratesTable(const std::map<std::string, std::vector<RatePoint>>& series,
                       double now) {
  if (series.empty()) {
    return "<p class=\"rates-none\">No rate yet: it takes two samples, " +
           std::to_string(kSampleSeconds) + " seconds apart.</p>\n";
  }
  std::string out =
      "<table class=\"rates\">\n<tr><th>Application</th><th>Now</th><th>Up to the last " +
      std::to_string(kHistorySeconds / 60) + " minutes</th><th>Bundle</th></tr>\n";
  for (const auto& [bundle, points] : series) {
    // RateHistory::series can return an application with no points left, so back() must not be
    // called unchecked.
    const std::string last = points.empty() ? "-" : fixed(points.back().perSecond, 2) + "/s";
    out += "<tr>" + applicationCell(bundle) + "<td>" + last + "</td><td>" +
           renderChart(points, now, bundle) + "</td><td class=\"bundle\">" + escapeHtml(bundle) +
           "</td></tr>\n";
  }
  return out + "</table>\n";
}

// The failed requests, each counted once: client errors apart from server
// errors, and the newest one's time and path.
std::string failedRequests(const report::FailureReport& failures) {
  const long long all = failures.clientErrorRequests + failures.serverErrorRequests;
  if (all == 0) return "";
  std::string out = "<p class=\"failed\">" + std::to_string(all) + " failed request" +
                    (all == 1 ? "" : "s") + ": <span class=\"client-errors\">" +
                    std::to_string(failures.clientErrorRequests) +
                    " client error" + (failures.clientErrorRequests == 1 ? "" : "s") +
                    " (4xx)</span>, <span class=\"server-errors\">" +
                    std::to_string(failures.serverErrorRequests) + " server error" +
                    (failures.serverErrorRequests == 1 ? "" : "s") + " (5xx)</span>.";
  // A time of 0 means that no last failure is known; the path is then left out too, even if it is
  // set.
  if (failures.lastFailureAt != 0) {
    out += " The last at <span class=\"last-at\">" + utcText(failures.lastFailureAt) + "</span>";
    if (!failures.lastFailurePath.empty()) {
      out += ", for <span class=\"last-path\">" + escapeHtml(failures.lastFailurePath) + "</span>";
    }
    out += ".";
  }
  return out + "</p>\n";
}

std::string failuresTable(const report::FailureReport& failures) {
  std::string out;
  if (!failures.folderReadable) {
    out += "<p class=\"error\">" + escapeHtml(failures.problem) + "</p>\n";
  }
  // Added before the test for an empty list, so the totals appear even when there are no entries
  // to tabulate.
  out += failedRequests(failures);
  if (failures.counts.empty()) return out + "<p class=\"failures-none\">None.</p>\n";
  out += "<table class=\"failures\">\n<tr><th>Entry</th><th>Count</th></tr>\n";
  for (const report::FailureCount& c : failures.counts) {
    out += "<tr><td>" + escapeHtml(c.message) + "</td><td>" + std::to_string(c.entries) +
           "</td></tr>\n";
  }
  out += "</table>\n<p>From " + std::to_string(failures.filesRead) + " dump file" +
         (failures.filesRead == 1 ? "" : "s");
  if (failures.filesUnread > 0) {
    out += " (" + std::to_string(failures.filesUnread) + " more left unread)";
  }
  return out + ".</p>\n";
}

}  // namespace

// Takes one sample at the time at, in seconds. An instance's rate is the growth of its count
// divided by the time since its previous count, and the instances of one bundle are summed: one
// going from 100 to 150 in 10 seconds gives 5/s, and a second one at 3/s makes 8/s for the
// application.
void RateHistory::record(double at, const std::vector<InstanceReport>& instances) {
  if (at < lastAt_) {
    // The clock was set back: the points would no longer line up.
    points_.clear();
    // Zero stands for no earlier sample: this call then stores the counts to compare with later,
    // but adds no point.
    lastAt_ = 0;
  }
  // The sampler thread and the requests both record, so two samples can fall close together. The
  // early one is dropped whole, leaving lastAt_ and the counts as they were, so the next accepted
  // sample covers the full interval.
  if (lastAt_ != 0 && at - lastAt_ < kMinRateIntervalSeconds) return;
  std::map<std::string, double> rate;  // by application with a count
  std::set<std::string> present;       // every application with an instance
  std::map<std::string, Seen> next;
  for (const InstanceReport& r : instances) {
    const std::string key = serialText(r.psn);
    const auto before = instances_.find(key);
    // Noted before the count is looked at: an application that runs but gives no count must not be
    // taken for a stopped one and drawn at 0 below.
    present.insert(r.bundlePath);
    if (!r.requestsServed) {
      // Counted from its last count when it next gives one.
      if (before != instances_.end()) next.emplace(key, before->second);
      continue;
    }
    next.emplace(key, Seen{r.bundlePath, *r.requestsServed, at});
    if (before != instances_.end()) {
      // A count lower than before adds nothing: a fall from 500 to 20 counts as 0 requests, not as
      // a negative rate that would eat into the other instances' sum.
      const std::int64_t since =
          std::max<std::int64_t>(0, *r.requestsServed - before->second.served);
      // Divided by the time since this instance's own last count, which can be older than lastAt_.
      // With 100 at second 10, no count at 20 and 160 at 30, the rate is 60 / 20 = 3/s.
      rate[r.bundlePath] += double(since) / (at - before->second.at);
    } else if (lastAt_ != 0 && double(r.started) >= lastAt_) {
      // The instance started after the last sample, so everything it served falls in this
      // interval: 30 requests in 10 seconds are 3/s.
      rate[r.bundlePath] += double(*r.requestsServed) / (at - lastAt_);
    } else if (lastAt_ != 0) {
      // Older than the last sample but seen with a count for the first time: when its requests
      // came is unknown, so it adds none. try_emplace leaves a sum from other instances alone.
      rate.try_emplace(r.bundlePath, 0.0);
    }
  }
  if (lastAt_ != 0) {
    // An application that had points and has no instance now drops to 0.
    for (const auto& [bundle, points] : points_) {
      if (present.count(bundle) == 0) rate.try_emplace(bundle, 0.0);
    }
    for (const auto& [bundle, perSecond] : rate) {
      points_[bundle].push_back(RatePoint{at, perSecond});
    }
  }
  for (auto it = points_.begin(); it != points_.end();) {
    // Points are appended in time order, because a clock set back empties the history first. The
    // oldest is therefore in front, and trimming can stop at the first one recent enough.
    std::deque<RatePoint>& points = it->second;
    while (!points.empty() && points.front().at < at - kHistorySeconds) points.pop_front();
    // erase returns the entry after the removed one, which is why the loop header does not
    // advance. An application that runs without giving counts gets no new points, so its entry
    // ages out here.
    it = points.empty() ? points_.erase(it) : std::next(it);
  }
  // Replaces the whole map, so an instance missing from this sample is forgotten, and would be
  // treated as newly seen if it came back.
  instances_ = std::move(next);
  lastAt_ = at;
}

// Filters by age again, since now may be later than the last record. The result is a copy, so a
// caller can release its lock before drawing.
std::map<std::string, std::vector<RatePoint>> RateHistory::series(double now) const {
  std::map<std::string, std::vector<RatePoint>> out;
  for (const auto& [bundle, points] : points_) {
    // Creates the entry before any point is tested, so an application whose points are all too old
    // still appears, with an empty list.
    std::vector<RatePoint>& kept = out[bundle];
    for (const RatePoint& p : points) {
      if (p.at >= now - kHistorySeconds) kept.push_back(p);
    }
  }
  return out;
}

// Draws one application's rates as an inline SVG. The points must be in time order: the first sets
// the span and the last gets the dot. Without points the axes are still drawn, over the shortest
// span.
std::string renderChart(const std::vector<RatePoint>& points, double now,
                        std::string_view label) {
  // The plot is kHeight high; the time axis's labels lie below it.
  constexpr int kWidth = 240, kHeight = 48, kTop = 4, kAxisHeight = 14;
  // Starting at 1 avoids a division by zero when all rates are 0, and keeps a small rate looking
  // small: 0.1/s rises 4.4 units of the 44 available.
  double peak = 1;
  for (const RatePoint& p : points) peak = std::max(peak, p.perSecond);
  // The chart spans the samples there are, from a minute up to the whole
  // history, so that a fresh instance's first points are not squeezed to
  // the right edge.
  const double span =
      std::clamp(points.empty() ? 0 : now - points.front().at, double(kMinChartSeconds),
                 double(kHistorySeconds));
  // Maps a time to 0 at the left edge and 240 at now: with a span of 300 seconds, a point 75
  // seconds old has the fraction 0.75 and lands at 180.0. The clamp matters at the right edge, as
  // status.cpp passes now in whole seconds while a sample just taken can lie a fraction later.
  const auto x = [&](double at) {
    const double fraction = (at - (now - span)) / span;
    return fixed(std::clamp(fraction, 0.0, 1.0) * kWidth, 1);
  };
  // SVG counts y downwards, so a rate of 0 lies on the axis at 48 and the peak at kTop, 4. With a
  // peak of 10, a rate of 5 comes to 48 - 22 = 26.0.
  const auto y = [&](double rate) { return fixed(kHeight - rate / peak * (kHeight - kTop), 1); };
  const std::string fullHeight = std::to_string(kHeight + kAxisHeight);
  std::string out = "<svg class=\"rps-chart\" role=\"img\" width=\"" + std::to_string(kWidth) +
                    "\" height=\"" + fullHeight + "\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + fullHeight +
                    "\" aria-label=\"requests per second of " + escapeHtml(label) + "\">";
  out += "<title>requests per second over the last " + std::to_string(int(span)) +
         " seconds, peak " + fixed(peak, 2) + "</title>";
  out += "<line class=\"axis\" x1=\"0\" y1=\"" + std::to_string(kHeight) + "\" x2=\"" +
         std::to_string(kWidth) + "\" y2=\"" + std::to_string(kHeight) + "\"/>";
  if (!points.empty()) {
    out += "<polyline class=\"rate\" points=\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i > 0) out += ' ';
      out += x(points[i].at) + "," + y(points[i].perSecond);
    }
    // A polyline with a single point draws no line, so the dot is what makes a first sample
    // visible.
    out += "\"/><circle class=\"rate\" r=\"2\" cx=\"" + x(points.back().at) + "\" cy=\"" +
           y(points.back().perSecond) + "\"/>";
  }
  out += "<text x=\"2\" y=\"11\">" + fixed(peak, peak < 10 ? 1 : 0) + "/s</text>";
  // The time axis: the span's start, its middle and now, each with a tick.
  const std::string labelY = std::to_string(kHeight + kAxisHeight - 3);
  // The anchors keep the outer labels inside the picture: the left one begins at its tick, the
  // right one ends there.
  const struct {
    double before;
    const char* anchor;
  } ticks[] = {{span, "start"}, {span / 2, "middle"}, {0, "end"}};
  for (const auto& tick : ticks) {
    // The three ticks come out at 0.0, 120.0 and 240.0 whatever the span is.
    const std::string at = x(now - tick.before);
    out += "<line class=\"axis\" x1=\"" + at + "\" y1=\"" + std::to_string(kHeight) + "\" x2=\"" +
           at + "\" y2=\"" + std::to_string(kHeight + 3) + "\"/><text class=\"time\" x=\"" + at +
           "\" y=\"" + labelY + "\" text-anchor=\"" + tick.anchor + "\">" + axisText(tick.before) +
           "</text>";
  }
  out += "</svg>";
  return out;
}

// view.now serves both as the time shown and as the right edge of the charts, so series should be
// taken for that same time. The JSON link holds only a query, which a browser resolves against the
// page's own path, wherever it is installed.
std::string renderStatusPage(const StatusView& view,
                             const std::map<std::string, std::vector<RatePoint>>& series) {
  const std::size_t n = view.instances.size();
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kRefreshSeconds) + "\">\n"
      "<title>trvk status on " + escapeHtml(view.host) + "</title>\n<style>\n" +
      std::string(kStyles) + "</style></head><body>\n"
      "<main>\n<h1>trvk status on " + escapeHtml(view.host) + "</h1>\n<p>" + std::to_string(n) +
      (n == 1 ? " instance" : " instances") +
      " at " + utcText(view.now) + "; this page loads again every " +
      std::to_string(kRefreshSeconds) + " seconds. <a href=\"?format=json\">As JSON</a>.</p>\n"
      "<h2>Instances</h2>\n" + instancesTable(view.instances) +
      "<h2>Requests per second</h2>\n<p>Sampled every " + std::to_string(kSampleSeconds) +
      " seconds while this application runs.</p>\n" + ratesTable(series, double(view.now)) +
      "<h2>Failures in the last hour</h2>\n" + failuresTable(view.failures) +
      "</main>\n</body></html>\n";
  return page;
}

// Works from the view alone, so the rates over time are not part of the JSON.
std::string renderStatusJson(const StatusView& view) {
  // The trailing line breaks are removed so that the comma follows the array directly.
  std::string instances = report::renderJson(view.instances);
  while (!instances.empty() && instances.back() == '\n') instances.pop_back();
  const report::FailureReport& f = view.failures;
  // A missing time or path is written as null, without quotes; the time is otherwise a plain
  // number.
  const std::string failed =
      "{\"client_errors\":" + std::to_string(f.clientErrorRequests) +
      ",\"server_errors\":" + std::to_string(f.serverErrorRequests) + ",\"last_at\":" +
      (f.lastFailureAt != 0 ? std::to_string(static_cast<long long>(f.lastFailureAt)) : "null") +
      ",\"last_path\":" +
      (f.lastFailurePath.empty() ? "null" : "\"" + report::jsonEscape(f.lastFailurePath) + "\"") +
      "}";
  return "{\"instances\":" + instances + ",\n\"failures\":" +
         report::renderFailuresJson(view.failures) + ",\n\"failed_requests\":" + failed +
         ",\n\"dump_folder_readable\":" +
         (view.failures.folderReadable ? "true" : "false") + "}\n";
}

// Compares each parameter whole and without decoding it: a=1&format=json matches, format=jsonx
// does not.
bool wantsJson(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // For the last parameter amp is npos, and substr then takes all that remains.
    if (query.substr(0, amp) == "format=json") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace trvk::status
