/*
 * Reads a JSON array text into a list of its strings.
 */
#include "portal/StringVectorDeserializer.h"

#include <json/value.h>

#include "config/JsonValueHelper.h"

std::vector<std::string> StringVectorDeserializer::getVector(const std::string& json) {
  std::vector<std::string> texts;
  Json::Value array;
  // The type is tested before the loop, because iterating an object would visit its member values.
  if (!JsonValueHelper::parseText(json, array, false) || !array.isArray()) return texts;
  for (const Json::Value& element : array)
    if (element.isString()) texts.push_back(element.asString());
  return texts;
}
