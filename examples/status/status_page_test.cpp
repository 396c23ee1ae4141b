/*
 * Checks the request rates and the page, chart and JSON made from them, using hand-made instance
 * reports and fixed times, so that no running application or clock is needed. Samples go into a
 * RateHistory in time order, its series() gives the points, and renderStatusPage gets those beside
 * a StatusView; the JSON needs the view alone. Markup is compared as exact fragments, so a change
 * to the page's tags, attribute order or number format needs the expected texts changed with it.
 */
#include "examples/status/status_page.h"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json.h"

namespace trvk::status {
namespace {

using report::InstanceReport;

// The low number is the instance's identity: the same one in two samples means the same instance
// to RateHistory. The process ID follows from it, 16 giving 20016, which the page tests look for.
// An empty served stands for an instance that gave no count.
InstanceReport instance(std::uint32_t low, const std::string& bundle,
                        std::optional<std::int64_t> served, std::time_t started = 1000) {
  InstanceReport r;
  r.psn = ProcessSerialNumber{0, low};
  r.pid = pid_t(20000 + low);
  r.bundlePath = bundle;
  r.started = started;
  r.requestsServed = served;
  return r;
}

// An application without a series gives an empty list, so a missing one shows up as a plain
// mismatch in the caller's comparison.
std::vector<double> rates(const RateHistory& history, double now, const std::string& bundle) {
  std::vector<double> out;
  const auto all = history.series(now);
  const auto found = all.find(bundle);
  if (found == all.end()) return out;
  for (const RatePoint& p : found->second) out.push_back(p.perSecond);
  return out;
}

TEST(RateHistory, RatesFromTheCountsOfConsecutiveSamples) {
  struct Step {
    double at;
    std::vector<InstanceReport> instances;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string bundle;
    std::vector<double> expected;
  };
  const std::string a = "/web/A.acgi", b = "/web/B.acgi";
  // A rate is the growth of the count over the seconds since the count before: 10 to 30 in 10 s is
  // 2.0. The first sample only sets the counts and gives no point. After a sample without a count,
  // 0 to 40 is spread over the whole 20 s, again 2.0. The sample at 1000.5 must not become the new
  // starting point either: 20 requests since 1000 make 2.0, while 10 since 1000.5 would make about
  // 1.05.
  const Case cases[] = {
      {"one instance", {{1000, {instance(16, a, 10)}}, {1010, {instance(16, a, 30)}},
                        {1015, {instance(16, a, 30)}}}, a, {2.0, 0.0}},
      {"two instances of one application add up",
       {{1000, {instance(16, a, 0), instance(17, a, 5)}},
        {1010, {instance(16, a, 10), instance(17, a, 15)}}}, a, {2.0}},
      {"an instance that came after the sample counts all it served",
       {{1000, {instance(16, a, 0)}}, {1010, {instance(16, a, 0), instance(18, a, 20, 1005)}}},
       a, {2.0}},
      {"one there before the first sample counts from it",
       {{1000, {instance(16, a, 50)}}, {1010, {instance(16, a, 50)}}}, a, {0.0}},
      {"an instance that gave no count is counted from its last count later",
       {{1000, {instance(16, a, 0)}}, {1010, {instance(16, a, std::nullopt)}},
        {1020, {instance(16, a, 40)}}}, a, {2.0}},
      {"a count that went down (a new process under the number) is no negative rate",
       {{1000, {instance(16, a, 50)}}, {1010, {instance(16, a, 5)}}}, a, {0.0}},
      {"an application whose instances went drops to 0",
       {{1000, {instance(16, a, 0)}}, {1010, {instance(16, a, 10)}}, {1020, {}}}, a, {1.0, 0.0}},
      {"samples too close together give no point",
       {{1000, {instance(16, a, 0)}}, {1000.5, {instance(16, a, 10)}},
        {1010, {instance(16, a, 20)}}}, a, {2.0}},
      {"each application has its own series",
       {{1000, {instance(16, a, 0), instance(17, b, 0)}},
        {1010, {instance(16, a, 10), instance(17, b, 50)}}}, b, {5.0}},
      {"points older than the history are dropped",
       {{1000, {instance(16, a, 0)}}, {1010, {instance(16, a, 10)}},
        {1010 + kHistorySeconds + 5, {instance(16, a, 10)}}}, a, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases use the same serial numbers and times, so each needs a history of its own.
    RateHistory history;
    for (const Step& step : c.steps) history.record(step.at, step.instances);
    // The series is read at the time of the last sample. In the last case that is 1615, so the
    // window begins at 1015 and the point at 1010 falls out.
    EXPECT_EQ(rates(history, c.steps.back().at, c.bundle), c.expected);
  }
}

TEST(StatusPage, EscapesEverythingFromTheRegistryAndTheDumpLog) {
  // The path already holds an entity: its & must be escaped again, to &amp;amp;, or the browser
  // would show a different path.
  const std::string hostile = "/web/<script>alert(1)</script>\"' onload=x &amp;.acgi";
  StatusView view;
  view.now = 1766091005;
  view.instances = {instance(16, hostile, 3), instance(17, "/web/Echo.acgi", std::nullopt)};
  view.instances[0].retiring = true;
  // The fraction is just short of a second. The page must cut it off and show 19:33:20; rounding
  // would give 19:33:21.
  view.instances[0].executableMtimeNs = 1766000000999999999;
  view.instances[0].requestsInProgress = 1;
  view.instances[0].workers = 4;
  view.failures.counts = {{"<b>", 2}};
  view.failures.folderReadable = false;
  view.failures.problem = "the dump folder /tmp/<i> is not a real directory";
  view.host = "web<1>";
  RateHistory history;
  // Two samples give the hostile path a series, so that it also reaches the rates table and its
  // chart.
  history.record(1766091000, view.instances);
  history.record(1766091005, view.instances);
  const std::string page = renderStatusPage(view, history.series(1766091005));

  // The pieces come from different fields: the path, the failure message, the dump folder's
  // problem and the host. The properly escaped &amp;amp;.acgi does not contain &amp;.acgi, so that
  // search finds only an unescaped path.
  for (const char* raw : {"<script>", "\"' onload", "&amp;.acgi", "<b>", "<i>", "<1>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("/web/&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39; onload=x "
                      "&amp;amp;.acgi"),
            std::string::npos);
  // Every tag is one the page writes itself.
  const std::regex tag("<(/?)([a-zA-Z0-9!]+)");
  const std::set<std::string> allowed = {"!DOCTYPE", "html", "head", "meta", "title", "link",
                                         "style", "body", "main", "h1", "h2", "p", "a", "table", "tr",
                                         "th", "td", "svg", "line", "polyline", "circle", "text"};
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    // Group 2 is the tag's name without the slash, so opening and closing tags are checked alike.
    // A new kind of tag in the page needs an entry in the list.
    EXPECT_EQ(allowed.count((*it)[2]), 1u) << (*it)[0];
  }
  // The 5 is kRefreshSeconds written out.
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  // Its own styles, and no stylesheet of the site's.
  EXPECT_NE(page.find("<style>\n"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_NE(page.find("<h1>trvk status on web&lt;1&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"pid\">20016</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"pid\">20017</td>"), std::string::npos);
  // In progress, memory, workers, the executable's time and retiring.
  EXPECT_NE(page.find("<td>1</td><td>-</td><td>4</td><td>2025-12-17 19:33:20 UTC</td>"
                      "<td class=\"retiring\">yes</td>"),
            std::string::npos)
      << page;
  // The second instance sets none of these figures, and each unset one shows as a dash, not as 0.
  EXPECT_NE(page.find("<td>-</td><td>-</td><td>-</td><td>-</td><td class=\"retiring\">no</td>"),
            std::string::npos);

  EXPECT_EQ(std::count(page.begin(), page.end() - 1, '\0'), 0);
}

// Each row begins with the application's name, which the page's styles
// never break; the whole bundle path follows.
TEST(StatusPage, RowsBeginWithTheApplicationsName) {
  StatusView view;
  view.now = 2000;
  // The second path ends in a slash: the name is then the part before it, while the title keeps
  // the path as it is.
  view.instances = {instance(16, "/srv/www/a-very-long-folder-name/Inventory-Report.acgi", 3),
                    instance(17, "/web/Bundle.acgi/", 1)};
  RateHistory history;
  history.record(1900, view.instances);
  history.record(2000, view.instances);
  const std::string page = renderStatusPage(view, history.series(2000));
  EXPECT_NE(page.find("<tr data-pid=\"20016\"><td class=\"app\" title=\"/srv/www/"
                      "a-very-long-folder-name/Inventory-Report.acgi\">Inventory-Report.acgi</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td class=\"app\" title=\"/web/Bundle.acgi/\">Bundle.acgi</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><th>Application</th><th>PSN</th>"), std::string::npos);
  // Rows of the instances table carry data-pid and those of the rates table do not, so this
  // fragment can match only in the latter.
  EXPECT_NE(page.find("<tr><td class=\"app\" title=\"/web/Bundle.acgi/\">Bundle.acgi</td><td>"),
            std::string::npos)
      << "the rates table";
  EXPECT_NE(page.find("td.app,th{white-space:nowrap}"), std::string::npos);
  EXPECT_EQ(page.find("overflow-wrap:anywhere"), std::string::npos);
}

// Failed requests count once each, client errors apart from server errors,
// with the time and path of the last one.
TEST(StatusPage, ShowsTheFailedRequestsAndTheLastFailure) {
  StatusView view;
  view.now = 1766091005;
  // Five entries make three failed requests: the bad path and the failed launch after it count as
  // one client error, twice over, and the param size entry is the server error. The time given
  // here, five seconds before the view's now, becomes the time of the last failure.
  report::countFailureEntries(
      "Error: bad application path: /web/Gone.acgi\nError: Can not launch: /web/Gone.acgi\n"
      "Error: param size\nError: bad application path: /web/<x>.acgi\n"
      "Error: Can not launch: /web/<x>.acgi\n",
      &view.failures, 1766091000);
  const std::string page = renderStatusPage(view, {});
  EXPECT_NE(page.find("3 failed requests: <span class=\"client-errors\">2 client errors (4xx)"
                      "</span>, <span class=\"server-errors\">1 server error (5xx)</span>. The "
                      "last at <span class=\"last-at\">2025-12-18 20:50:00 UTC</span>, for <span "
                      "class=\"last-path\">/web/&lt;x&gt;.acgi</span>."),
            std::string::npos)
      << page;
  e2e::Json parsed;
  ASSERT_TRUE(e2e::parseJson(renderStatusJson(view), &parsed));
  EXPECT_EQ(parsed["failed_requests"]["client_errors"].number, 2);
  EXPECT_EQ(parsed["failed_requests"]["server_errors"].number, 1);
  EXPECT_EQ(parsed["failed_requests"]["last_at"].number, 1766091000);
  // The JSON holds the path as it came; only the page turns < and > into entities.
  EXPECT_EQ(parsed["failed_requests"]["last_path"].string, "/web/<x>.acgi");
  StatusView none;
  // Without a failed request the sentence is left out altogether, in the singular and the plural.
  EXPECT_EQ(renderStatusPage(none, {}).find("failed request"), std::string::npos);
  e2e::Json empty;
  ASSERT_TRUE(e2e::parseJson(renderStatusJson(none), &empty));
  EXPECT_EQ(empty["failed_requests"]["client_errors"].number, 0);
  EXPECT_EQ(empty["failed_requests"]["last_at"].kind, e2e::Json::Kind::null);
}

// Each chart has its time axis: the span's start, its middle and now.
TEST(StatusPage, EachChartHasItsTimeAxis) {
  // A span of 10 s is widened to the minimum of 60, so the middle is -30s. One of 300 s is kept,
  // with its middle at -2m30s. One of 1000 s is cut to kHistorySeconds, 600.
  const struct {
    double first;  // the oldest point, now being 2000
    std::vector<std::string> labels;
  } cases[] = {
      {1990, {">-1m</text>", ">-30s</text>", ">now</text>"}},
      {1700, {">-5m</text>", ">-2m30s</text>", ">now</text>"}},
      {1000, {">-10m</text>", ">-5m</text>", ">now</text>"}},
  };
  for (const auto& c : cases) {
    const std::string chart = renderChart({{c.first, 1}, {2000, 2}}, 2000, "x");
    std::size_t at = 0;
    for (const std::string& label : c.labels) {
      // Each search starts where the last label was found, which checks their order too. The > and
      // </text> around a label make it match as a whole.
      at = chart.find(label, at);
      EXPECT_NE(at, std::string::npos) << label << " in " << chart;
    }
    EXPECT_NE(chart.find("height=\"62\""), std::string::npos) << chart;
  }
}

TEST(StatusPage, ChartsEachApplication) {
  StatusView view;
  view.now = 2000;
  RateHistory history;
  history.record(1900, {instance(16, "/web/A.acgi", 0), instance(17, "/web/B.acgi", 0)});
  history.record(1950, {instance(16, "/web/A.acgi", 100), instance(17, "/web/B.acgi", 0)});
  history.record(2000, {instance(16, "/web/A.acgi", 150), instance(17, "/web/B.acgi", 0)});
  const std::string page = renderStatusPage(view, history.series(2000));
  // The lazy .*? ends each match at the first closing tag, so two charts are not taken as one. The
  // dot matches no line break, so a chart has to stay on one line to be found.
  const std::regex chart("<svg class=\"rps-chart\"[^>]*>.*?</svg>");
  std::vector<std::string> charts;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), chart);
       it != std::sregex_iterator(); ++it) {
    charts.push_back((*it)[0]);
  }
  // The checks below index both charts, so the test must stop here if one is missing. They come in
  // the order of the series map, by bundle path.
  ASSERT_EQ(charts.size(), 2u) << page;
  // 2/s then 1/s, 50 s apart, on a chart of a minute: the peak at the top.
  EXPECT_NE(charts[0].find("points=\"40.0,4.0 240.0,26.0\""), std::string::npos) << charts[0];
  EXPECT_NE(charts[0].find("aria-label=\"requests per second of /web/A.acgi\""), std::string::npos);
  // With no requests the peak is 0, and the line must still be drawn, flat along the bottom at 48.
  // In the chart above, 1950 lies 10 s into the 60, which is 40 of the 240 units across, and 1/s
  // lies halfway between 4 and 48, at 26.
  EXPECT_NE(charts[1].find("points=\"40.0,48.0 240.0,48.0\""), std::string::npos) << charts[1];

