// The request event: an 'sdoc' event of class 'WWWΩ' addressed to the
// application, carrying the request in its parameters.
#pragma once

#include <optional>
#include <string_view>

#include "core/failure.h"
#include "core/request_state.h"
#include "events/request_keywords.h"
#include "platform/services.h"

namespace trvk {

using request_keywords::kRequestEventClass;
using request_keywords::kRequestEventID;

// Puts one text parameter. source is the value itself when isValue (its
// bytes are sent as the view holds them), else the name of the variable of
// env (the request's environment, environ for a CGI request) that holds it. An absent value is put as an empty text when
// putEmpty, else nothing is put. On a failed put the dump log names the
// keyword, and for a value handed in directly its length, never the value.
// 0, or the error of the put.
int addArgument(const Services& services, char* const* env, AppleEvent* event, AEKeyword keyword,
                DescType type, std::optional<std::string_view> source, bool isValue,
                bool putEmpty);

// Creates the target descriptor from state.psn and the request event, and
// puts every parameter: 'envt' built from env, the variables read from env,
// and last 'env0', env's entries again, each ended by a NUL. 'post'
// carries the body whole, NUL bytes included; every other text goes up to its
// first NUL. Releases the body text after 'post'. Every failure is a 500.
StepResult buildRequestEvent(RequestState& state, const Services& services, char* const* env,
                             AEAddressDesc* target, AppleEvent* event);

}  // namespace trvk
