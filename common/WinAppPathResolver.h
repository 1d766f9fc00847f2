#pragma once
// The running program's folder, environment variables and short paths, from the system. Holds no
// state; make one on the stack when needed. Nothing is logged here: failures throw std::runtime_error.

#include <string>

#include "common/IAppPathResolver.h"

class WinAppPathResolver : public IAppPathResolver {
 public:
  // The value of the variable; for USERPROFILE, APPDATA and HOMEDRIVE the Linux equivalent when the
  // variable is unset or empty. Throws "Environment variable <name> not found. <error text>" when
  // neither gives a value.
  std::string getEnvironmentVariable(const std::string& name) override;
  std::u16string getEnvironmentVariableW(const std::u16string& name);

  // Throws "Failed to get path of current executable. Cannot determine location of App dependencies. "
  // followed by the error text.
  fileops::FilePath getExecutableFolder() override;

  // Paths have no short form here: an existing path comes back unchanged; for any other the error
  // "Failed to convert path \"<path>\" to short path. <error text>" is thrown.
  std::u16string toShortPath(const std::u16string& path);

  // Longest value an environment variable may have, in UTF-16 units, its terminator included.
  static constexpr std::size_t kEnvironmentBufferLength = 32767;
};
