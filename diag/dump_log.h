// The dump log: one file per process, /tmp/trvk/dump_<pid>.txt, that records
// every failure of a request. A request that succeeds writes nothing, and
// no request removes a file: trvkctl clean removes those older than a week
// and all but the newest kDumpFilesKept (removeOldDumpFiles).
//
// The folder is bounded, since every client can make a request fail: a
// process makes no new file once the folder holds kMaxDumpFiles dump files
// or kMaxDumpFolderBytes of them, and a file takes no entry that would take
// it past kMaxDumpFileBytes (a resident responder writes one file for all
// its requests). An entry that finds no room goes to standard error; the
// file that fills the folder carries a notice that says so, once, and a
// full file ends with one.
// Where systemd's journal runs, every entry also goes there (journal.h),
// room or not. And every entry of a kind (dump_entries.h) adds one to its
// kind's count in the runtime folder (failure_counts.h), room or not.
//
// $TRVK_DUMP_DIR, when set to an absolute path, names another folder: a site
// whose /tmp/trvk belongs to someone else, or a test that must not share the
// machine's folder. The folder is created 0755 when absent (its files are
// 0600) and held to the same trust checks as /tmp/trvk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "diag/journal.h"
#include "platform/dump_folder.h"

namespace trvk {

// The folder and its files' modes: anyone may see that dumps exist, only the
// owner what they say.
inline constexpr mode_t kDumpFolderMode = 0755;
inline constexpr mode_t kDumpFileMode = 0600;

// Appends one entry, prefix + message + line feed, to the process's dump file.
// When the file cannot be opened safely, the entry goes to standard error as
// "Can't open dump file: " + prefix + message + line feed. Always 0. The
// message is written as given: for trvk's own fixed texts ("Malloc Error\n"
// ends in its line feed on purpose).
int writeToDump(std::string_view prefix, std::string_view message);

// text with every control byte (below 0x20, and 0x7F) written as an escape:
// \n, \r and \t for line feed, carriage return and tab, \xHH for the rest.
// Other bytes, UTF-8 among them, stay as they are. What a client, a peer or
// the file system chose then stays on its entry's line and cannot pass for
// entries of trvk's own, nor reach a terminal as a command.
std::string escapeControlBytes(std::string_view text);

// A text from outside trvk that an entry carries: a path, a name, a value.
// writeToDump writes it through escapeControlBytes.
struct OutsideText {
  std::string_view text;
};

// The entry prefix + escapeControlBytes(message.text) + line feed.
int writeToDump(std::string_view prefix, OutsideText message);

// A dump file is one failed run's story; after a week nobody reads it, and
// a site that fails often would otherwise keep one file per failure for good.
inline constexpr std::time_t kDumpFileMaxAgeSeconds = 7 * 24 * 60 * 60;

// The folder's bounds. A CGI request that fails writes a file of a few
// hundred bytes, so 1000 files are a day of a site's rare failures and a
// few seconds of a client's flood; a resident responder's one file holds
// some thousands of failures' entries.
inline constexpr std::size_t kMaxDumpFiles = 1000;
inline constexpr std::uint64_t kMaxDumpFolderBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kMaxDumpFileBytes = 1024 * 1024;

// What a clean leaves: the newest files, half the bound, so that the folder
// takes new files again after a flood.
inline constexpr std::size_t kDumpFilesKept = kMaxDumpFiles / 2;

// The line behind the entry that fills the folder, and the last line of a
// full file.
inline constexpr std::string_view kDumpFolderFullNotice =
    "trvk: the dump folder now holds its most files; later failures go to standard error and "
    "the journal until trvkctl clean removes old files\n";
inline constexpr std::string_view kDumpFileFullNotice =
    "trvk: this dump file holds its most bytes; its process's later entries go to standard "
    "error and the journal\n";

// A log's bounds; tests give smaller ones.
struct DumpBounds {
  std::size_t files = kMaxDumpFiles;
  std::uint64_t folderBytes = kMaxDumpFolderBytes;
  std::uint64_t fileBytes = kMaxDumpFileBytes;
};

// The dump folder opened for the *at calls, so that nothing planted in it
// can redirect them: a real directory owned by the effective user or by root
// and writable by no one else. -1 when it cannot be opened (errno says why)
// or fails the checks (errno 0).
int openDumpFolder(const std::string& folder);

// Why openDumpFolder gave -1, with the errno it left.
std::string describeDumpFolderProblem(const std::string& folder, int error);

// dump_<digits>.txt, the only names the dump log writes.
bool isDumpFileName(std::string_view name);

// Calls each(name, info) for the regular files named like dump files in the
// folder dirFd opens, with their lstat; links are not followed, and dirFd
// stays open for the caller's *at calls. false when it cannot be read.
bool forEachDumpFile(int dirFd, const std::function<void(const char*, const struct stat&)>& each);

// What a clean of the dump folder did.
struct DumpCleanResult {
  int removed = 0;      // dump files removed
  std::string problem;  // why the folder or a file was left; empty when none was
};

// Removes from folder the dump files of the effective user last written
// before now - kDumpFileMaxAgeSeconds, and those beyond the kept newest
// (kDumpFilesKept): regular files named dump_<digits>.txt that it owns;
// symbolic links are never followed nor removed. The folder is held to the
// dump log's own checks; a folder that is absent holds none.
DumpCleanResult removeOldDumpFiles(const std::string& folder, std::time_t now,
                                   std::size_t kept = kDumpFilesKept);

// The most of a request's entries a DumpCapture keeps: an application's
// message is cut in its own entry already, and a page must stay small.
inline constexpr std::size_t kMaxCapturedDump = 16384;

// While one lives, every entry the calling thread writes with writeToDump is
// also kept here (up to kMaxCapturedDump bytes), so that the development
// setting can show a request its own entries. Captures nest: the inner one
// takes the entries while it lives. Each thread serves one request at a
// time, so a thread's entries are its request's.
class DumpCapture {
 public:
  DumpCapture();
  ~DumpCapture();
  DumpCapture(const DumpCapture&) = delete;
  DumpCapture& operator=(const DumpCapture&) = delete;

