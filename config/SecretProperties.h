#pragma once
// The one rule of what is secret. A value is secret when its name (a transfer property, a JSON member,
// a query parameter, a configuration key) is secret by isSecretName; every place that keeps secrets out
// of log lines, files and peers asks it here: the engine's log lines and the parameter blocks its
// channels send to the transfer server (engine/platform/prop_table.h), the transfer library's transfer
// log (sdk/TransferImpl.h), the transfer client's property log and hand-over (TransferConfigurator),
// the log mask of transfer documents (TransferConfigMask), the REST log mask (rest::maskBody, maskUrl)
// and the user host's journal.
//
// Header only and free of every other header of ours, so that the engine's ground layer
// (engine/platform), which links nothing of the layers above it, and every layer above it can use it.
//
// Names are compared without regard to case.

#include <cstddef>
#include <string_view>

namespace config {

// The prefix of every engine property.
constexpr std::string_view kEnginePropertyPrefix = "com.tessarin.interactivetransfer.engine.";

// A name holding one of these anywhere is secret: "apiKey", "x-auth-token", "client_secret",
// "Authorization", "process_manifest_token", ...
constexpr std::string_view kSecretNameParts[] = {
    "token",     "password",   "passwd",    "secret",     "authorization", "credential",  "signature",
    "apikey",    "api_key",    "api-key",   "accesskey",  "access_key",    "privatekey",  "private_key",
};

// A name ending with one of these is secret too ("...engine.storage.config", "symmetrickey"), under any
// prefix or none.
constexpr std::string_view kSecretNameEndings[] = {
    "service_data", "storage.config", "file_crypt_config", "symmetrickey",
};

// And these short names, whole.
constexpr std::string_view kSecretWholeNames[] = {"key", "auth", "sig", "iv"};

// A name with one of these as a word is secret: "sessionKey", "encryptionKey", "aesKey", "privKey",
// "session_key", "x.key", "KEY-1". A name's words are split at every character that is no letter or
// digit ("-", "_", ".", blanks, brackets) and where a capital letter follows a small letter or a digit,
// or starts a capitalised word after capitals ("AESKey" is "AES", "Key"). Not "keys", "monkey", "hotkey".
constexpr std::string_view kSecretWords[] = {"key"};

// Names that hold a secret word but name no secret, compared without regard to case and to the
// characters "-", "_" and "." (so "publicKey" is "public_key" is "PUBLIC-KEY"). Each stays visible:
constexpr std::string_view kVisibleNames[] = {
    "updatesigningkey",     // the public key update installers are checked with: no secret, and the
                            // one a user must be able to see to know which publisher is trusted
    "publickey",            // a public key is made to be shown
    "wsbrowserkeyfile",     // the path of a key file, not the key: where to look when the page's link
    "keyfile",              // or the launcher's key cannot be read
    "tessarinkeyfile",
    "releasenotestextkey",  // the lookup name of a text shown in a dialog ("Learn more")
};

// The secret properties the engine itself reads, each under kEnginePropertyPrefix: the only secrets a
// transfer is ever given. The password travels only encrypted, in the logon's "userdata" line; the
// others stay on this side. Every other secret of a transfer request (the API key, the manifest
// endpoint's token, ...) belongs to the user process and never reaches the engine.
constexpr std::string_view kEngineSecretSuffixes[] = {
    "password", "service_data", "storage.config", "file_crypt_config",
};

namespace secret_properties_detail {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

constexpr bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
    if (equalIgnoringCase(text.substr(at, part.size()), part)) return true;
  return false;
}

constexpr bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isSmallOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether a word starts at `at` of `name` (see kSecretWords), `at` being a letter or digit.
constexpr bool wordStartsAt(std::string_view name, std::size_t at) {
  if (at == 0 || !isLetterOrDigit(name[at - 1])) return true;
  if (!isCapital(name[at])) return false;
  if (isSmallOrDigit(name[at - 1])) return true;
  // "AESKey": a capital after capitals starts a word when a small letter follows it
  return at + 1 < name.size() && name[at + 1] >= 'a' && name[at + 1] <= 'z';
}

constexpr bool holdsSecretWord(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (!isLetterOrDigit(name[at]) || !wordStartsAt(name, at)) continue;
    std::size_t end = at + 1;
    while (end < name.size() && isLetterOrDigit(name[end]) && !wordStartsAt(name, end)) ++end;
    for (std::string_view word : kSecretWords)
      if (equalIgnoringCase(name.substr(at, end - at), word)) return true;
  }
  return false;
}

// Whether `name` is one of kVisibleNames.
constexpr bool isVisibleName(std::string_view name) {
  for (std::string_view visible : kVisibleNames) {
    std::size_t at = 0;
    bool same = true;
    for (char c : name) {
      if (c == '-' || c == '_' || c == '.') continue;
      if (at >= visible.size() || lower(c) != visible[at]) {
        same = false;
        break;
      }
      ++at;
    }
    if (same && at == visible.size()) return true;
  }
  return false;
}

}  // namespace secret_properties_detail

// Whether a value of this name is a secret.
constexpr bool isSecretName(std::string_view name) {
  using namespace secret_properties_detail;
  if (isVisibleName(name)) return false;
  for (std::string_view part : kSecretNameParts)
    if (containsIgnoringCase(name, part)) return true;
  for (std::string_view ending : kSecretNameEndings)
    if (name.size() >= ending.size() && equalIgnoringCase(name.substr(name.size() - ending.size()), ending))
      return true;
  for (std::string_view whole : kSecretWholeNames)
    if (equalIgnoringCase(name, whole)) return true;
  return holdsSecretWord(name);
}

// Whether `name` is kEnginePropertyPrefix followed by a suffix of kEngineSecretSuffixes, in any case.
constexpr bool isEngineSecretProperty(std::string_view name) {
  using secret_properties_detail::equalIgnoringCase;
  if (name.size() <= kEnginePropertyPrefix.size() ||
      !equalIgnoringCase(name.substr(0, kEnginePropertyPrefix.size()), kEnginePropertyPrefix))
    return false;
  const std::string_view suffix = name.substr(kEnginePropertyPrefix.size());
  for (std::string_view secret : kEngineSecretSuffixes)
    if (equalIgnoringCase(suffix, secret)) return true;
  return false;
}

static_assert(isSecretName("com.tessarin.interactivetransfer.engine.process_manifest_token"));
static_assert(isSecretName("API_KEY") && isSecretName("symmetricKey") && isSecretName("IV"));
static_assert(isSecretName("com.tessarin.interactivetransfer.engine.storage.config"));
static_assert(!isSecretName("com.tessarin.interactivetransfer.engine.destination_dir") && !isSecretName("ivory"));
static_assert(!isSecretName("keys") && !isSecretName("monkey") && !isSecretName("symmetricKeys"));
static_assert(isSecretName("sessionKey") && isSecretName("AESKey") && isSecretName("session_key"));
static_assert(!isSecretName("update-signing-key") && !isSecretName("hotkey") && !isSecretName("keyboard"));

}  // namespace config
