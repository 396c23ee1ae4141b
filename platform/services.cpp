#include "platform/services.h"

#include <new>

namespace trvk {
namespace {

std::unique_ptr<char[]> allocateFromHeap(Allocation, std::size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

}  // namespace

const Services& systemServices() {
  static const Services services{
      allocateFromHeap,   FSPathMakeRef,      FSRefMakePath,
      FSGetCatalogInfo,   GetNextProcess,     GetProcessBundleLocation,
      findProcessByBundlePath, LSOpenApplication, lastLaunchFailure,
      AECreateDesc,       AECreateAppleEvent, AEPutParamPtr,
      AESendMessage,      AESizeOfParam,      AEGetParamPtr,
      AEDisposeDesc,      checkRuntimeDirs,   MemoryFile::create,
      MemoryFile::createFrom, AEPutParamMemory, ResultBuffer::allocate,
      AEGetParamMemory, realPathOf,       locateExecutable,
      sendEventVia,
  };
  return services;
}

}  // namespace trvk
