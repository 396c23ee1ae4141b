/*
 * Checks the gathering and rendering of instance reports and failure counts at three levels. The
 * first tests hand made-up reports, dump text, status text and replies to the functions and
 * compare the results. The DumpFolder tests then let countRecentFailures read real files in a
 * temporary folder. The LiveInstances tests launch echo applications through trvk and read what
 * trvkctl prints, with both programs given the same dump folder so that a request's failure can
 * show up in the metrics. Output goes through a JSON parser or readExposition before single values
 * are looked at, so a malformed line fails even where no test names it.
 */
#include "tools/instance_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/json.h"

#include "diag/dump_entries.h"
#include "diag/dump_log.h"
#include "diag/failure_counts.h"
#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/process_manager.h"

namespace trvk::report {
namespace {

using e2e::Json;

// Splits at line feeds. A final line feed adds no empty element, so "[\n]\n" gives two lines and a
// text without the last line feed gives the same two; a check on the ending has to look at the
// text itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// --- JSON ---------------------------------------------------------------------------------

TEST(JsonEscape, KeepsValidUtf8AndEscapesWhatJsonForbids) {
  // The third text is built with its length, 15, because it holds a NUL at which a plain literal
  // would be cut. It also shows that 0x7f is escaped, which JSON itself does not ask for. In the
  // invalid texts the replacement goes byte by byte and not once per broken sequence: the two
  // bytes left of a cut three-byte character give two U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"plain /web/Echo.acgi", "plain /web/Echo.acgi"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string("nul\0tab\tlf\ndel\x7f", 15), "nul\\u0000tab\\u0009lf\\u000adel\\u007f"},
      {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Each byte that starts no valid sequence becomes U+FFFD.
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(jsonEscape(text), escaped) << text;
  }
}

// Leaves all the optional figures absent and executablePath empty, with retiring false and one
// process, so a test sets just the figures it is about. With a low part of 16 the serial number
// prints as "0.16".
InstanceReport sampleReport(std::uint32_t low, pid_t pid, std::string bundle) {
  InstanceReport r;
  r.psn = ProcessSerialNumber{0, low};
  r.pid = pid;
  r.bundlePath = std::move(bundle);
  r.started = 1766091005;
  r.ageSeconds = 192;
  return r;
}

// Compared for equality with the keys of a rendered object, so a field added to, renamed in or
// dropped from renderJson fails the tests until this list follows.
const std::set<std::string> kInstanceFields = {
    "psn", "pid", "bundle", "started", "age_seconds", "executable_mtime", "requests_served",
    "requests_in_progress", "resident_bytes", "retiring", "executable", "workers", "processes",
    "member_pids"};

// A set, so that the comparison with kInstanceFields does not depend on the order in which the
// fields are written.
std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.object) out.insert(key);
  return out;
}

TEST(RenderJson, OneObjectALineWithEveryFieldAndNullForWhatIsAbsent) {
  InstanceReport full = sampleReport(16, 27559, "/web/Echo.acgi");
  full.executablePath = "/web/Echo.acgi/Contents/MacOS/E\"cho";
  // The nanosecond part is 999999999, so rounding to the nearest second would give 1766000001; the
  // 1766000000 expected below holds only when the time is rounded down.
  full.executableMtimeNs = 1766000000999999999;  // written in whole seconds
  full.requestsServed = 14;
  full.requestsInProgress = 2;
  full.residentBytes = 3407872;
  full.workers = 4;
  full.retiring = true;
  // None of the optional figures is set here, and the path holds a quote, a backslash and a
  // control byte, which must come back unchanged from the parser. The full stop after \x01
  // matters: a hex digit there would be taken into the escape.
  const InstanceReport bare = sampleReport(17, 27612, "/web/Qu\"ote\\<b>&\x01.acgi");
  const std::string text = renderJson({full, bare});

  const std::vector<std::string> all = lines(text);
  // Two brackets and one line for each of the two objects. A raw line feed inside an object, from
  // a path or from the layout, would raise the count.
  ASSERT_EQ(all.size(), 4u) << text;
  EXPECT_EQ(all.front(), "[");
  EXPECT_EQ(all.back(), "]");
  Json parsed;
  ASSERT_TRUE(e2e::parseJson(text, &parsed)) << text;
  ASSERT_EQ(parsed.kind, Json::Kind::array);
  ASSERT_EQ(parsed.array.size(), 2u);
  // Holds for the bare report too: a figure that is absent keeps its key and is written as null,
  // so a reader finds the same keys in both objects.
  for (const Json& object : parsed.array) EXPECT_EQ(keys(object), kInstanceFields);

  const Json& a = parsed[0];
  // A string and not a number, since as numbers 0.16 and 0.160 would be the same although they
  // name serial numbers 16 and 160.
  EXPECT_EQ(a["psn"].string, "0.16");
  EXPECT_EQ(a["pid"].number, 27559);
  EXPECT_EQ(a["bundle"].string, "/web/Echo.acgi");
  EXPECT_EQ(a["started"].number, 1766091005);
  EXPECT_EQ(a["age_seconds"].number, 192);
  EXPECT_EQ(a["executable_mtime"].number, 1766000000);
  EXPECT_EQ(a["requests_served"].number, 14);
  EXPECT_EQ(a["requests_in_progress"].number, 2);
  EXPECT_EQ(a["resident_bytes"].number, 3407872);
  // The kind is checked before the value, so that a null or a string in this place fails here
  // instead of being judged through the boolean member.
  ASSERT_EQ(a["retiring"].kind, Json::Kind::boolean);
  EXPECT_TRUE(a["retiring"].boolean);
  EXPECT_EQ(a["executable"].string, "/web/Echo.acgi/Contents/MacOS/E\"cho");
  EXPECT_EQ(a["workers"].number, 4);

  const Json& b = parsed[1];
  EXPECT_EQ(b["bundle"].string, "/web/Qu\"ote\\<b>&\x01.acgi");
  // The fields processes and member_pids are not in this list because they have values without an
  // answer: 1 and an empty array. The executable is in it, since an empty path is written as null
  // and not as "".
  for (const char* absent : {"executable_mtime", "requests_served", "requests_in_progress",
                             "resident_bytes", "executable", "workers"}) {
    EXPECT_EQ(b[absent].kind, Json::Kind::null) << absent;
  }
  // The registry always tells whether it retires.
  ASSERT_EQ(b["retiring"].kind, Json::Kind::boolean);
  EXPECT_FALSE(b["retiring"].boolean);
  // No instances still make a valid array, with the brackets on lines of their own as in the
  // filled one.
  EXPECT_EQ(renderJson({}), "[\n]\n");
}

TEST(WholeSeconds, RoundsDownOnEitherSideOfTheEpoch) {
  // Integer division in C++ cuts toward zero, which is wrong before 1970: -1000000001 / 1000000000
  // gives -1, where rounding down gives -2, and -1 would give 0 instead of -1. An exact
  // -1000000000 must stay -1, so the correction may apply only when there is a remainder.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {999999999, 0},
      {1000000000, 1},
      {1766000000999999999, 1766000000},
      {-1, -1},
      {-1000000000, -1},
      {-1000000001, -2},
  };
  for (const auto& [nanoseconds, seconds] : cases) {
    EXPECT_EQ(wholeSeconds(nanoseconds), seconds) << nanoseconds;
  }
}

