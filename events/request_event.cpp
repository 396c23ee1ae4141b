#include "events/request_event.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "build_settings.h"
#include "core/document_root_memory.h"
#include "diag/dump_entries.h"
#include "events/env_list.h"
#include "text/env_lookup.h"
#include "text/text_match.h"

namespace trvk {
namespace {

// The dump-log text of a failed put is formatted into this many bytes and cut
// to fit, so a long banner cannot make the entry unbounded.
constexpr std::size_t kArgumentLogBufferSize = 1024;

// A descriptor counts its bytes in a 32-bit Size; a longer value cannot be
// put whole and is refused rather than cut.
constexpr std::size_t kMaxParamSize = std::size_t(std::numeric_limits<Size>::max());

using namespace request_keywords;

OSErr lowBits(OSStatus status) { return static_cast<OSErr>(status); }

// A value that is a C text: its bytes up to the first NUL.
std::optional<std::string_view> cText(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return text->substr(0, std::min(text->size(), text->find('\0')));
}

// Names the keyword and what the value was without the value itself: a
// cookie, a query or a body must not end up in a world-readable log.
void logFailedPut(AEKeyword keyword, std::optional<std::string_view> source, bool isValue) {
  char text[kArgumentLogBufferSize];
  const char key[5] = {char(keyword >> 24), char(keyword >> 16), char(keyword >> 8), char(keyword),
                       '\0'};
  char what[64];
  std::string_view described = "NULL";
  if (source && isValue) {
    std::snprintf(what, sizeof what, "(value of %zu bytes)", source->size());
    described = what;
  } else if (source) {
    described = *source;
  }
  const int n = std::snprintf(text, sizeof text,
                              "%s\n%.*s%s, value or param:%.*s\n", versionBanner,
                              int(dump_entry::kSettingParameter.start.size()),
                              dump_entry::kSettingParameter.start.data(), key,
                              int(std::min<std::size_t>(described.size(), 1024)), described.data());
  const std::size_t length = std::min<std::size_t>(std::size_t(std::max(n, 0)), sizeof text - 1);
  writeToDump("Error: ", std::string_view(text, length));
}

Failure eventFailure(std::string_view message) { return Failure{message, kStatusInternalError}; }

struct TextParameter {
  AEKeyword keyword;
  std::optional<std::string_view> source;
  bool isValue;
};

// 'post' carries the body of a POST, and of any other method that sent one
// (a PUT, a PATCH, a DELETE with CONTENT_LENGTH above 0): an application
// that serves them needs what they sent. Otherwise it is empty.
std::string_view postValue(const RequestState& state) {
  if (!state.bodyText) return {};
  if (state.bodySent || (state.method && strcmpL(*cText(state.method), "POST") == 0)) {
    return *state.bodyText;
  }
  return {};
}

// 'post' from the memory file the body was read into: sealed and shared
// with the event, not copied. The body's text is unmapped by the seal;
// nothing reads it after 'post'. Where the seal fails, the bytes are put as
// a copy as any value is.
OSErr putBodyFile(RequestState& state, const Services& services, AppleEvent* event,
                  std::size_t size) {
  std::unique_ptr<MemoryFile> file = std::move(state.bodyFile);
  state.bodyText.reset();
  if (file->seal(size) == noErr && services.aePutParamMemory != nullptr)
    return lowBits(services.aePutParamMemory(event, keyPostText, typeChar,
                                             std::shared_ptr<const MemoryFile>(std::move(file))));
  std::string_view bytes;
  if (OSErr err = file->view(&bytes); err != noErr) return err;
  return lowBits(
      services.aePutParamPtr(event, keyPostText, typeChar, bytes.data(), Size(bytes.size())));
}

StepResult putTextParameters(RequestState& state, const Services& services, char* const* env,
                             AppleEvent* event, std::string_view envList) {
  const std::optional<std::string_view> remoteHost = lookupVariable(env, "REMOTE_HOST");
  const TextParameter parameters[] = {
      {keyEnvironment, envList, true},
      {keyCopyright, std::string_view(copyrightNotice), true},
      {keyVersion, std::string_view(versionBanner), true},
      {keyServerName, "SERVER_NAME", false},
      {keyServerAddress, "SERVER_ADDR", false},
      {keyCookie, "HTTP_COOKIE", false},
      {keyHost, "HTTP_HOST", false},
      {keyUserAgent, "HTTP_USER_AGENT", false},
      {keyProtocol, "SERVER_PROTOCOL", false},
      {keyServerPort, "SERVER_PORT", false},
      {keyContentType, "CONTENT_TYPE", false},
      {keyMethod, cText(state.method), true},
      {keyPathInfo, "PATH_INFO", false},
      {keyRemotePort, "REMOTE_PORT", false},
      {keyRemoteAddress, "REMOTE_ADDR", false},
      {keySearchText, cText(state.queryText), true},
      {keyReferer, "HTTP_REFERER", false},
      remoteHost ? TextParameter{keyClientAddress, remoteHost, true}
                    : TextParameter{keyClientAddress, "REMOTE_ADDR", false},
      // The body goes whole, NUL bytes included: it is data, not a C text.
      {keyPostText, postValue(state), true},
  };
  for (const TextParameter& p : parameters) {
    if (p.keyword == keyPostText && state.bodyFile && p.source &&
        p.source->data() == state.bodyFile->writable() && !p.source->empty()) {
      if (putBodyFile(state, services, event, p.source->size()) != noErr) {
        logFailedPut(p.keyword, p.source, p.isValue);
        return eventFailure(kMsgAddingArguments);
      }
      continue;
    }
    if (addArgument(services, env, event, p.keyword, typeChar, p.source, p.isValue, true) != 0) {
      return eventFailure(kMsgAddingArguments);
    }
  }
  return std::nullopt;
}

// Nothing reads the body after 'post'; the placeholder has no buffer.
void releaseBody(RequestState& state) {
  state.bodyFile.reset();
  if (!state.bodyBuffer) return;
  state.bodyText.reset();
  state.bodyBuffer.reset();
}

StepResult putDocumentRoot(const Services& services, char* const* env, AppleEvent* event,
                           const char* root) {
  if (addArgument(services, env, event, keyDocumentRoot, typeChar, std::string_view(root), true,
                  true) != 0) {
    return eventFailure(kMsgAddingArguments);
  }
  FSSpec location{};
  // A resident responder makes a root's FSSpec once, and then looks only
  // whether the root and its folder still stand.
  DocumentRootMemory* const memory = services.documentRootMemory;
  if (memory == nullptr || !memory->recall(root, &location)) {
    RootLook before;
    const bool looked = memory != nullptr && lookAtRoot(root, &before);
    FSRef ref;
    if (lowBits(services.fsPathMakeRef(root, &ref, nullptr)) != noErr) {
      writeToDump(dump_entry::kConvertingRoot, OutsideText{root});
      return eventFailure(kMsgDocumentRoot);
    }
    if (lowBits(services.fsGetCatalogInfo(&ref, kFSCatInfoNone, &location)) != noErr) {
      writeToDump(dump_entry::kCatalogInfo, OutsideText{root});
      return eventFailure(kMsgDocumentRoot2);
    }
    if (looked) memory->remember(root, before, ref.path, location);
  }
  if (lowBits(services.aePutParamPtr(event, keyDocumentRootSpec, typeFSS, location.data(),
                                     Size(location.size()))) != noErr) {
    writeToDump(dump_entry::kRootParameter, OutsideText{root});
    return eventFailure(kMsgDocumentRoot3);
  }
  return std::nullopt;
}

}  // namespace

int addArgument(const Services& services, char* const* env, AppleEvent* event, AEKeyword keyword,
                DescType type, std::optional<std::string_view> source, bool isValue,
                bool putEmpty) {
  std::optional<std::string_view> value = source;
  if (!isValue) value = source ? lookupVariable(env, *source) : std::nullopt;
  if (!value && !putEmpty) return 0;
  const std::string_view data = value.value_or(std::string_view());

  OSErr err = paramErr;
  if (data.size() <= kMaxParamSize) {
    err = lowBits(services.aePutParamPtr(event, keyword, type, data.data(), Size(data.size())));
  }
  if (err == noErr) return 0;
  logFailedPut(keyword, source, isValue);
  return err;
}

StepResult buildRequestEvent(RequestState& state, const Services& services, char* const* env,
                             AEAddressDesc* target, AppleEvent* event) {
  if (createProcessTarget(state.psn, target, services.aeCreateDesc) != noErr) {
    writeToDump(dump_entry::kTargetDescriptor);
    return eventFailure(kMsgDescriptor);
  }
  if (lowBits(services.aeCreateAppleEvent(kRequestEventClass, kRequestEventID, target,
                                          kAutoGenerateReturnID, kAnyTransactionID, event)) !=
      noErr) {
    writeToDump(dump_entry::kCreatingEvent);
    return eventFailure(kMsgCreateEvent);
  }

  // Both lists live until the event is built (the puts copy them). Both are
  // made before the first put, so a failed allocation leaves the event
  // without parameters, whichever list it hit.
  std::unique_ptr<char[]> envOwner;
  std::unique_ptr<char[]> entriesOwner;
  std::string_view envList;
  std::string_view envEntries;
  if (!buildEnvList(env, state.queryText, services, &envOwner, &envList) ||
      !buildEnvEntries(env, state.queryText, services, &entriesOwner, &envEntries)) {
    writeToDump(dump_entry::kMallocError);
    return eventFailure(kMsgEnvList);
  }

  if (StepResult failed = putTextParameters(state, services, env, event, envList)) return failed;
  releaseBody(state);

  if (const std::optional<std::string_view> root = lookupVariable(env, "DOCUMENT_ROOT")) {
    if (StepResult failed = putDocumentRoot(services, env, event, root->data())) return failed;
  }
  // Last, behind every parameter that peers may read by its place: 'envt'
  // cannot tell a "%%" inside a value from one between entries, so a
  // client's header could forge variables in it; 'env0' cannot be misread.
  if (addArgument(services, env, event, keyEnvironmentEntries, typeChar, envEntries, true, true) !=
      0) {
    return eventFailure(kMsgAddingArguments);
  }
  return std::nullopt;
}

}  // namespace trvk
