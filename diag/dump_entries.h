// Every kind of entry trvk's steps write to the dump log, written once. A
// step writes an entry through its kind (its line starts with the kind's
// start), and the instance report counts the lines of the recent dump files
// by the same table, so an entry a step writes is never counted as "other".
#pragma once

#include <string_view>

#include "diag/dump_log.h"

namespace trvk {

struct DumpEntryKind {
  std::string_view start;    // the start of the entry's line
  std::string_view message;  // what the report counts it under
  bool wholeLine;            // a fixed entry: its line is start and nothing more
  // A fixed entry that has always ended in a line feed of its own, so that
  // an empty line follows it.
  bool emptyLineAfter = false;
};

namespace dump_entry {

// Target resolution and the launch; each is followed by the path.
inline constexpr DumpEntryKind kRefusedPath{"Error: refused application path: ",
                                            "refused application path", false};
inline constexpr DumpEntryKind kRoutesTurnedOff{
    "Error: endpoints and config files are turned off: ",
    "endpoints and config files are turned off", false};
inline constexpr DumpEntryKind kOutsideRoots{"Error: outside the document roots: ",
                                             "outside the document roots", false};
inline constexpr DumpEntryKind kOwnProgram{"Error: trvk's own program is no application: ",
                                           "trvk's own program is no application", false};
inline constexpr DumpEntryKind kBadPath{"Error: bad application path: ", "bad application path",
                                        false};
inline constexpr DumpEntryKind kCantOpen{"Error: Can't open application: ",
                                         "Can't open application", false};
inline constexpr DumpEntryKind kCanNotLaunch{"Error: Can not launch: ", "Can not launch", false};
// "launch result <code>[, <its meaning>]: <path>".
inline constexpr DumpEntryKind kLaunchResult{"Error: launch result ", "launch result", false};
inline constexpr DumpEntryKind kDidNotRegister{"Error: did not register within ",
                                               "did not register", false};
inline constexpr DumpEntryKind kNotLaunchedAgain{"Error: not launched again, ",
                                                 "not launched again", false};
inline constexpr DumpEntryKind kRuntimeFolder{"Error: runtime folder ", "runtime folder", false};
// "the new version <why>; the instance of the version before (pid <pid>)
// serves on: <path>": a deploy's new version did not start, and the request
// was answered by the instance it was to replace.
inline constexpr DumpEntryKind kNewVersionFailed{"Error: the new version ",
                                                 "the new version did not start", false};

// The request's own buffers and its event.
inline constexpr DumpEntryKind kInputBuffer{"Error: malloc error for input buffer",
                                            "malloc error for input buffer", true};
inline constexpr DumpEntryKind kMallocError{"error: Malloc Error", "Malloc Error", true, true};
inline constexpr DumpEntryKind kTargetDescriptor{"error: Error creating destination descriptor",
                                                 "Error creating destination descriptor", true};
inline constexpr DumpEntryKind kCreatingEvent{"Error: Error creating event",
                                              "Error creating event", true};
// The second line of a failed put; the first is "Error: " and the banner.
inline constexpr DumpEntryKind kSettingParameter{"Error setting event parameter, key:",
                                                 "Error setting event parameter", false};
inline constexpr DumpEntryKind kConvertingRoot{"Error converting DOCUMENT_ROOT: ",
                                               "Error converting DOCUMENT_ROOT", false};
inline constexpr DumpEntryKind kCatalogInfo{"Error from GetCatalogInfo: ",
                                            "Error from GetCatalogInfo", false};
inline constexpr DumpEntryKind kRootParameter{"Error setting DIRE param: ",
                                              "Error setting DIRE param", false};

// The send and the reply.
inline constexpr DumpEntryKind kCantSend{"Error: can't send AppleEvent", "can't send AppleEvent",
                                         true, true};
inline constexpr DumpEntryKind kParamSize{"Error: param size", "param size", true};
inline constexpr DumpEntryKind kResultBuffer{"Error: malloc error", "malloc error", true};
inline constexpr DumpEntryKind kDirectObject{"Error: Can not get keyDirectObject ParamPtr",
                                             "Can not get keyDirectObject ParamPtr", true};
// Behind a failed send's entry: "<bundle path>, pid <pid>: <how it stands>"
// (dispatch.h, describeEnding).
inline constexpr DumpEntryKind kNoAnswerFrom{"Error: no answer from ", "no answer from", false};
// "the application reported error <errn>[: <errs>]".
inline constexpr DumpEntryKind kApplicationError{"Error: the application reported error ",
                                                 "the application reported error", false};

}  // namespace dump_entry

// Every kind, in the order the report lists its counts.
inline constexpr DumpEntryKind kDumpEntryKinds[] = {
    dump_entry::kBadPath,          dump_entry::kRefusedPath,       dump_entry::kCantOpen,
    dump_entry::kCanNotLaunch,     dump_entry::kDidNotRegister,    dump_entry::kNotLaunchedAgain,
    dump_entry::kRuntimeFolder,    dump_entry::kInputBuffer,       dump_entry::kMallocError,
    dump_entry::kTargetDescriptor, dump_entry::kCreatingEvent,     dump_entry::kSettingParameter,
    dump_entry::kConvertingRoot,   dump_entry::kCatalogInfo,       dump_entry::kRootParameter,
    dump_entry::kCantSend,         dump_entry::kParamSize,         dump_entry::kResultBuffer,
    dump_entry::kDirectObject,     dump_entry::kOutsideRoots,      dump_entry::kRoutesTurnedOff,
    dump_entry::kLaunchResult,     dump_entry::kApplicationError,  dump_entry::kNoAnswerFrom,
    dump_entry::kNewVersionFailed, dump_entry::kOwnProgram,
};

// What the report counts an error line of no kind under.
inline constexpr std::string_view kOtherEntryMessage = "other";

// What the report counts a line under: "other" for a line that starts with
// "Error" or "error" and is of no kind, empty for a line that begins no
// entry (the banner line of a failed put, an empty line, the rest of a
// cut entry). A carriage return at its end is not part of it.
std::string_view dumpEntryMessage(std::string_view line);

// The fixed entry of kind: its start and a line feed (two with
// emptyLineAfter).
int writeToDump(const DumpEntryKind& kind);

// The entry of kind that carries trvk's own text: its start, then text as
// given.
int writeToDump(const DumpEntryKind& kind, std::string_view text);

// The entry of kind that carries text from outside trvk: its start, then
// detail through escapeControlBytes.
int writeToDump(const DumpEntryKind& kind, OutsideText detail);

}  // namespace trvk