  EXPECT_EQ(renderChart({}, 2000, "x").find("<polyline"), std::string::npos);
  EXPECT_NE(renderStatusPage(view, {}).find("No rate yet"), std::string::npos);
}

TEST(StatusJson, HoldsTheInstancesAndTheFailures) {
  StatusView view;
  // The quote in the path would end the JSON string early if it were not escaped.
  view.instances = {instance(16, "/web/A\".acgi", 3)};
  view.failures.counts = {{"Can not launch", 2}};
  e2e::Json parsed;
  ASSERT_TRUE(e2e::parseJson(renderStatusJson(view), &parsed)) << renderStatusJson(view);
  ASSERT_EQ(parsed["instances"].array.size(), 1u);
  EXPECT_EQ(parsed["instances"][0]["bundle"].string, "/web/A\".acgi");
  EXPECT_EQ(parsed["instances"][0]["requests_served"].number, 3);
  EXPECT_EQ(parsed["failures"][0]["message"].string, "Can not launch");
  EXPECT_EQ(parsed["failures"][0]["entries"].number, 2);
  // The view leaves this unset, so a dump folder counts as readable unless the report says
  // otherwise.
  EXPECT_TRUE(parsed["dump_folder_readable"].boolean);
}

TEST(WantsJson, OnlyTheFormArgument) {
  // Name and value must match whole and in this letter case: xformat would pass a plain text
  // search, and jsonx a comparison of the beginning only.
  const std::pair<const char*, bool> cases[] = {
      {"format=json", true}, {"a=1&format=json", true}, {"format=json&a=1", true},
      {"", false},           {"format=html", false},    {"xformat=json", false},
      {"format=jsonx", false}, {"format=JSON", false},
  };
  for (const auto& [query, json] : cases) EXPECT_EQ(wantsJson(query), json) << query;
}

}  // namespace
}  // namespace trvk::status