TEST(RenderFailuresJson, NamesEachMessageWithItsCount) {
  FailureReport failures;
  // The counts are written in the order they have here; putting them in the order of the kinds is
  // the work of the counting, not of the rendering.
  failures.counts = {{"Can not launch", 2}, {"other", 1}};
  Json parsed;
  ASSERT_TRUE(e2e::parseJson(renderFailuresJson(failures), &parsed));
  ASSERT_EQ(parsed.array.size(), 2u);
  EXPECT_EQ(parsed[0]["message"].string, "Can not launch");
  EXPECT_EQ(parsed[0]["entries"].number, 2);
  EXPECT_EQ(parsed[1]["message"].string, "other");
}

// --- The exposition format ---------------------------------------------------------------------

// A sample line: name, labels, value.
const std::regex kSampleLine(R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*",?)*)\})? (-?[0-9]+(?:\.[0-9]+)?))re");
// Group 1 is the keyword, group 2 the family's name and group 3 the rest of the line: the help
// text or the type. The rest must not be empty, so a bare "# HELP name" matches neither this
// pattern nor the one for samples.
const std::regex kCommentLine(R"re(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))re");

// Filled by readExposition. An empty type and a false help mean that the announcement has not been
// read yet, which is how a second one is noticed. The samples keep their order in the text but not
// their values; tests that want a value search the text for the whole line.
struct Family {
  std::string type;
  bool help = false;
  std::vector<std::string> samples;  // the label sets
};

// Checks every line and gathers the families by name; each sample's family
// was announced with # HELP and # TYPE before it.
void readExposition(const std::string& text, std::map<std::string, Family>* out) {
  // The result goes out through a pointer because the ASSERT macros below return from the
  // function, which must therefore be void. A failed ASSERT ends this function alone, so a caller
  // that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
  std::map<std::string, Family>& families = *out;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& line : lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kCommentLine)) {
      // The first announcement creates the entry, even when no sample follows. A test can
      // therefore look up a family with at() and find its samples empty, which differs from a
      // family that was not written at all.
      Family& f = families[m[2]];
      if (m[1] == "HELP") {
        EXPECT_FALSE(f.help) << "a second # HELP: " << line;
        f.help = true;
      } else {
        EXPECT_TRUE(f.type.empty()) << "a second # TYPE: " << line;
        f.type = m[3];
      }
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, kSampleLine)) << "no sample line: " << line;
    // Looked up with find, because operator[] would create the missing family and hide a sample
    // that no line had announced.
    const auto found = families.find(m[1]);
    ASSERT_NE(found, families.end()) << "undeclared: " << line;
    EXPECT_TRUE(found->second.help && !found->second.type.empty()) << line;
    // Group 3 is the label text between the braces. It is empty for a sample without labels, so
    // such a sample is recorded as an empty string, not left out.
    found->second.samples.push_back(m[3]);
  }
}

// A resident responder's dump file holds the stories of many requests; each
// counts once, a 404 apart from a 5xx, and the last one names its path.
TEST(CountFailureEntries, CountsEachFailedRequestOnceByItsClass) {
  // Twelve lines of entries make 2 + 4 = 6 failed requests: the three lines about /web/notes.txt,
  // for one, tell a single story that ends with its "Can not launch". The two paths trvk may not
  // launch, the one that is gone and the one outside the document roots, are the client errors.
  const std::string text =
      "Error: bad application path: /web/Gone.acgi\n"
      "Error: Can not launch: /web/Gone.acgi\n"
      "Error: Can't open application: /web/notes.txt\n"
      "Error: launch result -10826, not executable: /web/notes.txt\n"
      "Error: Can not launch: /web/notes.txt\n"
      "Error: param size\n"
      "Error: the application reported error -10000: boom\n"
      "Error: can't send AppleEvent\n\n"
      "Error: Trevisk 1.5\n"
      "Error setting event parameter, key:post, value or param:(value of 9 bytes)\n\n"
      "Error: outside the document roots: /web/link/Evil.acgi (real path /evil/Evil.acgi)\n"
      "Error: Can not launch: /web/link/Evil.acgi\n";
  FailureReport report;
  countFailureEntries(text, &report, 1766091005);
  EXPECT_EQ(report.clientErrorRequests, 2);
  EXPECT_EQ(report.serverErrorRequests, 4);
  EXPECT_EQ(report.lastFailureAt, 1766091005);
  EXPECT_EQ(report.lastFailurePath, "/web/link/Evil.acgi");
  // An older file read after it changes the counts, not the last failure.
  countFailureEntries("Error: param size\n", &report, 1766000000);
  // One entry more, so 4 becomes 5. The time and path below stay because the report already has a
  // last failure, which makes the order of the calls matter: the newest file has to be counted
  // first.
  EXPECT_EQ(report.serverErrorRequests, 5);
  EXPECT_EQ(report.lastFailureAt, 1766091005);
  EXPECT_EQ(report.lastFailurePath, "/web/link/Evil.acgi");
  // A last failure that names no path.
  FailureReport sendOnly;
  countFailureEntries("Error: Can not launch: /web/A.acgi\nError: can't send AppleEvent\n\n",
                      &sendOnly, 5);
  // A "Can not launch" with no bad path or outside path before it counts as a server error, so
  // both requests fall here. The path stays empty although the earlier request named /web/A.acgi,
  // since it belongs to the last failure alone.
  EXPECT_EQ(sendOnly.serverErrorRequests, 2);
  EXPECT_EQ(sendOnly.lastFailurePath, "");
}

