// TessarinClient.exe: the transfer client program. The command line is not read.

#include "client/ClientMain.h"
#include "platform/StopSignals.h"

int main() {
  // Before any other thread exists, so that every thread inherits the blocked stop signals.
  platform::StopSignals stopSignals;
  client::ClientMainHooks hooks;
  hooks.stopSignals = &stopSignals;
  return client::clientMain(hooks);
}
