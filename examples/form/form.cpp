// form: shows what an HTML form sent, the fields and each uploaded file's
// name and size.
//
// Install it in a web folder as Form.acgi and point a form's action at it:
// a GET form or an urlencoded POST gives its fields, a multipart/form-data
// POST its fields and files (sdk::form reads either). The answer is 200 with
// the page, or 400 with the reason when the body is no form it can read.
#include "examples/form/form_page.h"

int main() { return trvk::sdk::runApplication(trvk::form::answerForm); }
