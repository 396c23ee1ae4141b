// Requests for the target tests, laid out as the intake leaves them, and a
// heap that fails on a chosen allocation.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/request_state.h"
#include "platform/services.h"
#include "text/text_match.h"

namespace trvk::testing {

// Fills state as the intake would for this request: the path in a buffer with
// kPathSpare bytes behind it, the query text, the body in its own buffer (the
// placeholder without one), and argText chosen by the method.
inline void fillRequest(RequestState& state, std::string_view path, std::string_view method,
                        std::optional<std::string_view> query,
                        std::optional<std::string_view> body) {
  const std::size_t m = path.empty() ? kPathSpare : path.size();
  state.appPathSize = m + kPathSpare;
  state.appPath = std::make_unique<char[]>(state.appPathSize);
  std::memcpy(state.appPath.get(), path.data(), path.size());

  state.method = method;
  if (query) {
    auto text = std::make_unique<char[]>(query->size() + 1);
    std::memcpy(text.get(), query->data(), query->size());
    state.queryText = std::string_view(text.get(), query->size());
    state.keep.push_back(std::move(text));
  }
  state.bodyText = kNoStdinBuffer;
  if (body) {
    state.bodyBuffer = std::make_unique<char[]>(body->size() + 1);
    std::memcpy(state.bodyBuffer.get(), body->data(), body->size());
    state.bodyText = std::string_view(state.bodyBuffer.get(), body->size());
  }
  state.argText = strcmpL("GET", method) == 0 ? state.queryText : state.bodyText;
}

inline std::unique_ptr<char[]> allocateFromHeap(Allocation, std::size_t size) {
  return std::unique_ptr<char[]>(new char[size]);
}

// Target resolution reaches nothing but the heap and the file system's look
// and open, so the rest stays empty.
inline const Services& heapServices() {
  static const Services services{
      .allocate = allocateFromHeap,
      .statItem = statItem,
      .openForReading = openForReading,
  };
  return services;
}

// Services whose allocate fails the occurrence-th allocation named failing
// from now on (1 for the next one); the others succeed.
class FailingHeap {
 public:
  explicit FailingHeap(Allocation failing, int occurrence = 1) : services(heapServices()) {
    calls = 0;
    target = failing;
    targetCall = occurrence;
    services.allocate = allocate;
  }
  const Services& get() const { return services; }

 private:
  static std::unique_ptr<char[]> allocate(Allocation what, std::size_t size) {
    if (what == target && ++calls == targetCall) return nullptr;
    return allocateFromHeap(what, size);
  }
  static inline int calls = 0;
  static inline Allocation target = Allocation::kRequestBody;
  static inline int targetCall = 0;
  Services services;
};

}  // namespace trvk::testing
