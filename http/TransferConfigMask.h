#pragma once
// TransferConfigMask: makes a text that may hold the secrets of a transfer safe for a log line. Every
// command, frame, transfer document or configuration text that goes into a log line of the local link,
// the transfer generators or the transfer client passes through it first.
//
// The secrets are the values of the JSON members with a secret name (isSecretName): the one rule of
// config::isSecretName (config/SecretProperties.h: a name holding "token", "password", "secret",
// "key", ..., one ending with "service_data", "storage.config" or "file_crypt_config", "iv", ...,
// in any letter case). A secret string
// becomes "******" (the member's name stays), a secret number or boolean ****** and a secret object or
// array keeps its shape with every value masked. Masking looks into JSON texts carried as string
// values, however they are escaped (a frame holds a command whose payload is a document whose
// file_crypt_config is a JSON text), and it does not care about blanks or member order. A text that is
// not one whole JSON document is masked on the text itself (config::maskForLogLine): after every
// secret name, whatever follows up to the end of its value; one it cannot place shows only its length.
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
