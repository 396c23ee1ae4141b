// What a descriptor holds, shared by the Apple Event Manager and the wire
// codec only: everyone else reaches it through apple_events.h.
#pragma once

#include <string>
#include <vector>

#include "platform/apple_events.h"

namespace trvk {

struct AEParam {
  AEKeyword keyword = 0;
  DescType descriptorType = typeNull;
  std::string data;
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