TEST(RenderMetrics, EveryLineIsAnnouncedAndLabelled) {
  InstanceReport served = sampleReport(16, 27559, "/web/Echo.acgi");
  served.requestsServed = 14;
  served.residentBytes = 3407872;
  served.executablePath = "/web/Echo.acgi";
  // Half a second past 1766000000; the sample must show the whole second, as in the JSON.
  served.executableMtimeNs = 1766000000500000000;
  served.requestsInProgress = 1;
  served.workers = 2;
  InstanceReport hostile = sampleReport(17, 27612, "/web/a\"b\\c\xFF.acgi");
  hostile.retiring = true;
  FailureReport failures;
  failures.counts = {{"Can not launch", 2}, {"can't send AppleEvent", 1}};
  failures.filesRead = 3;
  FailureTotals totals;
  // The last message matches no entry of kDumpEntryKinds and serves the check near the end that
  // such a count gets no sample.
  totals.counts = {{"Can not launch", 40}, {"other", 2}, {"a kind of a later version", 5}};
  const std::string text = renderMetrics({served, hostile}, failures, true, totals);
  std::map<std::string, Family> families;
  ASSERT_NO_FATAL_FAILURE(readExposition(text, &families));

  const std::string echo = "app=\"/web/Echo.acgi\",pid=\"27559\"";
  // Inside a label value the quote and the backslash are escaped with a backslash, and the byte
  // 0xFF, which is not UTF-8, becomes the three bytes of U+FFFD.
  const std::string odd = "app=\"/web/a\\\"b\\\\c\xEF\xBF\xBD.acgi\",pid=\"27612\"";
  struct Expected {
    const char* name;
    const char* type;
    std::vector<std::string> samples;
  };
  // Every kind of failure entry has its sample, seen or not.
  std::vector<std::string> messages;
  // Built from the table itself, so a new kind needs no change here. The message is put between
  // the quotes as it is, which fits the output as long as no message in the table needs escaping.
  for (const DumpEntryKind& kind : kDumpEntryKinds) {
    messages.push_back("message=\"" + std::string(kind.message) + "\"");
  }
  messages.push_back("message=\"other\"");
  // The samples are compared in order: instances as they were passed in, messages as in the table
  // with "other" last. The second instance has no optional figures and so appears for the start
  // time and retiring alone. A list holding one empty string stands for a single sample without
  // labels.
  const Expected expected[] = {
      {"trvk_collection_success", "gauge", {""}},
      {"trvk_instances", "gauge", {""}},
      {"trvk_instance_start_time_seconds", "gauge", {echo, odd}},
      {"trvk_instance_executable_mtime_seconds", "gauge", {echo}},
      {"trvk_instance_requests_served_total", "counter", {echo}},
      {"trvk_instance_requests_in_progress", "gauge", {echo}},
      {"trvk_instance_resident_memory_bytes", "gauge", {echo}},
      {"trvk_instance_retiring", "gauge", {echo, odd}},
      {"trvk_instance_workers", "gauge", {echo}},
      {"trvk_dump_folder_readable", "gauge", {""}},
      {"trvk_dump_files_recent", "gauge", {""}},
      {"trvk_dump_files_unread", "gauge", {""}},
      {"trvk_failure_entries", "gauge", messages},
      {"trvk_failures_total", "counter", messages},
  };
  // The loop below finds a family that is missing or wrong; this count finds one that is written
  // but not listed above.
  EXPECT_EQ(families.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const auto found = families.find(e.name);
    ASSERT_NE(found, families.end());
    EXPECT_EQ(found->second.type, e.type);
    EXPECT_EQ(found->second.samples, e.samples);
  }
  // Here the values are checked, which Family does not keep. "other" is 0 among the recent entries
  // and 2 in the totals, so the two families must draw on their own sources and not on each other.
  for (const std::string& line : std::vector<std::string>{"trvk_instances 2\n", "trvk_dump_files_recent 3\n",
                           "trvk_collection_success 1\n",
                           "trvk_failure_entries{message=\"Can not launch\"} 2\n",
                           "trvk_failure_entries{message=\"bad application path\"} 0\n",
                           "trvk_failure_entries{message=\"other\"} 0\n",
                           "trvk_failures_total{message=\"Can not launch\"} 40\n",
                           "trvk_failures_total{message=\"bad application path\"} 0\n",
                           "trvk_failures_total{message=\"other\"} 2\n",
                           "trvk_instance_retiring{app=\"/web/Echo.acgi\",pid=\"27559\"} 0\n",
                           "trvk_instance_retiring{" + odd + "} 1\n",
                           "trvk_instance_executable_mtime_seconds{" + echo + "} 1766000000\n",
                           "trvk_instance_workers{" + echo + "} 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The start time says the age; no gauge repeats it.
  EXPECT_EQ(text.find("age_seconds"), std::string::npos);

  // A label the table does not know is left out, so that the label set stays.
  EXPECT_EQ(text.find("a kind of a later version"), std::string::npos);

  // A collection that could not read the registry, the dump folder or the
  // counts says so; counts it could not read have no sample, since a 0
  // would read as a reset of the counter.
  FailureReport unreadable;
  unreadable.folderReadable = false;
  FailureTotals unknown;
  unknown.readable = false;
  // The first three rows each spoil one input (the registry, the folder, the counts) and expect 0;
  // the last spoils none and expects 1. A success flag that overlooked one of the three would fail
  // in its row.
  for (const auto& [registryRead, folder, counts, success] :
       {std::tuple{false, failures, totals, "0"},
        {true, unreadable, totals, "0"},
        {true, failures, unknown, "0"},
        {true, failures, totals, "1"}}) {
    const std::string rendered = renderMetrics({}, folder, registryRead, counts);
    EXPECT_NE(rendered.find("\ntrvk_collection_success " + std::string(success) + "\n"),
              std::string::npos);
    // The brace tells a sample from the # HELP and # TYPE lines. Samples must be there in each row
    // but the third, whose counts are unreadable; an unreadable registry or dump folder does not
    // take them away.
    EXPECT_EQ(rendered.find("\ntrvk_failures_total{") != std::string::npos, counts.readable);
  }
}

// --- Figures of a process -------------------------------------------------------------------

TEST(ResidentBytes, ReadsVmRssInKibibytes) {
  // 3328 kB is 3328 * 1024 = 3407872 bytes. A figure of 0 is a value here, unlike in
  // readInfoAnswer, where 0 means that the application could not tell. The row of twenty nines is
  // above the largest 64-bit number, 18446744073709551615, and must give nothing rather than a
  // wrapped figure; in the last row the label does not begin the line.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Name:\tx\nVmPeak:\t  9000 kB\nVmRSS:\t    3328 kB\nRssAnon:\t 1 kB\n", 3328u * 1024},
      {"VmRSS:\t0 kB\n", 0u},
      {"Name:\tx\nVmRSS:\t 12 kB", 12u * 1024},  // no final line feed
      {"Name:\tkthreadd\nState:\tS\n", std::nullopt},
      {"VmRSS:\t 12 MB\n", std::nullopt},
      {"VmRSS:\t kB\n", std::nullopt},
      {"VmRSS:\t 99999999999999999999 kB\n", std::nullopt},
      {"XVmRSS:\t 12 kB\n", std::nullopt},
  };
  for (const auto& [status, bytes] : cases) {
    EXPECT_EQ(residentBytesFromStatus(status), bytes) << status;
  }
  // The test's own memory changes as it runs, so no exact figure can be expected. Neither of the
  // two pids below names an entry in /proc: 0 is no process there, and INT_MAX is far above the
  // largest pid Linux hands out.
  const std::optional<std::uint64_t> own = residentBytes(getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
  EXPECT_FALSE(residentBytes(0));
  EXPECT_FALSE(residentBytes(INT_MAX));
}

// --- The answer to 'aevt'/'info' -----------------------------------------------------------

// One parameter of an answer: keyword, type and the bytes on the wire.
struct Param {
  AEKeyword keyword;
  DescType type;
  std::string bytes;
};

// The most significant byte comes first, and a size too small for the value keeps its low bytes.
// So bigEndian(0xFFFFFFFF, 4) is -1 when read as a 32-bit signed number, and bigEndian(4, 2) gives
// two bytes, too few for a field that wants four.
std::string bigEndian(std::uint64_t value, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xFF));
  return out;
}

