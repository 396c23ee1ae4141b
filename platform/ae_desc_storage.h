// What a descriptor holds, shared by the Apple Event Manager and the wire
// codec only: everyone else reaches it through apple_events.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apple_events.h"
#include "platform/memory_file.h"

namespace trvk {

struct AEParam {
  AEKeyword keyword = 0;
  DescType descriptorType = typeNull;
  std::string data;
  // Or, for a large value, the sealed memory file that holds it (data is
  // then empty): shared, never copied, by the events that carry it.
  std::shared_ptr<const MemoryFile> file;

  std::size_t size() const { return file ? file->size() : data.size(); }
  // The bytes in place (a memory file is mapped on first use).
  OSErr bytes(std::string_view* out) const {
    if (!file) {
      *out = data;
      return noErr;
    }
    return file->view(out);
  }
};

struct AEEventRecord {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  // A received event has no target: typeNull with no data.
  DescType targetType = typeNull;
  std::string targetData;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  // In the order they were first put; a replaced parameter keeps its place.
  std::vector<AEParam> params;
};

struct AEDescStorage {
  bool isEvent = false;
  std::string data;     // a plain descriptor's bytes
  AEEventRecord event;  // an event's attributes and parameters
};

// The event record behind desc, or null with *err set: errAENotAEDesc for a
// descriptor without data, errAEWrongDataType for a plain descriptor.
const AEEventRecord* eventRecordOf(const AEDesc* desc, OSErr* err);
AEEventRecord* eventRecordOf(AEDesc* desc, OSErr* err);

// The body length of event's frame: the event header and every parameter
// record. Wide enough that no sum of parameters can overflow it.
std::uint64_t encodedBodySize(const AEEventRecord& event);

}  // namespace trvk
