#pragma once
// One timed run of a peer path: whether every byte arrived, the wall time, the CPU time of both ends
// together, and of the far (receiving or serving) end alone where the path can tell (else negative).

namespace bench {

struct PeerRun {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  double farCpu = -1;
};

}  // namespace bench
