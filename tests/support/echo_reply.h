// Reading the echo application's answer as trvk relays it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/cgi_runner.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/json.h"

namespace trvk::e2e {

struct EchoParam {
  std::string keyword, type, value;
};

struct Echo {
  bool ok = false;
  std::string eventClass, eventID;
  long pid = 0;
  std::vector<EchoParam> params;
  const EchoParam* find(std::string_view keyword) const;
  std::string value(std::string_view keyword) const;  // "" when absent
};

// The echo's JSON from a relayed response; ok is false when it is not one.
Echo readEcho(const CgiResult& result);
// The same from a FastCGI responder's answer.
Echo readEcho(const FastCgiAnswer& answer);

}  // namespace trvk::e2e
