/*
 * Turns a request into an HTML page: answerForm() reads the form, then formPage() lists its fields
 * and files, or errorPage() gives the reason it could not be read. Both pages share one head and
 * one foot, which take the site's folder for their links. Text from the request passes through
 * escapeHtml() at the point where it enters the markup, so new markup has to do the same.
 */
#include "examples/form/form_page.h"

#include "sdk/trvk_http.h"

namespace trvk::form {
namespace {

using sdk::escapeHtml;

// site is joined to the file name as it stands, so it has to end in a slash: /demo/ gives
// /demo/style.css. The main element opened here is closed by pageFoot().
std::string pageHead(std::string_view title, std::string_view site) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
         escapeHtml(title) + "</title>\n<link rel=\"stylesheet\" href=\"" +
         escapeHtml(std::string(site) + "style.css") + "\"></head><body>\n<main>\n<h1>" +
         escapeHtml(title) + "</h1>\n";
}

std::string pageFoot(std::string_view site) {
  return "<p><a href=\"" + escapeHtml(site) + "\">Back to the examples</a></p>\n</main></body></html>\n";
}

std::string fieldTable(const FormData& data) {
  if (data.fields.empty()) return "<p>No fields.</p>\n";
  std::string out = "<table class=\"fields\">\n<tr><th>field</th><th>value</th></tr>\n";
  for (const FormField& field : data.fields) {
    out += "<tr><td>" + escapeHtml(field.name) + "</td><td class=\"value\">" +
           escapeHtml(field.value) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

std::string fileTable(const FormData& data) {
  std::string out = "<table class=\"files\">\n<tr><th>field</th><th>file name</th><th>type</th><th>size</th></tr>\n";
  for (const FormFile& file : data.files) {
    const std::string size = std::to_string(file.content.size());
    // Browsers send a file input without a choice as a part with an empty file name, so that row
    // shows a note instead. The size appears twice, as a bare number in data-bytes and as text,
    // where 1 gives "1 byte" and 0 gives "0 bytes".
    out += "<tr><td>" + escapeHtml(file.fieldName) + "</td><td class=\"file-name\">" +
           (file.fileName.empty() ? std::string("<em>no file chosen</em>") : escapeHtml(file.fileName)) +
           "</td><td>" + escapeHtml(file.contentType) + "</td><td class=\"size\" data-bytes=\"" + size +
           "\">" + size + (file.content.size() == 1 ? " byte" : " bytes") + "</td></tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

std::string formPage(std::string_view method, std::string_view encoding, const FormData& data,
                     std::string_view site) {
  std::string page = pageHead("Form received", site);
  page += "<p>Sent by <code>" + escapeHtml(method) + "</code> as <code>" + escapeHtml(encoding) +
          "</code>.</p>\n<h2>Fields</h2>\n" + fieldTable(data);
  // Without file parts the Files heading is left out, while the Fields section stays and says that
  // it is empty.
  if (!data.files.empty()) page += "<h2>Files</h2>\n" + fileTable(data);
  return page + pageFoot(site);
}

std::string errorPage(std::string_view reason, std::string_view site) {
  // The full stop is added here, so a reason is passed without one.
  return pageHead("The form could not be read", site) + "<p class=\"error\">" +
         escapeHtml(reason) + ".</p>\n" + pageFoot(site);
}

sdk::Reply answerForm(const sdk::Request& request) {
  // An empty name gives the folder itself, /demo/ for /demo/Form.acgi. The error page needs it
  // too, so it is worked out before the form is read.
  const std::string site = sdk::besideApplication(request, "");
  const sdk::FormResult result = sdk::form(request);
  if (!result.ok()) return sdk::htmlResponse(errorPage(result.error, site), 400);
  // Whatever is not multipart is shown as urlencoded, which includes a GET form, whose fields come
  // from the query.
  const bool multipart = sdk::bodyKind(request.contentType()) == sdk::BodyKind::kMultipart;
  return sdk::htmlResponse(formPage(request.method(), multipart ? "multipart/form-data" : "urlencoded",
                                    result.data, site));
}

}  // namespace trvk::form
