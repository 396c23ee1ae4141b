// What a failing step hands the driver: one of the fixed response messages and
// the HTTP status that goes with it.
#pragma once

#include <optional>
#include <string_view>

namespace trvk {

struct HttpStatus {
  int code;
  std::string_view reason;
};

inline constexpr HttpStatus kStatusNotFound{404, "Not Found"};
inline constexpr HttpStatus kStatusInternalError{500, "Internal Server Error"};
inline constexpr HttpStatus kStatusBadGateway{502, "Bad Gateway"};
inline constexpr HttpStatus kStatusGatewayTimeout{504, "Gateway Timeout"};

struct Failure {
  std::string_view message;
  HttpStatus status;
  // The application answered and said its own handler failed: a fault of
  // the server side, answered in the form the request asked for.
  bool applicationFault = false;
};

// The result of a request step: nothing on success, else its failure.
using StepResult = std::optional<Failure>;

// The response messages, one per row of the failure table.
inline constexpr std::string_view kMsgPostArgs = "Error preparing post args";
inline constexpr std::string_view kMsgPathTranslated = "Error preparing PATH_TRANSLATED";
inline constexpr std::string_view kMsgCouldNotLaunch = "Could not launch the script or application";
inline constexpr std::string_view kMsgDescriptor = "Can't create descriptor for process serial number";
inline constexpr std::string_view kMsgCreateEvent = "Can't create an AppleEvent";
inline constexpr std::string_view kMsgEnvList = "Error preparing environment list";
inline constexpr std::string_view kMsgAddingArguments = "Problem adding arguments";
inline constexpr std::string_view kMsgDocumentRoot = "Problem with DOCUMENT_ROOT location";
inline constexpr std::string_view kMsgDocumentRoot2 = "Problem with DOCUMENT_ROOT location (2)";
inline constexpr std::string_view kMsgDocumentRoot3 = "Problem with DOCUMENT_ROOT location (3)";
inline constexpr std::string_view kMsgCantSend =
    "Can't send AppleEvent, the AppleScript or Application may have quit or had an error";
inline constexpr std::string_view kMsgNoResult =
    "There may have been an error in the AppleScript, no result was returned";
inline constexpr std::string_view kMsgResultBuffer = "Error preparing result buffer";

}  // namespace trvk
