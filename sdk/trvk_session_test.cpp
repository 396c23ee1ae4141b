/*
 * Checks signed session cookies from both ends: signSession turns values into a payload, a hex
 * issue time and a signature joined by dots, and unsignSession gives them back when key, cookie
 * name and age fit, else null. The cookie tests pass the time in as an argument, so no result
 * depends on the clock. The remaining tests write key files into a temporary folder and read them
 * back, and follow the modified flag of a Session held in memory.
 */
#include "sdk/trvk_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace trvk::sdk {
namespace {

const std::vector<std::string> kKeys = {"a key for the tests, not for a site"};
// The same number stands in hex as the middle part of kPythonCookie, under that cookie's
// signature, so neither can change without signing the cookie anew.
constexpr std::int64_t kNow = 0x6b3a20f7;

// Signed by the Python SDK's trvk.session.sign with kKeys at kNow: the two
// SDKs read each other's cookies.
constexpr std::string_view kPythonCookie =
    "eyJ1c2VyIjoiYWRhIiwibiI6MywiY2l0eSI6IlpcdTAwZmNyaWNoIn0.6b3a20f7."
    "1DtRfKxfH6aHY1EgwUnHVLD3QGaS2Ta7fJrU2HwGIRo";

TEST(SessionCookieTest, ReadsWhatItSignsAndWhatThePythonSdkSigns) {
  std::string error;
  const nlohmann::json values = {{"user", "ada"}, {"n", 3}, {"city", "Z\xc3\xbcrich"}};
  const std::string cookie = signSession(values, kKeys, "session", kNow, &error);
  EXPECT_EQ(error, "");
  // The age here equals the allowed 60 seconds exactly, which pins the limit as inclusive; the
  // refusal one second beyond a limit is tested below.
  EXPECT_EQ(unsignSession(cookie, kKeys, "session", 60, kNow + 60), values);
  EXPECT_EQ(unsignSession(kPythonCookie, kKeys, "session", 60, kNow), values);
}

TEST(SessionCookieTest, RefusesATamperedAnOldAndAForeignCookie) {
  std::string error;
  const std::string cookie = signSession({{"user", "ada"}}, kKeys, "session", kNow, &error);
  std::string payload = cookie;
  // Picks a letter that surely differs from the one in place. A fixed letter could match it, and
  // the case would then test an unchanged cookie.
  payload[1] = payload[1] == 'y' ? 'z' : 'y';
  std::string signature = cookie;
  signature.back() = signature.back() == 'A' ? 'B' : 'A';
  // Every text here must give null, not an exception. The time case swaps nine characters for nine
  // and moves the time by one second under the old signature; the last case adds the whole limit
  // in letters, so it is too long whatever the cookie's own length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"payload changed", payload},
      {"signature changed", signature},
      {"issued changed", std::string(cookie).replace(cookie.find(".6b3a20f7"), 9, ".6b3a20f8")},
      {"no signature", cookie.substr(0, cookie.rfind('.'))},
      {"a fourth part", cookie + ".x"},
      {"empty", ""},
      {"issued no hex", "e30.zz.x"},
      {"longer than a browser keeps", cookie + std::string(kMaxSessionCookieBytes, 'A')},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_TRUE(unsignSession(text, kKeys, "session", 3600, kNow).is_null()) << what;
  }
  // One second past the 3600 allowed.
  EXPECT_TRUE(unsignSession(cookie, kKeys, "session", 3600, kNow + 3601).is_null()) << "too old";
  EXPECT_TRUE(unsignSession(cookie, kKeys, "session", 3600, kNow - 61).is_null()) << "from ahead";
  // The name given when signing must be given again when reading, so a value signed for one cookie
  // cannot serve as another.
  EXPECT_TRUE(unsignSession(cookie, kKeys, "other", 3600, kNow).is_null()) << "another cookie's";
  EXPECT_TRUE(unsignSession(cookie, {"another key of enough bytes"}, "session", 3600, kNow).is_null());
  // A signed value that is no object is no session.
  EXPECT_TRUE(unsignSession(signSession(nlohmann::json::array(), kKeys, "session", kNow, &error), kKeys,
                            "session", 3600, kNow)
                  .is_null());
}

TEST(SessionCookieTest, RotatesKeysTheFirstSigningAndEveryOneVerifying) {
  std::string error;
  const std::string old = signSession({{"user", "ada"}}, kKeys, "session", kNow, &error);
  // The front key signs and all of them verify. Old cookies therefore still read after the new key
  // is put in front, while a reader that has just the old key refuses fresh ones.
  const std::vector<std::string> rotated = {"the new key, put in front", kKeys[0]};
  EXPECT_EQ(unsignSession(old, rotated, "session", 60, kNow)["user"], "ada");
  const std::string fresh = signSession({{"user", "bob"}}, rotated, "session", kNow, &error);
  EXPECT_TRUE(unsignSession(fresh, kKeys, "session", 60, kNow).is_null());
  EXPECT_EQ(unsignSession(fresh, {rotated[0]}, "session", 60, kNow)["user"], "bob");
  EXPECT_EQ(signSession({{"a", 1}}, {}, "session", kNow, &error), "");
  EXPECT_NE(error, "");
}

TEST(SessionKeysTest, ReadsKeysAndKeyFilesAndRefusesShortKeys) {
  // mkdtemp writes the final name over the X letters, so this has to be a writable array.
  char folder[] = "/tmp/trvk-keys-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/app.key";
  EXPECT_EQ(newSessionKeyFile(file), "");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(newSessionKeyFile(file), "") << "an existing file is not replaced";
  // Adds a line break, blanks around the key and a CR LF ending. Three keys are expected below, so
  // an empty line must not count as a key and the blanks must be trimmed.
  std::ofstream(file, std::ios::app) << "\n  an older key, still accepted \r\n";

  std::string error;
  // The key from the code comes before those of the file, and the first key is the one that signs.
  const std::vector<std::string> keys = readSessionKeys({"a key given in the code"}, file, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "a key given in the code");
  EXPECT_EQ(keys[1].size(), 64u);
  EXPECT_EQ(keys[2], "an older key, still accepted");

  EXPECT_TRUE(readSessionKeys({"short"}, "", &error).empty());
  EXPECT_NE(error.find("fewer than 16"), std::string::npos) << error;
  // Emptied so that the check below proves that the missing file set the message itself.
  error.clear();
  EXPECT_TRUE(readSessionKeys({}, std::string(folder) + "/none", &error).empty());
  EXPECT_NE(error, "");
  std::filesystem::remove_all(folder);
}

TEST(SessionTest, MarksEveryChange) {
  Session s({{"user", "ada"}}, true);
  EXPECT_FALSE(s.modified());
  EXPECT_EQ(s.value("user"), "ada");
  EXPECT_EQ(s.value("none", "-"), "-");
  EXPECT_TRUE(s.get("none").is_null());
  // Removing a name that is not there is no change, so the flag stays false.
  s.remove("none");
  EXPECT_FALSE(s.modified());
  s.set("n", 1);
  EXPECT_TRUE(s.modified());
  // value gives text only: the stored number 1 yields the fallback, not "1".
  EXPECT_EQ(s.value("n", "not a text"), "not a text");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.hadCookie());
  EXPECT_TRUE(sameSecret("correct horse", "correct horse"));
  EXPECT_FALSE(sameSecret("correct horse", "correct horsE"));
  EXPECT_FALSE(sameSecret("correct horse", "correct"));
}

}  // namespace
}  // namespace trvk::sdk
