#pragma once
// RepeatedLines: keeps a flood of lines of one cause out of the log. A cause is a kind (a short key
// the caller chooses: "origin refused", "late upgrades", ...) and an optional detail (the origin
// refused): each detail of a kind counts on its own until kMaxDetails details of that kind are being
// counted; further details share the kind's own count, so the table stays small whatever a flood
// varies. Each cause has a window: the first line of the cause is written and opens it; further
// lines of that cause within it are only counted. Once the window has passed, the next line of the
// cause is written again, with the number left out before it, and opens the next window; a caller
// that writes nothing more asks for the causes whose window has passed with lines left out
// (takeEnded) and writes one line for each. So a cause writes at most two lines per window, however
// many times it happens, and no occurrence goes unreported.
//
// Time comes from the clock given (the steady clock by default). Thread-safe; one lock, never held
// while the caller logs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace logger {

class RepeatedLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultWindow{60};
  static constexpr std::size_t kMaxDetails = 16;

  explicit RepeatedLines(std::chrono::milliseconds window = kDefaultWindow, Clock clock = {});

  struct Verdict {
    bool write;           // write this line now
    std::size_t leftOut;  // when writing: lines of the cause left out since the last one written
  };
  Verdict admit(const std::string& kind, const std::string& detail = "");
  // The causes whose window has passed with lines left out ("kind" or "kind: detail"), and how many;
  // their counts start again.
  std::vector<std::pair<std::string, std::size_t>> takeEnded();
  // " (N more like it since the last one written)" for N > 0, else "".
  static std::string leftOutText(std::size_t leftOut);

  void setClock(Clock clock);

 private:
  struct Cause {
    std::chrono::steady_clock::time_point opened;
    std::size_t leftOut = 0;
  };
  using Key = std::pair<std::string, std::string>;  // kind, detail ("" for the kind's own count)

  std::chrono::steady_clock::time_point now() const;

  const std::chrono::milliseconds window_;
  Clock clock_;
  std::map<Key, Cause> causes_;
  std::map<std::string, std::size_t> details_;  // per kind: the details being counted
  mutable std::mutex mutex_;
};

}  // namespace logger
