#pragma once
// WinProtocolHandlerRegistration: the current user's registration of the application's URL scheme,
// with which the web page hands a request to the launcher: opening "tesclient:..." starts
// TessarinApp.exe with the URL. The launcher writes the registration when it is missing or points at
// another program, the update service deletes it before an update, the uninstaller deletes it.
//
// The registration, in the registry below the current user's hive, every value an expandable text
// stored without a terminating NUL:
//
//   Software\Classes\<scheme>                     ""              "URL:<scheme> Tessarin Client"
//                                                 "URL Protocol"  ""
//   Software\Classes\<scheme>\shell\open\command  ""              "\"<app folder>/TessarinApp.exe\" %1"
//
// The command keeps this form, which stored registrations and the launcher's check rely on; the
// launcher takes the URL as one payload, whatever blanks it holds. The desktop learns of the handler
// too (platform::XdgSchemeHandler: a desktop entry that passes the URL as one argument, and the
// scheme's default in mimeapps.list): create writes both after the registry values, remove deletes
// them after the registry key. exists, query and isValid read the registry only.
//
// create writes the three values, creating missing keys and overwriting the values (other values and
// subkeys of the scheme key stay). remove deletes the scheme key with everything below it; a missing
// registration counts as removed. exists: the command key is there (the scheme key alone does not
// count). query: the command key's default value, up to its first NUL, environment references not
// expanded, "" without a command key; a value over 520 bytes (260 UTF-16 code units) fails. isValid:
// query equals buildCommand exactly, letter case included.
//
// Every failing step throws std::runtime_error "Protocol handler error: <context>. Windows error
// (<code>) <text>", the context naming the step ("creating key shell\open\command", "querying value of
// shell\open\command", ...). Nothing is rolled back: what was written before the failure stays. No
// handle or lock is kept between calls, so operations may come in any order and from any thread.

#include <memory>
#include <string>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "platform/RegistryStore.h"
#include "platform/XdgSchemeHandler.h"

class WinAppEnvironment;

class WinProtocolHandlerRegistration {
 public:
  static constexpr const char16_t* kScheme = u"tesclient";

  // `scheme` must be a URL scheme name (a letter, then letters, digits, "+", "-", "."): anything else
  // throws std::invalid_argument. Touches no key.
  WinProtocolHandlerRegistration(std::u16string scheme, const fileops::FilePath& appFolder,
                                 const ProgramNames& names = ProgramNames());
  // The same on another registry stand-in (tests).
  WinProtocolHandlerRegistration(std::u16string scheme, const fileops::FilePath& appFolder,
                                 platform::RegistryStore registry, const ProgramNames& names = ProgramNames());
  virtual ~WinProtocolHandlerRegistration();

  virtual void create();
  virtual void remove();
  virtual bool exists();
  virtual bool isValid();
  virtual std::u16string query();

  // "\"" + the launcher's full path (the folder's program of names.app) + "\" %1".
  std::u16string buildCommand() const;

 private:
  // True when the command key is there, false when it is not.
  bool openCommandKey() const;

  std::u16string scheme_;
  std::string schemeKey_;   // "Software\Classes\<scheme>"
  std::string commandKey_;  // schemeKey_ + "\shell\open\command"
  std::shared_ptr<WinAppEnvironment> environment_;
  platform::RegistryStore registry_;
  platform::XdgSchemeHandler desktop_;
};
