/*
 * Follows the connection as two nested state machines. feed walks through the records, from header
 * to content to padding, and hands the content of the request's own params to takePairBytes, which
 * walks through the pairs without regard to where records end. Both keep their place in members,
 * so input may break off at any byte. The verdict leaves reading once, and feed then ignores its
 * input.
 */
#include "driver/fastcgi_params_budget.h"

#include <algorithm>

namespace trvk {
namespace {

constexpr unsigned char kBeginRequest = 1;
constexpr unsigned char kParams = 4;

}  // namespace

FastCgiParamsBudget::Verdict FastCgiParamsBudget::feed(std::string_view bytes) {
  while (!bytes.empty() && verdict_ == Verdict::reading) {
    if (headerHave_ < sizeof header_) {
      const std::size_t take = std::min(bytes.size(), sizeof header_ - headerHave_);
      for (std::size_t i = 0; i < take; ++i) {
        header_[headerHave_ + i] = static_cast<unsigned char>(bytes[i]);
      }
      headerHave_ += take;
      bytes.remove_prefix(take);
      if (headerHave_ == sizeof header_) takeHeader();
      continue;
    }
    if (contentLeft_ > 0) {
      const std::string_view content = bytes.substr(0, contentLeft_);
      contentLeft_ -= content.size();
      bytes.remove_prefix(content.size());
      if (header_[1] == kParams) {
        if (ownParams_) {
          takePairBytes(content);
        } else {
          // Params under another id are counted but not parsed, so they cannot disturb a pair of
          // the request that is still half read.
          paramsBytes_ += content.size();
        }
        if (paramsBytes_ > kMaxFastCgiParamsBytes) verdict_ = Verdict::over;
        if (verdict_ != Verdict::reading) break;
      } else if (header_[1] == kBeginRequest && !begun_ && contentLeft_ == 0) {
        // Set once, so a later begin record cannot change which request is followed.
        begun_ = true;
        requestId_ = std::uint16_t(header_[2] << 8 | header_[3]);
      }
    } else {
      const std::size_t take = std::min(bytes.size(), paddingLeft_);
      paddingLeft_ -= take;
      bytes.remove_prefix(take);
    }
    if (contentLeft_ == 0 && paddingLeft_ == 0 && verdict_ == Verdict::reading) headerHave_ = 0;
  }
  return verdict_;
}

void FastCgiParamsBudget::takeHeader() {
  // High byte first: 1 and 44 make 300.
  contentLeft_ = std::size_t(header_[4]) << 8 | header_[5];
  paddingLeft_ = header_[6];
  const std::uint16_t id = std::uint16_t(header_[2] << 8 | header_[3]);
  // Until a request has begun, requestId_ is 0 and would match a record with id 0.
  ownParams_ = header_[1] == kParams && begun_ && id == requestId_;
  if (ownParams_ && contentLeft_ == 0) {
    verdict_ = Verdict::ended;
    return;
  }
  if (contentLeft_ == 0 && paddingLeft_ == 0) headerHave_ = 0;
}

void FastCgiParamsBudget::takePairBytes(std::string_view content) {
  while (!content.empty()) {
    if (pairLeft_ > 0) {
      const std::size_t skip = std::size_t(std::min<std::uint64_t>(pairLeft_, content.size()));
      pairLeft_ -= skip;
      paramsBytes_ += skip;
      content.remove_prefix(skip);
      continue;
    }
    const auto byte = static_cast<unsigned char>(content.front());
    content.remove_prefix(1);
    if (++paramsBytes_ > kMaxFastCgiParamsBytes) {
      verdict_ = Verdict::over;
      return;
    }
    if (lengthBytesHave_ == 0) {
      // A length of 0 to 127 in one byte; above, four with the top bit set.
      lengthBytesNeed_ = (byte & 0x80) != 0 ? 4 : 1;
      lengths_[lengthIndex_] = byte & 0x7f;
    } else {
      // High byte first as well: 0x80, 0, 1, 44 make 300 once the top bit is masked off.
      lengths_[lengthIndex_] = lengths_[lengthIndex_] << 8 | byte;
    }
    if (++lengthBytesHave_ < lengthBytesNeed_) continue;
    lengthBytesHave_ = 0;
    if (lengthIndex_ == 0) {
      lengthIndex_ = 1;
      continue;
    }
    lengthIndex_ = 0;
    // The pair is announced: its name and value must fit in what is left.
    const std::uint64_t pair = lengths_[0] + lengths_[1];
    // paramsBytes_ was checked against the limit above, so the subtraction cannot wrap round.
    if (++pairs_ > kMaxFastCgiParams || pair > kMaxFastCgiParamsBytes - paramsBytes_) {
      verdict_ = Verdict::over;
      return;
    }
    pairLeft_ = pair;
  }
}

}  // namespace trvk
