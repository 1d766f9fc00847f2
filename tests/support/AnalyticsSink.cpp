/*
 * Serves each connection in a loop until no further request arrives, parsing every body as JSON.
 * An event is stored under mutex_ before its answer is sent, so a client that has its 200 can rely
 * on events() holding it.
 */
#include "tests/support/AnalyticsSink.h"

#include <json/reader.h>

#include <sstream>

#include "tests/support/HttpExchange.h"
#include "tests/support/PollUntil.h"

AnalyticsSink::AnalyticsSink()
    : server_([this](LoopbackConnection& connection) {
        for (;;) {
          const std::string request = connection.readRequest();
          if (request.empty()) return;
          Json::Value event;
          std::istringstream in(requestBody(request));
          std::string errors;
          if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &event, &errors)) event = Json::Value();
          {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
          }
          if (!connection.send(httpAnswer(200, "", "Connection: close\r\n"))) return;
        }
      }) {}

std::vector<Json::Value> AnalyticsSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Takes a new locked copy through events() at each check, so the lock is free between checks.
bool AnalyticsSink::waitForEvents(std::size_t count) const {
  return pollUntil([&] { return events().size() >= count; });
}
