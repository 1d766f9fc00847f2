#pragma once
// InjectionCheck: what an injection detector answers for one transfer request of the web page, which
// names files or a destination folder that must be the user's own choices.
//
//   accepted  every path is the user's own: the request may go on.
//   injected  paths() lists, in ascending byte order and once each, those that are not; the caller
//             shows exactly this list to the user and goes on only when the user accepts.
//   refused   the request could not be checked (refusal() says why) and must not go on. paths() is
//             empty. A detector never answers "accepted" for a request it could not read.
//
// A plain value, copied freely between threads.

#include <string>
#include <utility>
#include <vector>

class InjectionCheck {
 public:
  enum class Outcome { accepted, injected, refused };

  enum class Refusal {
    none,        // not refused
    unparsable,  // the content is not a JSON object
    noPaths,     // the member that names the paths is missing, not a text, or empty
    multiLine,   // a destination folder holds a line feed or a carriage return
    relative,    // a destination folder is not an absolute path
    nul,         // a destination folder holds a NUL character (its text would end there for the system)
    tooLong,     // a destination folder is longer than the transfer reads (it would read a cut, other path)
    fileNul,     // the files text holds a NUL character (the transfer would read its list only up to it)
    fileTooLong, // a file path is longer than the transfer reads (it would read a cut, other path)
  };

  static InjectionCheck accepted() { return InjectionCheck(Outcome::accepted, Refusal::none, {}); }
  static InjectionCheck refused(Refusal why) { return InjectionCheck(Outcome::refused, why, {}); }
  // "accepted" for an empty list, else "injected" with the list (already ascending, once each).
  static InjectionCheck fromUnselected(std::vector<std::string> paths) {
    const Outcome outcome = paths.empty() ? Outcome::accepted : Outcome::injected;
    return InjectionCheck(outcome, Refusal::none, std::move(paths));
  }

  Outcome outcome() const { return outcome_; }
  Refusal refusal() const { return refusal_; }
  const std::vector<std::string>& paths() const { return paths_; }

  bool isAccepted() const { return outcome_ == Outcome::accepted; }
  bool isInjected() const { return outcome_ == Outcome::injected; }
  bool isRefused() const { return outcome_ == Outcome::refused; }

  // The reason of a refusal for a log line ("" when not refused); never holds the request's content.
  static const char* refusalText(Refusal why) {
    switch (why) {
      case Refusal::none: return "";
      case Refusal::unparsable: return "the request content is not a JSON object";
      case Refusal::noPaths: return "the request names no paths";
      case Refusal::multiLine: return "the destination folder holds a line break";
      case Refusal::relative: return "the destination folder is not an absolute path";
      case Refusal::nul: return "the destination folder holds a NUL character";
      case Refusal::tooLong: return "the destination folder is longer than the transfer can read";
      case Refusal::fileNul: return "a file path holds a NUL character";
      case Refusal::fileTooLong: return "a file path is longer than the transfer can read";
    }
    return "";
  }

 private:
  InjectionCheck(Outcome outcome, Refusal refusal, std::vector<std::string> paths)
      : outcome_(outcome), refusal_(refusal), paths_(std::move(paths)) {}

  Outcome outcome_;
  Refusal refusal_;
  std::vector<std::string> paths_;
};
