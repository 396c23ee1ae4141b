// The form-argument lookup on arbitrary texts and names. The input is the
// name, a line feed and the argument text. A value found is at most the limit
// long, stands in the text (up to its first NUL) behind "name=", holds no
// '&', and the presence test, a name in other letter case and a smaller limit
// all agree with it.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "text/arg_lookup.h"

using trvk::fuzz::require;

namespace {

// The limit the request steps use for "appName".
constexpr int kLimit = 1024;
// Never a value: the lookup must leave the destination alone when it finds
// nothing.
constexpr std::string_view kUntouched = "\x01untouched";

std::string otherCase(std::string_view name) {
  std::string flipped(name);
  for (char& c : flipped) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return flipped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = trvk::fuzz::asText(data, size);
  const std::string_view name = trvk::fuzz::takeUntil(&rest, '\n');
  const std::string_view text = rest;
  const std::string_view cText = text.substr(0, text.find('\0'));

  std::string value(kUntouched);
  const int found = trvk::getArgValue(text, name, &value, kLimit);
  require(found == 0 || found == 1, "result is 0 or 1");
  require(trvk::getArgValue(std::nullopt, name, &value, kLimit) == 1, "absent text: not found");
  require(trvk::getArgValue(text, name, nullptr, 0) == found, "presence test agrees");

  std::string folded;
  require(trvk::getArgValue(text, otherCase(name), &folded, kLimit) == found,
          "letter case of the name does not matter");
  if (found == 1) {
    require(value == kUntouched, "not found: destination untouched");
    return 0;
  }
  require(folded == value, "letter case of the name does not change the value");
  require(value.size() <= std::size_t(kLimit), "value within the limit");
  require(value.find('&') == std::string::npos, "value ends at '&'");
  if (!value.empty()) {
    require(cText.find("=" + value) != std::string_view::npos, "value stands in the text");
  }

  const int shortLimit = static_cast<int>(size % 8);
  std::string cut;
  require(trvk::getArgValue(text, name, &cut, shortLimit) == 0, "a smaller limit finds it too");
  require(cut == value.substr(0, std::size_t(shortLimit)), "a smaller limit cuts the same value");
  return 0;
}
