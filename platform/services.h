// The heap and the platform operations as the request steps reach them.
//
// The program runs with systemServices(). Tests copy it and replace one entry
// to make an allocation or a platform call fail where it cannot be made to
// fail for real; nothing in the shipped program changes an entry. Every
// entry is null until set, and a Services is built by field name
// (Services{.allocate = ..., .statItem = ...}), never by position.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/apple_events.h"
#include "platform/event_transport.h"
#include "platform/executable.h"
#include "platform/file_manager.h"
#include "platform/file_system.h"
#include "platform/launch_failures.h"
#include "platform/launch_services.h"
#include "platform/memory_file.h"
#include "platform/process_manager.h"
#include "platform/result_buffer.h"
#include "platform/runtime_dir.h"

namespace trvk {

class ConfigFileMemory;
class DocumentRootMemory;
class InstanceMemory;

// Each allocation a request makes through Services::allocate, by name, so
// that a test fails the one it means whatever the request allocated before.
enum class Allocation {
  kRequestBody,         // the body read from standard input
  kTranslatedPath,      // PATH_TRANSLATED, with room for its rewrites
  kConfigLine,          // a config file's appName or query line
  kConfigBody,          // a config file's body
  kConfigText,          // a config file's text put in front of the request's
  kEnvironmentList,     // 'envt'
  kEnvironmentEntries,  // 'env0'
};

struct Services {
  // size bytes, uninitialised, for the allocation what; null when memory is
  // short.
  std::unique_ptr<char[]> (*allocate)(Allocation what, std::size_t size) = nullptr;

  decltype(&FSPathMakeRef) fsPathMakeRef = nullptr;
  decltype(&FSRefMakePath) fsRefMakePath = nullptr;
  decltype(&FSGetCatalogInfo) fsGetCatalogInfo = nullptr;
  decltype(&GetNextProcess) getNextProcess = nullptr;
  decltype(&GetProcessBundleLocation) getProcessBundleLocation = nullptr;
  // The registry's search by bundle path, which answers as a walk of the two
  // above would. Null: the launcher walks.
  decltype(&trvk::findProcessByBundlePath) findProcessByBundlePath = nullptr;
  decltype(&LSOpenApplication) lsOpenApplication = nullptr;
  // What the last failed launch of a path was, to report a
  // kLSRecentLaunchFailedErr. Null: it is reported without.
  decltype(&trvk::lastLaunchFailure) lastLaunchFailure = nullptr;
  decltype(&AECreateDesc) aeCreateDesc = nullptr;
  decltype(&AECreateAppleEvent) aeCreateAppleEvent = nullptr;
  decltype(&AEPutParamPtr) aePutParamPtr = nullptr;
  decltype(&AESendMessage) aeSendMessage = nullptr;
  decltype(&AESizeOfParam) aeSizeOfParam = nullptr;
  decltype(&AEGetParamPtr) aeGetParamPtr = nullptr;
  decltype(&AEDisposeDesc) aeDisposeDesc = nullptr;
  // Asked after a failed launch whether the runtime folder was the cause.
  // Null: not asked.
  decltype(&trvk::checkRuntimeDirs) checkRuntimeDirs = nullptr;
  // A writable memory file for a large body (MemoryFile::create). Null, or
  // failing: the body goes to the heap.
  OSErr (*createMemoryFile)(std::size_t size, std::unique_ptr<MemoryFile>* out) = nullptr;
  // The same filled by the kernel from a regular file or a pipe
  // (MemoryFile::createFrom). Null, or paramErr: read with stdio instead.
  decltype(&MemoryFile::createFrom) createMemoryFileFrom = nullptr;
  decltype(&AEPutParamMemory) aePutParamMemory = nullptr;
  // The block an answer is fetched into (ResultBuffer::allocate): empty when
  // memory is short.
  ResultBuffer (*allocateResult)(std::size_t size) = nullptr;
  // The memory file behind a reply's parameter. Null: every answer is
  // copied into its block with aeGetParamPtr.
  decltype(&AEGetParamMemory) aeGetParamMemory = nullptr;
  // The real path of an application path, and of each document root, for
  // the confinement to the document roots (realPathOf). Null: no path has a
  // real path, and a confined site launches nothing.
  decltype(&realPathOf) realPath = nullptr;
  // The file that runs for an application (locateExecutable), so that the
  // confinement also checks a bundle's executable. Null: only the
  // application's own path is checked.
  decltype(&trvk::locateExecutable) findExecutable = nullptr;
  // What a path names, and the item opened to read, for target resolution
  // and the config-file check (file_system.h).
  decltype(&trvk::statItem) statItem = nullptr;
  decltype(&trvk::openForReading) openForReading = nullptr;
  // The send along what the steps know of it: the entry the launcher's
  // search read, the web server's connection to watch (SendRoute). A send
  // with neither goes through aeSendMessage, so a test that replaces that
  // alone sees every send whose target no search of the registry found.
  // Null: every send goes through aeSendMessage.
  decltype(&trvk::sendEventVia) sendEventVia = nullptr;
  // After a send failed: the entry of its target, live or ended, for the
  // dump log to say which application it was. Null: not said.
  decltype(&trvk::lookupProcessRecord) lookupProcessRecord = nullptr;
  // After a send failed: how a process that has ended ended, as waitpid
  // gave its status (true and *status), known only to a server that reaps
  // the applications it launched (the development server); false when it
  // is not known. Null: not asked.
  bool (*exitStatusOf)(pid_t pid, int* status) = nullptr;
  // Reads a launched process's entry, for a step that must know what the
  // application offers before the send (a streamed answer). Null: none is
  // read, and the answer comes as one reply.
  decltype(&trvk::lookupProcess) lookupProcess = nullptr;
  // The files a resident responder found to be no config file
  // (target/config_file_memory.h). Null, as in CGI mode: each is read.
  ConfigFileMemory* configFileMemory = nullptr;
  // The running instances a resident responder found by bundle path, kept
  // while the registry does not change (platform/registry_memory.h). Null,
  // as in CGI mode: each launch step searches the registry.
  InstanceMemory* instanceMemory = nullptr;
  // The FSSpecs of the document roots a resident responder's requests
  // named, kept while each root and its parent folder stand
  // (core/document_root_memory.h). Null, as in CGI mode: each is made.
  DocumentRootMemory* documentRootMemory = nullptr;
};

const Services& systemServices();

}  // namespace trvk
