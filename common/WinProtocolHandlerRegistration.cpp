/*
 * Writes, deletes and checks the handler of one URL scheme for the current user. The constructor
 * validates the scheme and derives both key paths from it, and every later call works on those.
 * The writing calls deal with the registry first and the desktop entry last, while the reading
 * calls share openCommandKey. Result codes pass through check or fail, which turn them into
 * exceptions. Since isValid compares the stored text with buildCommand, any change to the
 * command's form makes registrations already stored invalid.
 */
#include "common/WinProtocolHandlerRegistration.h"

#include <stdexcept>

#include "common/WinAppEnvironment.h"
#include "common/WindowsErrorMessage.h"
#include "platform/Utf16Codec.h"

namespace {

using platform::RegistryHive;

constexpr RegistryHive kHive = RegistryHive::CurrentUser;
const std::string kClassesKey = "Software\\Classes";
const std::string kCommandSubKey = "shell\\open\\command";
const std::string kApplicationName = "Tessarin Client";
constexpr std::size_t kCommandBufferBytes = 520;

[[noreturn]] void fail(const std::string& context, long code) {
  throw std::runtime_error("Protocol handler error: " + context + ". " +
                           getWindowsErrorMessage(static_cast<unsigned>(code)));
}

void check(long code, const std::string& context) {
  if (code != 0) fail(context, code);
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ). Anything else could name another key
// ("a\b", or "" for all of Software\Classes) or another desktop file.
bool isSchemeName(const std::u16string& scheme) {
  // Compares with fixed ASCII ranges, so the locale has no influence and accented letters are
  // refused.
  const auto isAlpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char16_t c : scheme)
    if (!isAlpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return false;
  return true;
}

// Hands its argument back so that it can be used in the initializer of scheme_: a bad name throws
// before any key path is built from it.
const std::u16string& checkedScheme(const std::u16string& scheme) {
  if (!isSchemeName(scheme))
    throw std::invalid_argument("Protocol handler error: invalid URL scheme \"" + platform::utf16ToUtf8(scheme) + "\"");
  return scheme;
}

// The value's data as UTF-16 code units, as an untyped read sees it.
std::u16string codeUnits(const platform::RegistryValue& value) {
  if (value.kind != platform::RegistryValueKind::dword) return platform::utf8ToUtf16(value.text);
  // The low half comes first: 0x00410042 gives "B" and then "A". A number below 65536 has a zero
  // high half, so query cuts the text after one character.
  return {static_cast<char16_t>(value.number & 0xFFFF), static_cast<char16_t>(value.number >> 16)};
}

}  // namespace

WinProtocolHandlerRegistration::WinProtocolHandlerRegistration(std::u16string scheme,
                                                               const fileops::FilePath& appFolder,
                                                               const ProgramNames& names)
    : WinProtocolHandlerRegistration(std::move(scheme), appFolder, platform::RegistryStore(), names) {}

// Members are initialized in the order of their declaration: schemeKey_ reads scheme_, and
// commandKey_ reads schemeKey_. Reordering them in the class would build paths from members not
// yet set. For "tesclient" the last one becomes Software\Classes\tesclient\shell\open\command.
WinProtocolHandlerRegistration::WinProtocolHandlerRegistration(std::u16string scheme,
                                                               const fileops::FilePath& appFolder,
                                                               platform::RegistryStore registry,
                                                               const ProgramNames& names)
    : scheme_(checkedScheme(scheme)),
      schemeKey_(kClassesKey + "\\" + platform::utf16ToUtf8(scheme_)),
      commandKey_(schemeKey_ + "\\" + kCommandSubKey),
      environment_(std::make_shared<WinAppEnvironment>(appFolder, names)),
      registry_(std::move(registry)),
      desktop_(platform::utf16ToUtf8(scheme_)) {}

WinProtocolHandlerRegistration::~WinProtocolHandlerRegistration() = default;

// The quotes keep a path with blanks together as one word: for /opt/my app the result starts with
// "/opt/my app/ and the closing quote comes before the blank and %1.
std::u16string WinProtocolHandlerRegistration::buildCommand() const {
  return u"\"" + environment_->getAppExePath().getWideString() + u"\" %1";
}

void WinProtocolHandlerRegistration::create() {
  const std::string scheme = platform::utf16ToUtf8(scheme_);
  check(registry_.openHive(kHive), "retrieving user key");
  check(registry_.createKey(kHive, kClassesKey), "creating key " + kClassesKey);
  check(registry_.createKey(kHive, schemeKey_), "creating key " + scheme);
  // The empty value name addresses the key's default value.
  check(registry_.setValue(kHive, schemeKey_, "",
                           platform::RegistryValue::expandable("URL:" + scheme + " " + kApplicationName)),
        "setting value ");
  // The presence of this value marks the key as a URL scheme; its data is not used, hence the
  // empty text.
  check(registry_.setValue(kHive, schemeKey_, "URL Protocol", platform::RegistryValue::expandable("")),
        "setting value URL Protocol");
  check(registry_.createKey(kHive, commandKey_), "creating key " + kCommandSubKey);
  check(registry_.setValue(kHive, commandKey_, "",
                           platform::RegistryValue::expandable(platform::utf16ToUtf8(buildCommand()))),
        "setting value ");
  // Comes last, so when it fails the registry values are already in place and exists reports true
  // although create threw.
  if (const auto failure = desktop_.install(environment_->getAppExePath().getUtf8String(), kApplicationName))
    fail("writing " + failure->path, failure->error);
}

void WinProtocolHandlerRegistration::remove() {
  check(registry_.openHive(kHive), "retrieving user key");
  // Opened only to learn whether the parent key is there. If it is not, there is nothing to delete
  // in the registry and the desktop part still runs.
  const long classes = registry_.openKey(kHive, kClassesKey);
  if (classes != 0 && classes != platform::kRegistryNotFound) fail("opening key: " + kClassesKey, classes);
  if (classes == 0) {
    const long deleted = registry_.deleteTree(kHive, schemeKey_);
    if (deleted != 0 && deleted != platform::kRegistryNotFound) fail("deleting protocol handler", deleted);
  }
  // Reached also when no registry key was found, so desktop files left behind on their own are
  // removed as well.
  if (const auto failure = desktop_.uninstall()) fail("removing " + failure->path, failure->error);
}

// Only "not found" becomes false. Any other code throws, so a key that cannot be read is not taken
// for a missing registration.
bool WinProtocolHandlerRegistration::openCommandKey() const {
  check(registry_.openHive(kHive), "retrieving user key");
  const long opened = registry_.openKey(kHive, commandKey_);
  if (opened == platform::kRegistryNotFound) return false;
  check(opened, "opening key: " + commandKey_);
  return true;
}

bool WinProtocolHandlerRegistration::exists() { return openCommandKey(); }

std::u16string WinProtocolHandlerRegistration::query() {
  if (!openCommandKey()) return std::u16string();
  platform::RegistryValue value;
  check(registry_.queryValue(kHive, commandKey_, "", value, kCommandBufferBytes),
        "querying value of " + kCommandSubKey);
  std::u16string command = codeUnits(value);
  const std::size_t nul = command.find(u'\0');
  // Data stored with a terminating NUL therefore still equals buildCommand, which has none.
  if (nul != std::u16string::npos) command.resize(nul);
  return command;
}

// Without a command key query gives an empty text, which never equals the command because that
// holds at least the quotes and %1; a missing registration is thus invalid. Errors of query pass
// through as exceptions.
bool WinProtocolHandlerRegistration::isValid() { return query() == buildCommand(); }
