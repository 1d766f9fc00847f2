/*
 * Writes a list of strings as compact JSON array text.
 */
#include "portal/StringVectorSerializer.h"

#include "config/JsonValueHelper.h"

StringVectorSerializer::StringVectorSerializer(const std::vector<std::string>& texts) : json_(getJsonString(texts)) {}

std::string StringVectorSerializer::getJsonString(const std::vector<std::string>& texts) {
  // Callers must expect an empty text here, which is not itself valid JSON.
  if (texts.empty()) return std::string();
  return JsonValueHelper::compactText(JsonValueHelper::toJsonArray(texts));
}
