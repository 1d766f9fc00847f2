#pragma once
// One timed run of a peer path: whether every byte arrived, the wall time, and the CPU time of both
// ends together.

namespace bench {

struct PeerRun {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
};

}  // namespace bench
