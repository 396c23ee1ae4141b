// The pages that the form example answers with.
#pragma once

#include <string>
#include <string_view>

#include "sdk/trvk_app.h"
#include "sdk/trvk_form.h"

namespace trvk::form {

using sdk::FormData;
using sdk::FormField;
using sdk::FormFile;

// The fields and files of a form that arrived by method (GET or POST) in the
// given encoding ("urlencoded", "multipart/form-data"). site is the URL path
// of the folder that holds the application (sdk::besideApplication(request,
// "")): the stylesheet and the examples' index lie there.
std::string formPage(std::string_view method, std::string_view encoding, const FormData& data,
                     std::string_view site = "/");

// Why a form could not be read.
std::string errorPage(std::string_view reason, std::string_view site = "/");

// The application: 200 with the fields and files a form sent (a GET form's
// query, an urlencoded or multipart/form-data body), 400 with the reason when
// the body is no form it can read.
sdk::Reply answerForm(const sdk::Request& request);

}  // namespace trvk::form
