// The pages that the form example answers with.
#pragma once

#include <string>
#include <string_view>

#include "examples/form/form_data.h"

namespace trvk::form {

// The client's own texts go into HTML; nothing in them may open a tag or
// leave an attribute.
std::string escapeHtml(std::string_view text);

// The fields and files of a form that arrived by method (GET or POST) in the
// given encoding ("urlencoded", "multipart/form-data").
std::string formPage(std::string_view method, std::string_view encoding, const FormData& data);

// Why a form could not be read.
std::string errorPage(std::string_view reason);

}  // namespace trvk::form
