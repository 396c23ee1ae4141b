// form: shows what an HTML form sent, the fields and each uploaded file's
// name and size.
//
// Install it in a web folder as Form.acgi and point a form's action at it:
// a GET form or an urlencoded POST gives its fields, a multipart/form-data
// POST its fields and files. The answer is a complete response: 200 with the
// page, or 400 with the reason when the body is no form it can read.
#include <string>
#include <string_view>

#include "examples/form/form_data.h"
#include "examples/form/form_page.h"
#include "sdk/trvk_app.h"

namespace {

using trvk::sdk::Reply;
using trvk::sdk::Request;
using trvk::sdk::Response;

Reply htmlResponse(int code, std::string_view reason, std::string page) {
  return Response::status(code, reason)
      .header("Content-Type", "text/html; charset=utf-8")
      .body(page);
}

Reply answer(const Request& request) {
  namespace form = trvk::form;
  const bool post = request.method() == "POST";
  form::FormResult result = post ? form::parseFormBody(request.contentType(), request.body())
                                 : form::parseUrlEncoded(request.query());
  if (!result.ok()) return htmlResponse(400, "Bad Request", form::errorPage(result.error));
  const std::string_view encoding =
      post && form::bodyKind(request.contentType()) == form::BodyKind::kMultipart
          ? "multipart/form-data"
          : "urlencoded";
  return htmlResponse(200, "OK", form::formPage(request.method(), encoding, result.data));
}

}  // namespace

int main() { return trvk::sdk::runApplication(answer); }
