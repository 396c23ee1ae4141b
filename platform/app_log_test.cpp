#include "platform/app_log.h"

#include <climits>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace trvk {
namespace {

TEST(ApplicationLogName, EscapesThePathAsSystemdEscapesAUnitsPath) {
  struct Case {
    std::string path;
    const char* name;
  };
  const Case cases[] = {
      {"/a/Tool.acgi", "a-Tool.acgi.log"},
      {"/b/Tool.acgi", "b-Tool.acgi.log"},
      {"/var/www/html/Hello.acgi", "var-www-html-Hello.acgi.log"},
      // What a folder's or file's name could pass for is escaped: a '-'
      // that would read as a '/', a leading '.', spaces, control bytes,
      // the escape's own backslash, and bytes above ASCII.
      {"/a-b/Tool.acgi", "a\\x2db-Tool.acgi.log"},
      {"/a/b-Tool.acgi", "a-b\\x2dTool.acgi.log"},
      {"/.hidden/x", "\\x2ehidden-x.log"},
      {"/web/My Tool.acgi", "web-My\\x20Tool.acgi.log"},
      {"/web/a\nb", "web-a\\x0ab.log"},
      {"/web/a\\x2db", "web-a\\x5cx2db.log"},
      {"/web/caf\xc3\xa9", "web-caf\\xc3\\xa9.log"},
      {"/web/..", "web-...log"},
      {"/", "-.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(applicationLogName(c.path), c.name);
  }
}

// Whatever the path, the name stays one file in the folder: no '/', never
// "." or "..", within NAME_MAX; and distinct paths keep distinct names,
// long ones by their hash.
TEST(ApplicationLogName, IsAlwaysOneNameInTheFolderAndOneToOne) {
  const std::string longFolder = "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  const std::string paths[] = {
      "/a/Tool.acgi",
      "/a-Tool.acgi",
      "/a/Tool.acgi/",
      longFolder + "/Tool.acgi",
      longFolder + "x/Tool.acgi",
      "/" + std::string(300, '\x01'),
      "/" + std::string(299, '\x01'),
      "/" + std::string(254, 'n'),
      "/" + std::string(251, 'n'),
  };
  std::set<std::string> names;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 60));
    const std::string name = applicationLogName(path);
    EXPECT_LE(name.size(), std::size_t(NAME_MAX));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_TRUE(name.ends_with(".log"));
    names.insert(name);
  }
  // "/a/Tool.acgi/" is the same folder path as "/a/Tool.acgi".
  EXPECT_EQ(names.size(), std::size(paths) - 1);
  EXPECT_NE(applicationLogName(longFolder + "/Tool.acgi").find('@'), std::string::npos);
}

TEST(ApplicationLogName, RotatedCopiesAreLogsToo) {
  for (const char* name : {"a-Tool.acgi.log", "a-Tool.acgi.log.1", "a-Tool.acgi.log.12.gz"}) {
    EXPECT_TRUE(isLogFileName(name)) << name;
  }
  for (const char* name : {".log", "a.log.", "a.log.x", "a.log.1.bz2", "a.log.gz", "a.txt", "a.logx"}) {
    EXPECT_FALSE(isLogFileName(name)) << name;
  }
}

}  // namespace
}  // namespace trvk
