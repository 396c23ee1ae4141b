// The value types and result codes that the platform services share.
//
// trvk keeps the Mac OS X names of its platform services (Process Manager,
// Launch Services, File Manager, Apple Event Manager) and implements them for
// Linux. Every operation returns an OSErr: 0 for success, a negative code for
// failure. Callers look only at the low 16 bits of a result.
#pragma once

#include <cstdint>

namespace trvk {

using OSErr = std::int16_t;
using OSStatus = std::int32_t;

// A four-character code: four bytes, the first in the most significant byte
// ('sdoc' is 0x73646F63).
using FourCharCode = std::uint32_t;
using OSType = FourCharCode;
using DescType = FourCharCode;
using AEKeyword = FourCharCode;
using AEEventClass = FourCharCode;
using AEEventID = FourCharCode;

// Byte counts of descriptor data, as the 32-bit Mac OS X services counted them.
using Size = std::int32_t;

constexpr FourCharCode fourCharCode(const char (&code)[5]) {
  return (FourCharCode(std::uint8_t(code[0])) << 24) | (FourCharCode(std::uint8_t(code[1])) << 16) |
         (FourCharCode(std::uint8_t(code[2])) << 8) | FourCharCode(std::uint8_t(code[3]));
}

// Names a running application. {0, kNoProcess} names none and starts a walk of
// the process list.
struct ProcessSerialNumber {
  std::uint32_t highLongOfPSN = 0;
  std::uint32_t lowLongOfPSN = 0;
};
inline constexpr std::uint32_t kNoProcess = 0;
inline constexpr std::uint32_t kSystemProcess = 1;
inline constexpr std::uint32_t kCurrentProcess = 2;

inline bool operator==(const ProcessSerialNumber& a, const ProcessSerialNumber& b) {
  return a.highLongOfPSN == b.highLongOfPSN && a.lowLongOfPSN == b.lowLongOfPSN;
}

// Result codes. Each is the Mac OS X code of the same name; docs/platform.md
// says when the Linux services give which.
inline constexpr OSErr noErr = 0;
inline constexpr OSErr paramErr = -50;            // an argument is out of range or absent
inline constexpr OSErr ioErr = -36;               // a read or write on a file or socket failed
inline constexpr OSErr fnfErr = -43;              // the path names no file or folder
inline constexpr OSErr bdNamErr = -37;            // the path is too long to hold
inline constexpr OSErr permErr = -54;             // the item may not be opened or used
inline constexpr OSErr memFullErr = -108;         // memory is short
inline constexpr OSErr procNotFound = -600;       // no such process, or the end of the process list
inline constexpr OSErr connectionInvalid = -609;  // the application closed the connection without replying
inline constexpr OSErr errAECoercionFail = -1700;      // the data cannot be given in the desired type
inline constexpr OSErr errAEDescNotFound = -1701;      // the descriptor holds no such keyword
inline constexpr OSErr errAECorruptData = -1702;       // a received frame is malformed
inline constexpr OSErr errAEWrongDataType = -1703;     // the descriptor is of the wrong type
inline constexpr OSErr errAENotAEDesc = -1704;         // the descriptor is empty or disposed of
inline constexpr OSErr errAEEventNotHandled = -1708;   // the application did not handle the event
inline constexpr OSErr errAEWaitCanceled = -1711;     // the wait for the reply was given up
inline constexpr OSErr errAETimeout = -1712;           // no reply came within the time-out
inline constexpr OSErr errAEUnknownSendMode = -1715;   // the send mode is not one the service knows
inline constexpr OSErr errAEReplyNotValid = -1716;     // the reply does not belong to the event
inline constexpr OSErr errAEEventFailed = -10000;      // the handler failed (errn carries its own code)
inline constexpr OSErr kLSUnknownErr = -10810;         // the launch failed for another reason
inline constexpr OSErr kLSNotAnApplicationErr = -10811;  // the item is no application
inline constexpr OSErr kLSLaunchInProgressErr = -10818;  // the launched process did not register in time
inline constexpr OSErr kLSNoLaunchPermissionErr = -10826;  // the item may not be executed
inline constexpr OSErr kLSNoExecutableErr = -10827;    // a bundle holds no executable
inline constexpr OSErr kLSApplicationExitedErr = -10828;  // the launched process exited before registering
inline constexpr OSErr kRuntimeFolderNotTrusted = -10830;  // the runtime folder failed its check
inline constexpr OSErr kLSRecentLaunchFailedErr = -10831;  // a launch of the application failed moments ago
inline constexpr OSErr kNotLaunchedAsRootErr = -10840;  // root's trvkctl send refused another user's application

}  // namespace trvk
