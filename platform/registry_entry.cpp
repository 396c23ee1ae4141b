/*
 * Turns a RegisteredProcess into the text of its registry entry and back. formatEntry writes the
 * required lines, then the optional ones that the entry has a value for. parseEntry walks the text
 * in that same order through an EntryReader, keeps the values as views, and converts the required
 * ones once the lines have run out. Both functions depend on one line order, so a line added to
 * one needs the same place in the other.
 */
#include "platform/registry_entry.h"

#include "platform/registry_names.h"

namespace trvk::registry {
namespace {

// Reads the entry's lines one by one, each "<key> <value>\n".
class EntryReader {
 public:
  explicit EntryReader(std::string_view text) : rest_(text) {}
  // A line that differs is consumed all the same, so optional lines are looked at with startsWith
  // first.
  bool line(std::string_view expected) {
    std::string_view got;
    return next(&got) && got == expected;
  }
  // The blank after key is checked, so "pids 1" is no "pid" field. An empty value passes here:
  // "bundle " yields "", which parseEntry refuses for its missing '/'.
  bool field(std::string_view key, std::string_view* value) {
    std::string_view got;
    if (!next(&got) || got.size() <= key.size() || got.substr(0, key.size()) != key ||
        got[key.size()] != ' ')
      return false;
    *value = got.substr(key.size() + 1);
    return true;
  }
  bool atEnd() const { return rest_.empty(); }
  bool startsWith(std::string_view prefix) const { return rest_.starts_with(prefix); }

 private:
  // A last line without its newline is not handed out, so a text cut short fails to parse.
  bool next(std::string_view* got) {
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return false;
    *got = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }
  // A view of the caller's text, as are the values handed out: the text must outlive them.
  std::string_view rest_;
};

// "<device> <inode> <size> <mtime ns> <path>": four numbers, then an
// absolute path that runs to the end of the line (it may hold blanks).
bool parseExecutable(std::string_view text, RegisteredProcess* entry) {
  ExecutableVersion v;
  std::string_view rest = text;
  // Takes one number and the blank behind it off the front of rest. In "1 2 3 /bin/sh" the fourth
  // call finds no blank and fails.
  auto number = [&rest](auto* value) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || !parseNumber(rest.substr(0, blank), value)) return false;
    rest.remove_prefix(blank + 1);
    return true;
  };
  if (!number(&v.device) || !number(&v.inode) || !number(&v.size) || !number(&v.mtimeNs) ||
      rest.empty() || rest.front() != '/')
    return false;
  entry->executablePath = std::string(rest);
  entry->executableVersion = v;
  return true;
}

}  // namespace

std::string formatEntry(const RegisteredProcess& entry) {
  std::string text =
      std::string(kEntryMagic) + "\npsn " + std::to_string(entry.psn.highLongOfPSN) + " " +
      std::to_string(entry.psn.lowLongOfPSN) + "\npid " + std::to_string(entry.pid) +
      "\nbundle " + entry.bundlePath + "\nsocket " + entry.socketPath + "\nstarted " +
      std::to_string(static_cast<long long>(entry.started)) + "\n";
  if (!entry.executablePath.empty()) {
    const ExecutableVersion& v = entry.executableVersion;
    text += "executable " + std::to_string(v.device) + " " + std::to_string(v.inode) + " " +
            std::to_string(v.size) + " " + std::to_string(v.mtimeNs) + " " +
            entry.executablePath + "\n";
  }
  if (entry.takesFiles) text += "frames 2\n";
  // A single process gets no line; parseEntry gives 1 when the line is absent.
  if (entry.processes > 1) text += "processes " + std::to_string(entry.processes) + "\n";
  if (entry.takesStreams) text += "streams 1\n";
  return text;
}

bool parseEntry(std::string_view text, std::uint64_t serial, RegisteredProcess* entry) {
  EntryReader reader(text);
  std::string_view psnText, pidText, bundle, socket, started;
  if (!reader.line(kEntryMagic) || !reader.field("psn", &psnText) ||
      !reader.field("pid", &pidText) || !reader.field("bundle", &bundle) ||
      !reader.field("socket", &socket) || !reader.field("started", &started))
    return false;
  // The executable line came later, the frames line after it, then the
  // processes line (only in the entry of a group) and the streams line
  // last: an entry of an older SDK ends before any of them.
  std::string_view executable, frames, processesText, streams;
  const bool hasExecutable = reader.startsWith("executable ");
  if (hasExecutable && !reader.field("executable", &executable)) return false;
  const bool hasFrames = reader.startsWith("frames ");
  if (hasFrames && (!reader.field("frames", &frames) || frames != "2")) return false;
  int processes = 1;
  if (reader.startsWith("processes ") &&
      (!reader.field("processes", &processesText) || !parseNumber(processesText, &processes) ||
       processes < 2 || processes > kMaxGroupProcesses))
    return false;
  // Whatever is left by now must be the streams line, so an unknown, repeated or misplaced line
  // fails here.
  const bool hasStreams = !reader.atEnd();
  if (hasStreams && (!reader.field("streams", &streams) || streams != "1" || !reader.atEnd()))
    return false;
  if (!reader.atEnd()) return false;
  std::size_t blank = psnText.find(' ');
  std::uint32_t high = 0, low = 0;
  long long startedAt = 0;
  pid_t pid = 0;
  // "1 16" splits into high 1 and low 16; "16" alone has no blank and is refused.
  if (blank == std::string_view::npos || !parseNumber(psnText.substr(0, blank), &high) ||
      !parseNumber(psnText.substr(blank + 1), &low) || !parseNumber(pidText, &pid) || pid <= 0 ||
      !parseNumber(started, &startedAt))
    return false;
  if (serialOf(ProcessSerialNumber{high, low}) != serial) return false;
  // A socket path of exactly kSocketPathMax bytes is refused too, since its NUL would not fit.
  if (!bundle.starts_with('/') || !socket.starts_with('/') || socket.size() >= kSocketPathMax)
    return false;
  entry->psn = ProcessSerialNumber{high, low};
  entry->pid = pid;
  entry->bundlePath = std::string(bundle);
  entry->socketPath = std::string(socket);
  entry->started = static_cast<std::time_t>(startedAt);
  // The caller may reuse an entry, so an executable from an earlier parse must not survive.
  entry->executablePath.clear();
  entry->executableVersion = ExecutableVersion{};
  entry->takesFiles = hasFrames;
  entry->processes = processes;
  entry->takesStreams = hasStreams;
  return !hasExecutable || parseExecutable(executable, entry);
}

}  // namespace trvk::registry
