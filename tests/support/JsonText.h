#pragma once
// JSON text from a test's peer or from the code under test as a value. With expect_valid, text that
// is not JSON adds a test failure naming it; either way the value is what the reader made of it.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

inline Json::Value jsonOf(const std::string& text, bool expect_valid = true) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const bool parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  if (expect_valid) {
    EXPECT_TRUE(parsed) << text;
  }
  return value;
}