  // The entries so far, each ended by its line feed.
  const std::string& text() const { return text_; }
  void add(std::string_view entry);

 private:
  std::string text_;
  DumpCapture* outer_;
};

// While one lives, the journal's copies of the calling thread's entries
// name the request (TRVK_REQUEST, the path it asked for) and, once target
// resolution has chosen it, the application (TRVK_APP, its bundle path).
// The steps' entries keep the form the dump log gives them; only the
// journal, whose entries have fields, carries these. Scopes nest as
// captures do.
class DumpRequestScope {
 public:
  DumpRequestScope();
  ~DumpRequestScope();
  DumpRequestScope(const DumpRequestScope&) = delete;
  DumpRequestScope& operator=(const DumpRequestScope&) = delete;

  void setRequest(std::string_view path) { request_.assign(path); }
  void setApplication(std::string_view path) { application_.assign(path); }
  const std::string& request() const { return request_; }
  const std::string& application() const { return application_; }

 private:
  std::string request_, application_;
  DumpRequestScope* outer_;
};

// The calling thread's innermost scope; null outside every one.
const DumpRequestScope* currentDumpRequest();

// The process's own id. Always 0.
int getPID(pid_t* out);

// A dump log over any folder. writeToDump uses one over dumpFolderPath(),
// with the bounds above, the journal's socket and the counts in the runtime
// folder; tests make their own. countsFolder names the folder of the
// failure counts; empty, it is runtimeDirPath() at each entry.
class DumpLog {
 public:
  explicit DumpLog(std::string folderPath, std::FILE* noticeStream = stderr,
                   DumpBounds bounds = {}, std::string journalSocket = kJournalSocket,
                   std::string countsFolder = {});
  int write(std::string_view prefix, std::string_view message);
  const std::string& filePath();

 private:
  // Where an entry went.
  enum class Placed { kWritten, kFolderFull, kFileFull, kNotOpened };

  void setUp();
  Placed place(int dirFd, const std::string& entry);
  void sendToJournal(const std::string& entry);
  void count(const std::string& entry);

  pid_t pid = 0;  // 0 until the set-up has run
  std::string folderPath;
  std::string filePath_;
  std::FILE* noticeStream;
  DumpBounds bounds_;
  JournalWriter journal_;
  std::string countsFolder_;
  bool saidFull_ = false;  // standard error has been told that there is no room
};

}  // namespace trvk
