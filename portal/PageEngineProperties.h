#pragma once
// PageEngineProperties: the rules that the engine properties of a web page's transfer request must
// keep before the request becomes a transfer (both variants of the API transfer adapter apply them):
//
// - "com.tessarin.interactivetransfer.engine.logging.path" is removed: where the engine writes its log
//   is the application's choice, never the page's;
// - "com.tessarin.interactivetransfer.engine.jsId", when present, is a plain name
//   ([A-Za-z0-9._-]{1,128}, not "." or ".."): it names manifest copies and events;
// - "com.tessarin.interactivetransfer.engine.process_manifest_endpoint" and
//   "app.metrics.performance.endpoint", when present and not empty, are https URLs with a host and
//   without blanks or control characters: the manifest token and the statistics go nowhere else.
// A value of another kind (a number, an object) breaks its rule too.
//
// Pure functions, safe from any thread.

#include <string>

#include <json/value.h>

class PageEngineProperties {
 public:
  static constexpr const char* LOGGING_PATH = "com.tessarin.interactivetransfer.engine.logging.path";
  static constexpr const char* JS_ID = "com.tessarin.interactivetransfer.engine.jsId";
  static constexpr const char* MANIFEST_ENDPOINT = "com.tessarin.interactivetransfer.engine.process_manifest_endpoint";
  static constexpr const char* METRICS_ENDPOINT = "app.metrics.performance.endpoint";

  // Removes LOGGING_PATH from `properties` (an object; anything else is left alone) and answers the
  // name of the first property that breaks its rule, in the order above; empty when none does.
  static std::string apply(Json::Value& properties);

  static bool isHttpsUrl(const std::string& text);
};
