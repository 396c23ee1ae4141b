/*
 * Fills the table of real platform calls through which the request steps reach the heap and the
 * system; a test copies it and swaps an entry.
 */
#include "platform/services.h"

#include <new>

namespace trvk {
namespace {

// The nothrow form returns null when memory is short, where plain new would throw. The first
// argument only tells replacements which allocation is meant, so it is ignored here.
std::unique_ptr<char[]> allocateFromHeap(Allocation, std::size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

}  // namespace

const Services& systemServices() {
  // Built once, on the first call. Initialisers must follow the field order of Services. Fields
  // not listed, such as exitStatusOf and instanceMemory, stay null.
  static const Services services{
      .allocate = allocateFromHeap,
      .fsPathMakeRef = FSPathMakeRef,
      .fsRefMakePath = FSRefMakePath,
      .fsGetCatalogInfo = FSGetCatalogInfo,
      .getNextProcess = GetNextProcess,
      .getProcessBundleLocation = GetProcessBundleLocation,
      .findProcessByBundlePath = findProcessByBundlePath,
      .lsOpenApplication = LSOpenApplication,
      .lastLaunchFailure = lastLaunchFailure,
      .aeCreateDesc = AECreateDesc,
      .aeCreateAppleEvent = AECreateAppleEvent,
      .aePutParamPtr = AEPutParamPtr,
      .aeSendMessage = AESendMessage,
      .aeSizeOfParam = AESizeOfParam,
      .aeGetParamPtr = AEGetParamPtr,
      .aeDisposeDesc = AEDisposeDesc,
      .checkRuntimeDirs = checkRuntimeDirs,
      .createMemoryFile = MemoryFile::create,
      .createMemoryFileFrom = MemoryFile::createFrom,
      .aePutParamMemory = AEPutParamMemory,
      .allocateResult = ResultBuffer::allocate,
      .aeGetParamMemory = AEGetParamMemory,
      .realPath = realPathOf,
      .findExecutable = locateExecutable,
      .statItem = statItem,
      .openForReading = openForReading,
      .sendEventVia = sendEventVia,
      .lookupProcessRecord = lookupProcessRecord,
      .lookupProcess = lookupProcess,
  };
  return services;
}

}  // namespace trvk
