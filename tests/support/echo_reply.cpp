/*
 * Parses the relayed response body as a JSON object into an Echo, with the FastCGI overload
 * passing its output through the CGI one.
 */
#include "tests/support/echo_reply.h"

namespace trvk::e2e {

const EchoParam* Echo::find(std::string_view keyword) const {
  for (const EchoParam& p : params) {
    if (p.keyword == keyword) return &p;
  }
  return nullptr;
}

std::string Echo::value(std::string_view keyword) const {
  const EchoParam* p = find(keyword);
  return p ? p->value : std::string();
}

Echo readEcho(const CgiResult& result) {
  Echo echo;
  const Response response = parseResponse(result.out);
  Json json;
  if (!parseJson(response.body, &json) || json.kind != Json::Kind::object) return echo;
  echo.eventClass = json["class"].string;
  echo.eventID = json["id"].string;
  echo.pid = long(json["pid"].number);
  for (const Json& p : json["params"].array) {
    // A parameter that is not a triple stops the reading: ok stays false, though the fields read
    // before it remain filled in.
    if (p.array.size() != 3) return echo;
    echo.params.push_back({p[0].string, p[1].string, p[2].string});
  }
  echo.ok = true;
  return echo;
}

Echo readEcho(const FastCgiAnswer& answer) {
  CgiResult result;
  result.out = answer.out;
  return readEcho(result);
}

}  // namespace trvk::e2e
