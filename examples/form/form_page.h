// The pages that the form example answers with.
#pragma once

#include <string>
#include <string_view>

#include "examples/form/form_data.h"

namespace trvk::form {

// The fields and files of a form that arrived by method (GET or POST) in the
// given encoding ("urlencoded", "multipart/form-data").
std::string formPage(std::string_view method, std::string_view encoding, const FormData& data);

// Why a form could not be read.
std::string errorPage(std::string_view reason);

}  // namespace trvk::form
