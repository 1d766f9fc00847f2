#pragma once
// The engine's log store as the Transfer SDK installs it, with a line function that checks what every
// engine log line must be: one line, ending in its line feed (header only: each target is one program).

#include <string>

#include "engine/platform/log_store.h"
#include "fuzz/FuzzSupport.h"

namespace fuzz {

// The store, made on first use by an engine thread; give it to a callback table as its log pair.
inline log_store* oneLineLogStore() {
  static log_store_sink sink{nullptr, [](log_store_sink*, int32_t, const char* line) {
                               const std::string text(line);
                               FUZZ_CHECK(!text.empty() && text.find('\n') == text.size() - 1);
                             }};
  static log_store* store = [] {
    log_store* made = log_store_create();
    log_store_set_sink(made, &sink);
    log_store_attach(made, -1, 1, 0);
    return made;
  }();
  return store;
}

}  // namespace fuzz
