// The heap and the platform operations as the request steps reach them.
//
// The program runs with systemServices(). Tests copy it and replace one entry
// to make an allocation or a platform call fail where it cannot be made to
// fail for real; nothing in the shipped program changes an entry.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/executable.h"
#include "platform/file_manager.h"
#include "platform/launch_failures.h"
#include "platform/launch_services.h"
#include "platform/memory_file.h"
#include "platform/process_manager.h"
#include "platform/result_buffer.h"
#include "platform/runtime_dir.h"

namespace trvk {

class ConfigFileMemory;

struct Services {
  // size bytes, uninitialised; null when memory is short.
  std::unique_ptr<char[]> (*allocate)(std::size_t size);

  decltype(&FSPathMakeRef) fsPathMakeRef;
  decltype(&FSRefMakePath) fsRefMakePath;
  decltype(&FSGetCatalogInfo) fsGetCatalogInfo;
  decltype(&GetNextProcess) getNextProcess;
  decltype(&GetProcessBundleLocation) getProcessBundleLocation;
  // The registry's search by bundle path, which answers as a walk of the two
  // above would. Null: the launcher walks.
  decltype(&trvk::findProcessByBundlePath) findProcessByBundlePath;
  decltype(&LSOpenApplication) lsOpenApplication;
  // What the last failed launch of a path was, to report a
  // kLSRecentLaunchFailedErr. Null: it is reported without.
  decltype(&trvk::lastLaunchFailure) lastLaunchFailure;
  decltype(&AECreateDesc) aeCreateDesc;
  decltype(&AECreateAppleEvent) aeCreateAppleEvent;
  decltype(&AEPutParamPtr) aePutParamPtr;
  decltype(&AESendMessage) aeSendMessage;
  decltype(&AESizeOfParam) aeSizeOfParam;
  decltype(&AEGetParamPtr) aeGetParamPtr;
  decltype(&AEDisposeDesc) aeDisposeDesc;
  // Asked after a failed launch whether the runtime folder was the cause.
  // Null: not asked.
  decltype(&trvk::checkRuntimeDirs) checkRuntimeDirs;
  // A writable memory file for a large body (MemoryFile::create). Null, or
  // failing: the body goes to the heap.
  OSErr (*createMemoryFile)(std::size_t size, std::unique_ptr<MemoryFile>* out);
  // The same filled by the kernel from a regular file or a pipe
  // (MemoryFile::createFrom). Null, or paramErr: read with stdio instead.
  decltype(&MemoryFile::createFrom) createMemoryFileFrom;
  decltype(&AEPutParamMemory) aePutParamMemory;
  // The block an answer is fetched into (ResultBuffer::allocate): empty when
  // memory is short.
  ResultBuffer (*allocateResult)(std::size_t size);
  // The memory file behind a reply's parameter. Null: every answer is
  // copied into its block with aeGetParamPtr.
  decltype(&AEGetParamMemory) aeGetParamMemory;
  // The real path of an application path, and of each document root, for
  // the confinement to the document roots (realPathOf). Null: no path has a
  // real path, and a confined site launches nothing.
  decltype(&realPathOf) realPath;
  // The file that runs for an application (locateExecutable), so that the
  // confinement also checks a bundle's executable. Null: only the
  // application's own path is checked.
  decltype(&trvk::locateExecutable) findExecutable;
  // The send along what the steps know of it: the entry the launcher's
  // search read, the web server's connection to watch (SendRoute). A send
  // with neither goes through aeSendMessage, so a test that replaces that
  // alone sees every send whose target no search of the registry found.
  // Null: every send goes through aeSendMessage.
  decltype(&trvk::sendEventVia) sendEventVia;
  // The files a resident responder found to be no config file
  // (target/config_file_memory.h). Null, as in CGI mode: each is read.
  ConfigFileMemory* configFileMemory = nullptr;
};

const Services& systemServices();

}  // namespace trvk
