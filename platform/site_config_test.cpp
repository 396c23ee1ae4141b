/*
 * Tests the reading of the site file that names the runtime, dump and log folders. parseSiteConfig
 * gets text in memory, readSiteConfig real files in a scratch folder, and siteConfigPath an
 * environment changed for one scope at a time. Refusals are told apart by the text left in why, so
 * a message reworded in the reader has to be reworded here too.
 */
#include "platform/site_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/scratch_dir.h"

namespace trvk {
namespace {

TEST(SiteConfig, ReadsTheFolders) {
  struct Case {
    const char* text;
    SiteConfig config;
  };
  const Case cases[] = {
      {"TRVK_RUNTIME_DIR=/run/trvk-www-data\nTRVK_DUMP_DIR=/tmp/trvk\nTRVK_LOG_DIR=/var/log/trvk\n",
       {"/run/trvk-www-data", "/tmp/trvk", "/var/log/trvk"}},
      // Comments, blank lines, quotes and spaces around a line, a CRLF end,
      // no final line feed, a name of a later version.
      {"# the site\n\n  TRVK_RUNTIME_DIR=\"/run/a b\"  \r\nTRVK_LATER=x\nTRVK_DUMP_DIR='/d'",
       {"/run/a b", "/d", ""}},
      // The last word on a name counts, as in the shell.
      {"TRVK_LOG_DIR=/one\nTRVK_LOG_DIR=/two\n", {"", "", "/two"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each case: folders a text does not name are expected empty, and a value left from
    // the case before would spoil that.
    SiteConfig config;
    std::string why;
    ASSERT_TRUE(parseSiteConfig(c.text, &config, &why)) << why;
    EXPECT_EQ(config.runtimeDir, c.config.runtimeDir);
    EXPECT_EQ(config.dumpDir, c.config.dumpDir);
    EXPECT_EQ(config.logDir, c.config.logDir);
  }
}

TEST(SiteConfig, RefusesWhatIsNoAssignmentOrNoAbsolutePath) {
  struct Case {
    // A std::string, unlike in the table above, because the last text is joined at run time and
    // the case has to own it.
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"TRVK_RUNTIME_DIR /run/x\n", "line 1 is no NAME=VALUE"},
      {"# fine\n=/run/x\n", "line 2 is no NAME=VALUE"},
      {"TRVK RUNTIME=/x\n", "line 1 is no NAME=VALUE"},
      {"TRVK_RUNTIME_DIR=run/x\n", "line 1 names no absolute path"},
      {"TRVK_DUMP_DIR=\n", "line 1 names no absolute path"},
      {"TRVK_LOG_DIR=\"/x\n", "line 1 names no absolute path"},
      {"TRVK_LOG_DIR=/" + std::string(1100, 'a') + "\n", "line 1 is longer than 1023 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    SiteConfig config;
    std::string why;
    EXPECT_FALSE(parseSiteConfig(c.text, &config, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(SiteConfig, ReadsOnlyAFileNoOneElseMayWrite) {
  testing::ScratchDir dir;
  const std::string file = dir / "trvk.conf";
  std::ofstream(file) << "TRVK_RUNTIME_DIR=/run/site\n";
  SiteConfig config;
  std::string why;
  // Set outright, since the mode of a new file depends on the umask the tests run under.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(readSiteConfig(file, &config, &why), SiteConfigResult::kRead) << why;
  EXPECT_EQ(config.runtimeDir, "/run/site");

  EXPECT_EQ(readSiteConfig(dir / "absent.conf", &config, &why), SiteConfigResult::kAbsent);

  // 0664 adds the group's write bit and 0646 that of all others, so either bit alone has to bring
  // the refusal.
  for (const mode_t mode : {0664, 0646}) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    EXPECT_EQ(readSiteConfig(file, &config, &why), SiteConfigResult::kRefused);
    EXPECT_NE(why.find("closed to writing by others"), std::string::npos) << why;
  }
  // Back to the mode accepted above, so that the relative path written below is what gets refused,
  // not the mode.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // A folder in the file's place, and a file that says something wrong.
  EXPECT_EQ(readSiteConfig(dir.path(), &config, &why), SiteConfigResult::kRefused);
  std::ofstream(file) << "TRVK_RUNTIME_DIR=relative\n";
  EXPECT_EQ(readSiteConfig(file, &config, &why), SiteConfigResult::kRefused);
  EXPECT_EQ(why, "the site file " + file + ": line 1 names no absolute path");
}

TEST(SiteConfig, ThePathIsTheSystemsUnlessTheVariableNamesAnother) {
  {
    testing::ScopedEnv unset(kSiteConfigVariable);
    EXPECT_EQ(siteConfigPath(), "/etc/trvk/trvk.conf");
  }
  {
    // A relative path is passed over, as if the variable were not set.
    testing::ScopedEnv relative(kSiteConfigVariable, "site.conf");
    EXPECT_EQ(siteConfigPath(), "/etc/trvk/trvk.conf");
  }
  testing::ScopedEnv other(kSiteConfigVariable, "/srv/site/trvk.conf");
  EXPECT_EQ(siteConfigPath(), "/srv/site/trvk.conf");
}

}  // namespace
}  // namespace trvk
