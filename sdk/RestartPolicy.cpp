// The restart rule and the designed restart delay.

#include "sdk/RestartPolicy.h"

#include <algorithm>

#include "sdk/TransferNotification.h"

namespace Plx {

int64_t restartDelay(int attempt) {
  if (attempt >= 5) return 30000;  // 2^5 * 1000 + 5000 is already past the cap
  const int64_t n = std::max(attempt, 0);
  return std::min<int64_t>(30000, std::max<int64_t>(10000, (int64_t{1} << n) * 1000 + n * 1000));
}

bool shouldRestart(int code, int state) {
  if (code == 63 || code == 65) return state != CANCELING && state != CANCELED;
  if (state != FAILURE) return false;
  switch (code) {
    case 15: case 17: case 33: case 58: case 59: case 60: case 64:
      return false;
    default:
      return true;
  }
}

}  // namespace Plx
