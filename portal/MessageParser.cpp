/*
 * Parses the content once in the constructor and answers later questions from that stored tree,
 * either by cutting a string member into lines or by collecting paths from an array.
 */
#include "portal/MessageParser.h"

#include "http/TransferConfigMask.h"

MessageParser::MessageParser(const std::string& content)
    : values_(std::make_shared<JsonValueHelper>(&TransferConfigMask::isSecretName)),
      log_(logger::get_logger("MessageParser")) {
  if (JsonValueHelper::parseText(content, root_, false)) {
    valid_ = root_.isObject();
  } else {
    // Drops whatever a failed parse may have left behind, so later lookups find nothing; valid_
    // keeps its default of false.
    root_ = Json::Value();
    if (log_->is_enabled(logger::error)) log_->error("Cannot parse message content :", "**msg redacted**");
  }
}

MessageParser::PathSet MessageParser::cutLines(const std::string& text) {
  PathSet lines;
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(text.substr(start, end - start));
  // A final line feed adds no empty line: "a\n" gives only "a", while "a\n\nb" gives "", "a" and
  // "b".
  if (start < text.size()) lines.insert(text.substr(start));
  return lines;
}

MessageParser::PathSet MessageParser::splitLines(const char* key) const {
  return cutLines(values_->getString(root_, key, std::string()));
}

MessageParser::PathSet MessageParser::getPathList(const char* key) const {
  PathSet paths;
  const Json::Value* list = JsonValueHelper::findMember(root_, key);
  if (list == nullptr || !list->isArray()) return paths;
  for (const Json::Value& entry : *list) {
    const Json::Value* path = JsonValueHelper::findMember(entry, PATH_KEY);
    if (path != nullptr && path->isString() && !path->asString().empty()) paths.insert(path->asString());
  }
  return paths;
}
