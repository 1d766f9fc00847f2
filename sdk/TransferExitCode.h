#pragma once
// Transfer exit codes: how every transfer run ends. 0 is success; the others are the engine session's
// completion codes, or 15 and 61, which the run assigns itself when it cannot connect. The names are
// shown to people and written to logs exactly as the table gives them.

namespace Plx {

// The codes run from 0 to 65.
using TransferExitCode = int;
constexpr TransferExitCode kLastTransferExitCode = 65;

// The name of a code: a constant with static lifetime; the empty text for 1 and 3 to 9, and
// "Unknown exit code" for any value outside 0 to 65, negative values included.
const char* exitCodeName(int code);

}  // namespace Plx