TEST(ReadInfoAnswer, TakesEachFieldThatIsThereAndWellFormed) {
  constexpr std::uint64_t kResident = 5u << 20;
  const Param count{keyDirectObject, typeSInt32, bigEndian(7, 4)};
  const Param inProgress{keyInfoInProgress, typeSInt32, bigEndian(2, 4)};
  const Param resident{keyInfoResidentBytes, typeSInt64, bigEndian(kResident, 8)};
  const Param retiring{keyInfoRetiring, typeBoolean, std::string(1, '\1')};
  const Param workers{keyInfoWorkers, typeSInt32, bigEndian(4, 4)};
  // The params are put into the reply in order, and the optional members are the figures expected
  // afterwards; an empty one means that the field must still be absent after the call.
  struct Case {
    const char* name;
    std::vector<Param> params;
    bool retiringBefore;  // what the registry said
    std::optional<std::int64_t> served, inProgress;
    std::optional<std::uint64_t> resident;
    std::optional<int> workers;
    bool retiring;
  };
  // Retiring is tried in both directions: an answer of true sets it over a registry that said
  // false, while an answer of false leaves the registry's true alone. Each malformed row uses a
  // number that would be plausible if the type, the size or the sign were overlooked.
  const Case cases[] = {
      {"as the SDK answers", {count, inProgress, resident, retiring, workers}, false, 7, 2,
       kResident, 4, true},
      {"an older application: the count alone", {count}, false, 7, {}, {}, {}, false},
      {"the registry's retiring stays", {count, {keyInfoRetiring, typeBoolean, std::string(1, '\0')}},
       true, 7, {}, {}, {}, true},
      {"the largest count", {{keyDirectObject, typeSInt32, bigEndian(INT32_MAX, 4)}}, false,
       INT32_MAX, {}, {}, {}, false},
      {"negative figures are none",
       {{keyDirectObject, typeSInt32, bigEndian(0xFFFFFFFFu, 4)},
        {keyInfoInProgress, typeSInt32, bigEndian(0x80000000u, 4)},
        {keyInfoResidentBytes, typeSInt64, bigEndian(0x8000000000000000u, 8)}},
       false, {}, {}, {}, {}, false},
      {"other types or sizes are none",
       {{keyDirectObject, typeChar, "7"},
        {keyInfoInProgress, typeSInt64, bigEndian(2, 8)},
        {keyInfoResidentBytes, typeSInt32, bigEndian(4096, 4)},
        {keyInfoRetiring, typeSInt32, bigEndian(1, 4)},
        {keyInfoWorkers, typeSInt32, bigEndian(4, 2)}},
       false, {}, {}, {}, {}, false},
      // An application that could not read its own memory says 0.
      {"a resident size of 0 is none", {count, {keyInfoResidentBytes, typeSInt64, bigEndian(0, 8)}},
       false, 7, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppleEvent reply;
    // The reply is put together by hand, without an application or a transport, so that types and
    // sizes the SDK would not send can be tried too.
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
    for (const Param& p : c.params) {
      ASSERT_EQ(AEPutParamPtr(&reply, p.keyword, p.type, p.bytes.data(), Size(p.bytes.size())),
                noErr);
    }
    InstanceReport report;
    report.retiring = c.retiringBefore;
    readInfoAnswer(reply, &report);
    EXPECT_EQ(report.requestsServed, c.served);
    EXPECT_EQ(report.requestsInProgress, c.inProgress);
    EXPECT_EQ(report.residentBytes, c.resident);
    EXPECT_EQ(report.workers, c.workers);
    EXPECT_EQ(report.retiring, c.retiring);
  }
}

TEST(ReplyErrorNumber, ReadsTheHandlersCode) {
  // No value stands for a reply without the parameter, which reads as 0 just like an explicit "0".
  // "12x" must give -1 and not 12: the number has to fill the whole text.
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 0}, {"-1708", -1708}, {"0", 0}, {"12x", -1}};
  for (const auto& [errn, code] : cases) {
    AppleEvent reply;
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
    if (errn) {
      ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, typeChar, errn->data(), Size(errn->size())),
                noErr);
    }
    EXPECT_EQ(replyErrorNumber(reply), code) << errn.value_or("(none)");
  }
  // As the transport writes it: a 'long'.
  AppleEvent reply;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
  // -1708 as 32 bits is 0xFFFFF954, sent as FF FF F9 54. Where long has 64 bits the sign must be
  // carried over on reading, or the result would be 4294965588.
  const std::string code = bigEndian(std::uint32_t(-1708), 4);
  ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, typeSInt32, code.data(), Size(code.size())),
            noErr);
  EXPECT_EQ(replyErrorNumber(reply), -1708);
}

// --- The dump files ------------------------------------------------------------------------------

class DumpFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trvk-report-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Others may read the folder but not write to it, which countRecentFailures accepts;
    // SaysWhyItCannotTrustTheFolder opens it to all writers and is refused.
    chmod(folder_.c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  // Makes a file of the test's user that was last written age seconds ago; with age 0 it keeps the
  // present time.
  std::string write(const std::string& name, const std::string& text, std::time_t age = 0) {
    const std::string path = folder_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement. It has to be closed before
    // utime runs, since a later write of its buffer would set the modification time back to now.
    std::ofstream(path, std::ios::binary) << text;
    if (age > 0) {
      const utimbuf times{std::time(nullptr) - age, std::time(nullptr) - age};
      utime(path.c_str(), &times);
    }
    return path;
  }

  // A message that was not seen has no element in counts, so 0 here means absent.
  static long long count(const FailureReport& report, const std::string& message) {
    for (const FailureCount& c : report.counts) {
      if (c.message == message) return c.entries;
    }
    return 0;
  }

  std::string folder_;
};

