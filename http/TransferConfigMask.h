#pragma once
// TransferConfigMask: makes a text that may hold the secrets of a transfer safe for a log line. Every
// command, frame, transfer document or configuration text that goes into a log line of the local link,
// the transfer generators or the transfer client passes through it first.
//
// The secrets are the values of the JSON members with a secret name (isSecretName): the one rule of
// config::isSecretName (config/SecretProperties.h: a name holding "token", "password", "secret", ...,
// or "key" as a word, one ending with "service_data", "storage.config" or "file_crypt_config", "iv",
// ..., in any letter case). The mask is config::maskForLogLine (config/LogLineMask.h): a text that is
// one strict JSON document is written again from its parsed form with every secret value "******" (an
// object or array keeps its shape), also inside JSON texts carried as string values however deeply
// they are escaped (a frame holds a command whose payload is a document whose file_crypt_config is a
// JSON text), and with the URLs of its strings masked; any other text meant as JSON is shown by its
// length and member names only.
//
// The given text is never changed; masking is a pure function, safe from any thread.

#include <string>

class TransferConfigMask {
 public:
  explicit TransferConfigMask(std::string text) : text_(std::move(text)) {}
  virtual ~TransferConfigMask() = default;

  // The masked copy of the text given at construction.
  std::string mask() const { return mask(text_); }
  // The masked copy of `text`.
  static std::string mask(const std::string& text);

  // Whether a member of this name holds a secret.
  static bool isSecretName(const std::string& name);

 private:
  std::string text_;
};
