#pragma once
// The logger of one transfer: where the engine's log lines and the library's own transfer messages go.
//
// Its context text (the transfer id) is the first argument of every handler and sink call. Normal
// lines go to the log sink, then to the log handler; verbose lines to the verbose log handler, then to
// the verbose sink; logIfVerbose writes a normal line only while the verbose flag is set. Unset
// handlers and sinks are skipped. Sinks are not owned: the host keeps them alive as long as the
// transfer exists.
//
// Configured by the host before the run; called afterwards from the run thread and from engine
// threads, so handlers and sinks must be safe to call from any thread. The verbose flag is atomic;
// handlers and sinks are not locked and must not be replaced while a run is active.

#include <atomic>
#include <functional>
#include <string>

namespace Plx {

class TransferLogSink {
 public:
  virtual ~TransferLogSink() = default;
  virtual void write(const std::string& context, const std::string& text) = 0;
};

// (context, text).
using LogHandler = std::function<void(const std::string&, const std::string&)>;

class TeclLogger {
 public:
  explicit TeclLogger(std::string context) : context_(std::move(context)) {}

  int isVerbose() const { return verbose_.load(); }
  void setVerbose(int verbose) { verbose_.store(verbose); }
  const std::string& context() const { return context_; }

  void setLogHandler(LogHandler handler) { logHandler_ = std::move(handler); }
  void setVerboseLogHandler(LogHandler handler) { verboseLogHandler_ = std::move(handler); }
  void setLogSink(TransferLogSink* sink) { logSink_ = sink; }
  void setVerboseLogSink(TransferLogSink* sink) { verboseSink_ = sink; }

  void log(const std::string& text) const;
  void logVerbose(const std::string& text) const;
  void logIfVerbose(const std::string& text) const {
    if (isVerbose() != 0) log(text);
  }

 private:
  std::atomic<int> verbose_{0};
  std::string context_;
  LogHandler logHandler_;
  LogHandler verboseLogHandler_;
  TransferLogSink* logSink_ = nullptr;
  TransferLogSink* verboseSink_ = nullptr;
};

}  // namespace Plx
