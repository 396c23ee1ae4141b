// A small JSON reader for what the echo application writes: objects, arrays,
// strings (with \uXXXX escapes, each kept as one byte when below 256),
// numbers, true, false and null.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trvk::e2e {

struct Json {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;  // bytes: \u00XX gives byte XX
  std::vector<Json> array;
  std::map<std::string, Json> object;

  const Json& operator[](const std::string& key) const;
  const Json& operator[](std::size_t index) const { return array.at(index); }
};

// Parses text whole; false when it is no JSON value.
bool parseJson(std::string_view text, Json* value);

}  // namespace trvk::e2e
