// Several large uploads at once, through trvk, to one resident application:
// its frame budget keeps the application's memory near one upload instead of
// all of them, and each upload is answered for its own bytes.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"

namespace trvk::e2e {
namespace {

#ifndef TRVK_E2E_SANITIZED
constexpr std::size_t kBodyBytes = 200'000'000;
#else
// Under the sanitizers eight trvk runs take longer than the application's
// frame time-out to hand over 200 MB each on two cores; the bytes are still
// checked, at a tenth of the size.
constexpr std::size_t kBodyBytes = 20'000'000;
#endif
constexpr int kUploads = 8;
// Every upload is a window of one buffer, this much further on than the last:
// eight different bodies for the memory of one.
constexpr std::size_t kShift = 4099;

// What trvk_testapp's mode=digest answers for body.
std::string digestOf(std::string_view body) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : body) hash = (hash ^ std::uint8_t(byte)) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(body.size()) + " " + hex;
}

// Bytes no shifted window repeats.
std::string noiseOf(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = char(x >> 56);
  }
  return bytes;
}

// The process's peak resident memory, in kB; -1 when unread.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LargeUploadsTest, EightAtOnceKeepTheApplicationNearOneUpload) {
  Site site;
  site.install(TRVK_TESTAPP_BINARY, "Uploads.acgi");
  const CgiResult first =
      site.run("Uploads.acgi", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mode=digest"}});
  ASSERT_NE(first.out.find(digestOf("")), std::string::npos) << first.out << first.dump;
  const std::vector<pid_t> apps = site.applications();
  ASSERT_EQ(apps.size(), 1u);
  const long before = peakResidentKiB(apps[0]);
  ASSERT_GT(before, 0);

  const std::string noise = noiseOf(kBodyBytes + kUploads * kShift);
  std::vector<CgiResult> results(kUploads);
  std::vector<std::thread> posts;
  for (int i = 0; i < kUploads; ++i) {
    posts.emplace_back([&, i] {
      results[i] = site.run("Uploads.acgi",
                            {{"REQUEST_METHOD", "POST"},
                             {"QUERY_STRING", "mode=digest"},
                             {"CONTENT_TYPE", "application/octet-stream"},
                             {"CONTENT_LENGTH", std::to_string(kBodyBytes)}},
                            std::string_view(noise).substr(i * kShift, kBodyBytes));
    });
  }
  for (std::thread& post : posts) post.join();

  for (int i = 0; i < kUploads; ++i) {
    const Response response = parseResponse(results[i].out);
    EXPECT_EQ(response.body, digestOf(std::string_view(noise).substr(i * kShift, kBodyBytes)))
        << "upload " << i << ": " << results[i].out.substr(0, 300) << results[i].dump;
  }
  EXPECT_EQ(site.applications(), apps) << "one instance took every upload";
#ifndef TRVK_E2E_SANITIZED
  // The sanitizers' shadow memory and quarantine make a resident figure
  // that says nothing about the budget.
  // Room for one upload in the frame being read, its decoded copy for the
  // handler, and what the budget (64 MiB) holds of the others. Buffered side
  // by side, eight would need 1.6 GB.
  constexpr long kPeakBoundKiB = long(3 * kBodyBytes / 1024);
  const long peak = peakResidentKiB(apps[0]);
  EXPECT_LT(peak, kPeakBoundKiB) << "peak resident memory, kB (before the uploads: " << before
                                 << ")";
#endif
}

}  // namespace
}  // namespace trvk::e2e
