#pragma once
// The process-wide start and end of the transfer library, and the slot of its HTTP helper.
//
// The host creates the library once at start-up (TransferLibrary::create), may install its own HTTP
// helper, runs its transfers, calls TransferLibrary::attachThread after a network or proxy change,
// and calls TransferLibrary::cleanup at shut-down. Start-up, once per process however often create
// runs: registers the calling thread with the engine, starts the socket service, the engine's global
// state and its message catalog, creates the default HTTP helper and the network information
// provider, and loads the engine's local host list. cleanup undoes it once: socket service, global
// state, message catalog, default helper and provider. An installed host helper is never deleted.
//
// Threads: create and cleanup run on the host's main thread before the first and after the last
// transfer; they are guarded only by an atomic flag. setHttpHelper is a plain store made during the
// host's start-up; getHttpHelper is called from transfers' run threads. attachThread may run on any
// host thread while transfers run.
//
// Exceptions of the start-up (std::bad_alloc) pass out of create, and those of the shut-down out of
// cleanup.

#include <exception>
#include <string>

#include "sdk/HttpHelper.h"

namespace Plx {

// Thrown by attachThread when the library was not created; its what() is the empty text.
class TransferLibraryNotInitializedError : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

class TransferLibrary {
 public:
  static void create();
  static void cleanup();
  // Reloads the engine's local host list on the calling thread.
  static void attachThread();

  // The start-up and shut-down proper; each does its work once per create/cleanup cycle.
  static void initialize();
  static void terminate();
  // Reloads the host list with the calling thread registered with the engine for the call. A thread
  // that already had an engine slot keeps it; one registered here is released again.
  static void reloadHostInfo();
};

// Installs a host-owned helper for every later request of the library; null returns to the default.
void setHttpHelper(HttpHelper* helper);
// The installed helper, else the default one (null while the library is not created).
HttpHelper* getHttpHelper();

// The library's own version text, "1.0".
std::string libraryVersion();

}  // namespace Plx