TEST_F(DumpFolder, CountsTheRecentFilesOfThisUserOnly) {
  // Of the files in this test only this one and dump_101.txt may be read. The other regular files
  // hold a "Can not launch" entry and the link leads back to this file, so reading one of them by
  // mistake would push that count above 1.
  write("dump_100.txt", "Error: bad application path: /w/a\nError: Can not launch: /w/a\n");
  write("dump_101.txt",
        "Error: Trevisk 1.5\nError setting event parameter, key:cook, value or param:X\n\n"
        "Error: can't send AppleEvent\n\n");
  // Two hours old against a window of one hour; name and owner are right, so the time alone keeps
  // it out.
  write("dump_102.txt", "Error: Can not launch: /w/old\n", 2 * kFailureWindowSeconds);
  write("notes.txt", "Error: Can not launch: /w/b\n");
  write("dump_1x.txt", "Error: Can not launch: /w/c\n");
  // Followed, the link would count the entries of dump_100.txt twice and raise filesRead to 3.
  ASSERT_EQ(symlink((folder_ + "/dump_100.txt").c_str(), (folder_ + "/dump_103.txt").c_str()), 0);
  // A named pipe nobody writes to: opening it for reading must not wait.
  ASSERT_EQ(mkfifo((folder_ + "/dump_104.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder_ + "/dump_105.txt").c_str(), 0700), 0);

  const FailureReport report = countRecentFailures(folder_, std::time(nullptr));
  EXPECT_TRUE(report.folderReadable);
  EXPECT_EQ(report.problem, "");
  EXPECT_EQ(report.filesRead, 2);
  // Files skipped for their name, age or type do not count as unread; that figure is for recent
  // dump files beyond the limit on how many are read.
  EXPECT_EQ(report.filesUnread, 0);
  EXPECT_EQ(count(report, "bad application path"), 1);
  EXPECT_EQ(count(report, "Can not launch"), 1);
  EXPECT_EQ(count(report, "Error setting event parameter"), 1);
  EXPECT_EQ(count(report, "can't send AppleEvent"), 1);
  // The line "Error: Trevisk 1.5" must not count as an entry of its own, or an "other" would make
  // this five.
  EXPECT_EQ(report.counts.size(), 4u);
  // In the order of the table, whatever the order of the files.
  ASSERT_FALSE(report.counts.empty());
  EXPECT_EQ(report.counts.front().message, "bad application path");
}

TEST_F(DumpFolder, ReadsOnlyTheEndOfALargeFile) {
  const std::string early = "Error: can't send AppleEvent\n";
  const std::string late = "Error: param size\n";
  std::string text;
  while (text.size() < 3 * kMaxDumpBytesRead) text += early;
  // The newest entries lie at the very end, so all ten must be found although most of the file is
  // not read.
  for (int i = 0; i < 10; ++i) text += late;
  write("dump_200.txt", text);
  const FailureReport report = countRecentFailures(folder_, std::time(nullptr));
  EXPECT_EQ(count(report, "param size"), 10);
  // Worked through: the tail is 65536 bytes, the ten late lines take 10 * 18 = 180, and the 65356
  // left hold 2253 whole lines of 29 bytes with 19 bytes of a cut one. The two bounds below
  // together allow just 2253, so a cut first line that was counted, or a whole line that was
  // dropped, would fail.
  const long long earlyCount = count(report, "can't send AppleEvent");
  EXPECT_GT(earlyCount, 0);
  // Whole lines within the last kMaxDumpBytesRead bytes only.
  EXPECT_LE(earlyCount * static_cast<long long>(early.size()) +
                10 * static_cast<long long>(late.size()),
            static_cast<long long>(kMaxDumpBytesRead));
  EXPECT_GE((earlyCount + 1) * static_cast<long long>(early.size()) +
                10 * static_cast<long long>(late.size()),
            static_cast<long long>(kMaxDumpBytesRead));
}

TEST_F(DumpFolder, SaysWhyItCannotTrustTheFolder) {
  write("dump_300.txt", "Error: Can not launch: /w/a\n");
  // Once anyone may write to the folder its files prove nothing about trvk, so the good file in it
  // is not counted and the report has a problem instead of figures.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  FailureReport report = countRecentFailures(folder_, std::time(nullptr));
  EXPECT_FALSE(report.folderReadable);
  EXPECT_NE(report.problem.find(folder_ + " is not a real directory"), std::string::npos)
      << report.problem;
  EXPECT_TRUE(report.counts.empty());

  // A missing folder is the normal state before the first failure: readable, with nothing in it,
  // and not an error.
  report = countRecentFailures(folder_ + "/absent", std::time(nullptr));
  EXPECT_TRUE(report.folderReadable);
  EXPECT_EQ(report.filesRead, 0);
}

// --- trvkctl list --json and metrics, with live instances ----------------------------------------

class LiveInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trvk-report-dump-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dump_ = pattern;
  }
  void TearDown() override {
    // The applications stay resident after the request that launched them, so they have to be
    // ended here. One test also leaves its application stopped, hence the SIGCONT after the kill.
    for (pid_t pid : site_.applications()) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
    std::system(("rm -rf '" + dump_ + "'").c_str());
  }

  // Copies the echo application under name, which may hold any byte but
  // '/', a NUL and a line feed.
  std::string installEcho(const std::string& name) {
    const std::string path = site_.docs() + "/" + name;
    std::ifstream from(TRVK_ECHO_BINARY, std::ios::binary);
    std::ofstream(path, std::ios::binary) << from.rdbuf();
    // The stream creates the file without execute permission, and trvk could not launch it that
    // way.
    chmod(path.c_str(), 0755);
    return path;
  }

  // Hands trvk the same dump folder that trvkctl reads below. The runner still moves a run's dump
  // file into the result's dump member, so a test that wants it counted has to write it back.
  e2e::CgiResult request(const std::string& name) {
    return site_.run(name, {{"REQUEST_METHOD", "GET"}, {"TRVK_DUMP_DIR", dump_}});
  }

  // With the site's runtime folder and this test's dump folder, trvkctl sees the instances and
  // failures of this test and not those of the machine it runs on.
  e2e::CgiResult trvkctl(const std::vector<std::string>& args) {
    return e2e::runProgram(TRVKCTL_BINARY,
                           {"TRVK_RUNTIME_DIR=" + site_.runtime(), "TRVK_DUMP_DIR=" + dump_,
                            "PATH=/usr/local/bin:/usr/bin:/bin"},
                           "", 60000, args);
  }

  // Walks the registry from kNoProcess on and returns the first entry with this bundle path. An
  // entry whose lookup fails is passed over, as it may have gone since the walk named it. When
  // nothing matches the result is a default entry, so callers check that the pid is above 0 before
  // they use it.
  static RegisteredProcess entryOf(const std::string& bundle) {
    ProcessSerialNumber psn{0, kNoProcess};
    while (GetNextProcess(&psn) == noErr) {
      RegisteredProcess entry;
      if (lookupProcess(psn, &entry) == noErr && entry.bundlePath == bundle) return entry;
    }
    return {};
  }

  e2e::Site site_;
  std::string dump_;
};

// Runs text through a command on standard input; its exit status and what it said.
e2e::CgiResult pipeThrough(const std::string& program, const std::vector<std::string>& args,
                           const std::string& text) {
  return e2e::runProgram(program, {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8"}, text,
                         60000, args);
}

// Looks in the same three directories that pipeThrough passes as PATH, and gives an empty string
// when none has the program.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

TEST_F(LiveInstances, ListJsonAndMetricsShowEveryInstance) {
  const std::string hostile = "Qu\"ote\\ <b>&amp; \x01 Zo\xC3\xAB.acgi";
  const std::string names[] = {"Echo.acgi", "Other.acgi", hostile, "Stopped.acgi"};
  for (const std::string& name : names) {
    installEcho(name);
    // The first request launches the application and is served by it, so each one starts with a
    // count of 1; the two further requests below bring Echo.acgi to 3.
    ASSERT_EQ(request(name).exitStatus, 0);
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(request("Echo.acgi").exitStatus, 0);
  // One that cannot answer in time reports no count.
  const RegisteredProcess stopped = entryOf(site_.docs() + "/Stopped.acgi");
  // Must hold before the signal is sent: kill with a pid of 0 would stop the test's own process
  // group.
  ASSERT_GT(stopped.pid, 0);
  ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
  // Two failures in the dump log, put back where trvk wrote them (the
  // runner takes each run's dump file away).
  const e2e::CgiResult missing = request("Missing.acgi");
  ASSERT_NE(missing.dump, "");
  std::ofstream(dump_ + "/dump_" + std::to_string(missing.pid) + ".txt") << missing.dump;

  const e2e::CgiResult list = trvkctl({"list", "--json"});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  Json parsed;
  ASSERT_TRUE(e2e::parseJson(list.out, &parsed)) << list.out;
  ASSERT_EQ(parsed.kind, Json::Kind::array);
  ASSERT_EQ(parsed.array.size(), std::size(names)) << list.out;
  // Six lines for four instances. The name with the control byte adds none, since what JSON
  // forbids is escaped.
  EXPECT_EQ(lines(list.out).size(), std::size(names) + 2);
  // -1 marks the stopped instance, whose count must be null and not a number.
  const std::map<std::string, int> served = {
      {"Echo.acgi", 3}, {"Other.acgi", 1}, {hostile, 1}, {"Stopped.acgi", -1}};
  std::set<std::string> seen;
  for (const Json& object : parsed.array) {
    EXPECT_EQ(keys(object), kInstanceFields);
    const std::string bundle = object["bundle"].string;
    // rfind from position 0 finds the folder just at the start of the path, which makes the substr
    // below cut off the right part.
    ASSERT_EQ(bundle.rfind(site_.docs() + "/", 0), 0u) << bundle;
    const std::string name = bundle.substr(site_.docs().size() + 1);
    SCOPED_TRACE(name);
    seen.insert(name);
    const RegisteredProcess entry = entryOf(bundle);
    ASSERT_GT(entry.pid, 0);
    EXPECT_EQ(object["pid"].number, entry.pid);
    EXPECT_EQ(object["psn"].string, std::to_string(entry.psn.highLongOfPSN) + "." +
                                        std::to_string(entry.psn.lowLongOfPSN));
    EXPECT_EQ(object["started"].number, double(entry.started));
    EXPECT_EQ(object["age_seconds"].kind, Json::Kind::number);
    // What the registry holds: the file it runs and that file's time, in
    // seconds; whether it retires.
    struct stat file {};
    // The installed application is a single file, so the bundle path is also the file that runs;
    // executable and its time can be checked against that one path.
    ASSERT_EQ(stat(bundle.c_str(), &file), 0);
    EXPECT_EQ(object["executable"].string, bundle);
    EXPECT_EQ(object["executable_mtime"].number, double(file.st_mtime));
    ASSERT_EQ(object["retiring"].kind, Json::Kind::boolean);
    EXPECT_FALSE(object["retiring"].boolean);
    // As it answers, or from /proc when it does not.
    EXPECT_EQ(object["resident_bytes"].kind, Json::Kind::number);
    EXPECT_GT(object["resident_bytes"].number, 0);
    if (served.at(name) < 0) {
      for (const char* absent : {"requests_served", "requests_in_progress", "workers"}) {
        EXPECT_EQ(object[absent].kind, Json::Kind::null) << absent;
      }
    } else {
      // The counts equal the requests made above although trvkctl has just asked for
      // 'aevt'/'info': the question is not counted as a request, neither as served nor as in
      // progress.
      EXPECT_EQ(object["requests_served"].number, served.at(name));
      EXPECT_EQ(object["requests_in_progress"].number, 0);
      EXPECT_EQ(object["workers"].number, 1);
    }
  }
  // With four objects in the array, four different names mean that no instance is listed twice.
  EXPECT_EQ(seen.size(), std::size(names));
  EXPECT_EQ(seen.count(hostile), 1u);
  // A strict reader takes it too, as UTF-8.
  const e2e::CgiResult strict = pipeThrough(
      findProgram("python3"),
      {"-c", "import json,sys; json.loads(sys.stdin.buffer.read().decode('utf-8'))"}, list.out);
  EXPECT_EQ(strict.exitStatus, 0) << strict.err;

  const e2e::CgiResult metrics = trvkctl({"metrics"});
  ASSERT_EQ(metrics.exitStatus, 0) << metrics.err;
  EXPECT_EQ(metrics.err, "");
  std::map<std::string, Family> families;
  ASSERT_NO_FATAL_FAILURE(readExposition(metrics.out, &families));
  EXPECT_NE(metrics.out.find("\ntrvk_instances 4\n"), std::string::npos) << metrics.out;
  const RegisteredProcess echo = entryOf(site_.docs() + "/Echo.acgi");
  const std::string echoLabels =
      "{app=\"" + echo.bundlePath + "\",pid=\"" + std::to_string(echo.pid) + "\"}";
  // Still 3 after a second round of questions, so collecting metrics does not move the counter
  // that it reports.
  EXPECT_NE(metrics.out.find("\ntrvk_instance_requests_served_total" + echoLabels + " 3\n"),
            std::string::npos)
      << metrics.out;
  // Three samples and not four: the stopped instance gives no answer, and its figures are left
  // out, not written as 0. Memory comes from /proc for it, and the file's time and retiring from
  // the registry, so those families have all four.
  EXPECT_EQ(families.at("trvk_instance_requests_served_total").samples.size(), 3u);
  EXPECT_EQ(families.at("trvk_instance_requests_in_progress").samples.size(), 3u);
  EXPECT_EQ(families.at("trvk_instance_workers").samples.size(), 3u);
  EXPECT_EQ(families.at("trvk_instance_resident_memory_bytes").samples.size(), 4u);
  EXPECT_EQ(families.at("trvk_instance_executable_mtime_seconds").samples.size(), 4u);
  EXPECT_EQ(families.at("trvk_instance_retiring").samples.size(), 4u);
  EXPECT_NE(metrics.out.find("\ntrvk_instance_retiring" + echoLabels + " 0\n"), std::string::npos);
  EXPECT_NE(metrics.out.find("\ntrvk_failure_entries{message=\"bad application path\"} 1\n"),
            std::string::npos)
      << metrics.out;
  EXPECT_NE(metrics.out.find("\ntrvk_failure_entries{message=\"Can not launch\"} 1\n"),
            std::string::npos);
  // The one missing application left one file with two entries, which is why this is 1 while two
  // kinds of entry are counted.
  EXPECT_NE(metrics.out.find("\ntrvk_dump_files_recent 1\n"), std::string::npos);

  const std::string promtool = findProgram("promtool");
  // The skip comes last, after the test's own checks have run, so a machine without promtool loses
  // just this second opinion.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (apt-get install prometheus)";
  const e2e::CgiResult check = pipeThrough(promtool, {"check", "metrics"}, metrics.out);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

// An application of an older make: it registers without the file it runs
// (as under a path that names no executable) and answers 'aevt'/'info' with
// the count alone.
TEST_F(LiveInstances, AnOlderApplicationListsWithTheCountAlone) {
  // Without execute permission the path names no program, which is what leaves executablePath
  // empty in the registry entry checked below.
  const std::string bundle = site_.write("Older.acgi", "no program\n", 0644);
  const pid_t older = fork();
  ASSERT_GE(older, 0);
  if (older == 0) {
    EventListener listener;
    // The child leaves through _exit here and below, so that it does not run the exit handlers or
    // write out the buffers it shares by copy with the test process.
    if (listener.open(bundle) != noErr) _exit(1);
    // Handles the information event and refuses the rest with errAEEventNotHandled. The four bytes
    // are a big-endian 5, the count expected in the JSON and in the table; leaving out the other
    // parameters is what makes this answer an old one.
    const auto answer = [](const AppleEvent& event, AppleEvent* reply) -> OSErr {
      AEEventClass eventClass = 0;
      AEEventID eventID = 0;
      AEReturnID returnID = 0;
      AETransactionID transactionID = 0;
      if (AEGetEventIDs(&event, &eventClass, &eventID, &returnID, &transactionID) != noErr ||
          eventClass != kCoreEventClass || eventID != kAEApplicationInfo) {
        return errAEEventNotHandled;
      }
      const unsigned char count[4] = {0, 0, 0, 5};
      return AEPutParamPtr(reply, keyDirectObject, typeSInt32, count, Size(sizeof count));
    };
    _exit(listener.run(answer, EventLoopOptions{}) == noErr ? 0 : 1);
  }
  RegisteredProcess entry;
  // The child registers in its own time after the fork, so the entry is waited for: at most 500
  // times 10 ms, about 5 seconds. The pid check after the loop tells a found entry from a wait
  // that ran out.
  for (int i = 0; i < 500 && findProcessByPID(older, &entry) != noErr; ++i) usleep(10000);
  ASSERT_EQ(entry.pid, older);
  ASSERT_EQ(entry.executablePath, "");

  // All three outputs are taken while the child lives, and it is killed and reaped before they are
  // judged. A failed ASSERT returns from the test at once and would otherwise leave the child
  // running.
  const e2e::CgiResult list = trvkctl({"list", "--json"});
  const e2e::CgiResult metrics = trvkctl({"metrics"});
  const e2e::CgiResult table = trvkctl({"list"});
  kill(older, SIGKILL);
  waitpid(older, nullptr, 0);
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  Json parsed;
  ASSERT_TRUE(e2e::parseJson(list.out, &parsed)) << list.out;
  ASSERT_EQ(parsed.array.size(), 1u) << list.out;
  const Json& object = parsed[0];
  EXPECT_EQ(keys(object), kInstanceFields);
  EXPECT_EQ(object["pid"].number, older);
  EXPECT_EQ(object["requests_served"].number, 5);
  for (const char* absent : {"executable", "executable_mtime", "requests_in_progress", "workers"}) {
    EXPECT_EQ(object[absent].kind, Json::Kind::null) << absent;
  }
  // Its memory from /proc; whether it retires from the registry.
  EXPECT_GT(object["resident_bytes"].number, 0);
  ASSERT_EQ(object["retiring"].kind, Json::Kind::boolean);
  EXPECT_FALSE(object["retiring"].boolean);

  ASSERT_EQ(metrics.exitStatus, 0) << metrics.err;
  std::map<std::string, Family> families;
  ASSERT_NO_FATAL_FAILURE(readExposition(metrics.out, &families));
  EXPECT_EQ(families.at("trvk_instance_requests_served_total").samples.size(), 1u);
  EXPECT_EQ(families.at("trvk_instance_resident_memory_bytes").samples.size(), 1u);
  // The lookup with at() also shows that these families are still announced when no instance has a
  // figure for them.
  for (const char* none : {"trvk_instance_requests_in_progress", "trvk_instance_workers",
                           "trvk_instance_executable_mtime_seconds"}) {
    EXPECT_TRUE(families.at(none).samples.empty()) << none;
  }

  // The table: BUSY and VERSION "-", RSS from /proc, not retiring.
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  // After the pid come the age, the 5 requests, BUSY, the memory with its unit, VERSION, "no" for
  // retiring and the path. The path goes into the pattern unescaped, so its full stops match any
  // character.
  EXPECT_TRUE(std::regex_search(
      table.out, std::regex(" " + std::to_string(older) + " +[0-9]+s +5 +- +[0-9.]+[KMG] +- +no +" +
                            bundle + "\n")))
      << table.out;
}

// What `reload` changes: the instance says it retires, in every report.
TEST_F(LiveInstances, ReloadShowsTheInstanceRetiring) {
  installEcho("Echo.acgi");
  ASSERT_EQ(request("Echo.acgi").exitStatus, 0);
  // Read before the reload, so that the pid compared afterwards proves that the same process is
  // listed and not a successor.
  const RegisteredProcess echo = entryOf(site_.docs() + "/Echo.acgi");
  ASSERT_GT(echo.pid, 0);
  const e2e::CgiResult reload = trvkctl({"reload", echo.bundlePath});
  ASSERT_EQ(reload.exitStatus, 0) << reload.err;
  // It still answers for a grace period, as a retiring instance.
  const e2e::CgiResult list = trvkctl({"list", "--json"});
  const e2e::CgiResult metrics = trvkctl({"metrics"});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  Json parsed;
  ASSERT_TRUE(e2e::parseJson(list.out, &parsed)) << list.out;
  ASSERT_EQ(parsed.array.size(), 1u) << list.out;
  const Json& object = parsed[0];
  EXPECT_EQ(object["pid"].number, echo.pid);
  ASSERT_EQ(object["retiring"].kind, Json::Kind::boolean);
  EXPECT_TRUE(object["retiring"].boolean);
  // One request was made, and the reload has not added to it.
  EXPECT_EQ(object["requests_served"].number, 1);
  EXPECT_EQ(object["requests_in_progress"].number, 0);
  EXPECT_EQ(object["executable_mtime"].kind, Json::Kind::number);
  EXPECT_GT(object["resident_bytes"].number, 0);
  const std::string labels =
      "{app=\"" + echo.bundlePath + "\",pid=\"" + std::to_string(echo.pid) + "\"}";
  EXPECT_NE(metrics.out.find("\ntrvk_instance_retiring" + labels + " 1\n"), std::string::npos)
      << metrics.out;
}

TEST_F(LiveInstances, EmptyRegistryAndUntrustedDumpFolder) {
  e2e::CgiResult list = trvkctl({"list", "--json"});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_EQ(list.out, "[\n]\n");

  ASSERT_EQ(chmod(dump_.c_str(), 0777), 0);
  const e2e::CgiResult metrics = trvkctl({"metrics"});
  // The figures still go out; the folder's state shows in them and on
  // standard error.
  EXPECT_EQ(metrics.exitStatus, 0);
  EXPECT_NE(metrics.out.find("\ntrvk_instances 0\n"), std::string::npos) << metrics.out;
  EXPECT_NE(metrics.out.find("\ntrvk_dump_folder_readable 0\n"), std::string::npos);
  EXPECT_NE(metrics.err.find("trvkctl: metrics: the dump folder " + dump_), std::string::npos)
      << metrics.err;
  chmod(dump_.c_str(), 0700);
}

// The counter of failures through the real trvk: each failing request adds
// its entries once, and the count stays when the dump files go and while
// the dump folder is full, where no file is written.
TEST_F(LiveInstances, FailuresTotalOnlyGrows) {
  // Fills families and returns the text as well. It uses EXPECT throughout, since a function that
  // returns a value cannot hold an ASSERT.
  const auto collect = [&](std::map<std::string, Family>* families) {
    const e2e::CgiResult metrics = trvkctl({"metrics"});
    EXPECT_EQ(metrics.exitStatus, 0) << metrics.err;
    EXPECT_EQ(metrics.err, "");
    EXPECT_NE(metrics.out.find("\ntrvk_collection_success 1\n"), std::string::npos);
    // The map is reused from one collection to the next; left full, it would make readExposition
    // report a second # HELP for each family.
    families->clear();
    readExposition(metrics.out, families);
    return metrics.out;
  };
  // The line feeds at both ends make the match cover a whole line, so that a search for the value
  // 5 does not succeed on 50.
  const auto sample = [](const std::string& family, const char* message, int value) {
    return "\n" + family + "{message=\"" + message + "\"} " + std::to_string(value) + "\n";
  };
  // Before the first failure there is no counts file, and the counter must start with samples of
  // 0, not without samples: the later comparison of label sets rests on that.
  std::map<std::string, Family> before;
  const std::string none = collect(&before);
  EXPECT_EQ(before.at("trvk_failures_total").type, "counter");
  EXPECT_NE(none.find(sample("trvk_failures_total", "Can not launch", 0)), std::string::npos)
      << none;

  constexpr int kFailing = 5;
  for (int i = 0; i < kFailing; ++i) {
    const e2e::CgiResult missing = request("Missing-" + std::to_string(i) + ".acgi");
    EXPECT_NE(missing.dump, "");
    // The runner takes each run's dump file away: put it back, as trvk left it.
    std::ofstream(dump_ + "/dump_" + std::to_string(missing.pid) + ".txt") << missing.dump;
  }
  std::map<std::string, Family> counted;
  const std::string after = collect(&counted);
  // Each of the five requests writes both messages once, so the recent entries and the totals
  // agree at 5 here; they part once the files are gone.
  for (const char* family : {"trvk_failure_entries", "trvk_failures_total"}) {
    for (const char* message : {"bad application path", "Can not launch"}) {
      EXPECT_NE(after.find(sample(family, message, kFailing)), std::string::npos)
          << family << " " << message << "\n" << after;
    }
  }
  EXPECT_NE(after.find(sample("trvk_failures_total", "other", 0)), std::string::npos);
  // The label set is the same whatever has failed.
  EXPECT_EQ(counted.at("trvk_failures_total").samples, before.at("trvk_failures_total").samples);

  // The dump files removed by a clean, once they are old: the recent
  // entries are gone, the count stays.
  const std::time_t old = std::time(nullptr) - 8 * 24 * 60 * 60;
  for (const auto& item : std::filesystem::directory_iterator(dump_)) {
    const utimbuf times{old, old};
    ASSERT_EQ(utime(item.path().c_str(), &times), 0);
  }
  const e2e::CgiResult clean = trvkctl({"clean"});
  EXPECT_NE(clean.out.find("removed " + std::to_string(kFailing) + " old dump files"),
            std::string::npos)
      << clean.out << clean.err;
  std::string removed = collect(&counted);
  EXPECT_NE(removed.find(sample("trvk_failure_entries", "Can not launch", 0)), std::string::npos);
  EXPECT_NE(removed.find(sample("trvk_failures_total", "Can not launch", kFailing)),
            std::string::npos)
      << removed;

  // A full dump folder takes no file, and the failures still count.
  for (std::size_t i = 0; i < kMaxDumpFiles; ++i) {
    // Takes up all kMaxDumpFiles places under names of the dump files' own form. The empty dump of
    // the next request shows that no further file was written.
    std::ofstream(dump_ + "/dump_" + std::to_string(1000000 + i) + ".txt") << "x\n";
  }
  const e2e::CgiResult unwritten = request("Missing-full.acgi");
  EXPECT_EQ(unwritten.dump, "");
  // With no file to take it, the entry still reaches standard error, and the totals below go from
  // 5 to 6.
  EXPECT_NE(unwritten.err.find("Error: Can not launch: "), std::string::npos) << unwritten.err;
  const std::string full = collect(&counted);
  EXPECT_NE(full.find(sample("trvk_failures_total", "Can not launch", kFailing + 1)),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(sample("trvk_failures_total", "bad application path", kFailing + 1)),
            std::string::npos);

  const std::string promtool = findProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (apt-get install prometheus)";
  const e2e::CgiResult check = pipeThrough(promtool, {"check", "metrics"}, full);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

// Counts that cannot be trusted are not shown, and the collection says so.
TEST_F(LiveInstances, CorruptFailureCountsAreNamed) {
  const std::string file = site_.runtime() + "/" + kFailureCountsFile;
  std::ofstream(file) << "not counts\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const e2e::CgiResult missing = request("Missing.acgi");
  // The failure is still written to the dump log, so counts that do not parse cost the request
  // nothing but its place in the totals.
  EXPECT_NE(missing.dump, "");
  const e2e::CgiResult metrics = trvkctl({"metrics"});
  EXPECT_EQ(metrics.exitStatus, 0);
  EXPECT_NE(metrics.out.find("\ntrvk_collection_success 0\n"), std::string::npos) << metrics.out;
  // The family stays announced while its samples are gone; the brace in the next search keeps it
  // from matching this very line.
  EXPECT_NE(metrics.out.find("# TYPE trvk_failures_total counter\n"), std::string::npos);
  EXPECT_EQ(metrics.out.find("\ntrvk_failures_total{"), std::string::npos) << metrics.out;
  EXPECT_NE(metrics.err.find("trvkctl: metrics: the failure counts " + file + " are no such file"),
            std::string::npos)
      << metrics.err;
  // The request left the file as it found it.
  std::ifstream in(file);
  // trvk must neither repair nor replace a file it cannot read as counts, since that would start
  // the counter again from 0.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not counts\n");
}

TEST_F(LiveInstances, CommandLineErrors) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"list", "--frob"}, "list takes no arguments but --json"},
      {{"list", "--json", "x"}, "list takes no arguments but --json"},
      {{"metrics", "x"}, "metrics takes no arguments"},
  };
  for (const auto& [args, message] : cases) {
    const e2e::CgiResult run = trvkctl(args);
    // A usage error has an exit status of its own, 2, and prints nothing on standard output, so a
    // script that collects the output does not take the message for data.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace trvk::report
