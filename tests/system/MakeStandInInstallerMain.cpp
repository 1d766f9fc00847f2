// MakeStandInInstaller: writes the stand-in of the application's installer for the whole-product run
// (scripts/system-run.sh), so that the install helper has a signed installer to run beside it:
//
//   MakeStandInInstaller --installer PATH --application-folder DIR --payload DIR --marker FILE
//                        --public-key FILE [--launcher NAME]
//
// PATH gets the installer (StandInInstaller: it copies everything below the payload folder into the
// application folder, writes the marker, then becomes "<application folder>/<launcher>
// --commit=fullExeInstall"), PATH.sig its signature with a signing key made for this run, and FILE that
// key's public half as PEM, the value of the "update-signing-key" setting. The key's private half is
// never written. Exit status 0, or 2 with one line on standard error for a bad command line or a file
// that cannot be written.

#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/StandInInstaller.h"
#include "tests/support/TestSigningKey.h"

namespace {

constexpr const char* kUsage =
    "usage: MakeStandInInstaller --installer PATH --application-folder DIR --payload DIR --marker FILE "
    "--public-key FILE [--launcher NAME]\n";

std::map<std::string, std::string> readArguments(int argc, char** argv) {
  static const char* const known[] = {"--installer", "--application-folder", "--payload", "--marker",
                                      "--public-key", "--launcher"};
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    bool isKnown = false;
    for (const char* option : known) isKnown = isKnown || name == option;
    if (!isKnown) throw std::invalid_argument("unknown option " + name);
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    if (!values.emplace(name, argv[i + 1]).second) throw std::invalid_argument(name + " is given twice");
  }
  for (const char* required : {"--installer", "--application-folder", "--payload", "--marker", "--public-key"})
    if (values.count(required) == 0) throw std::invalid_argument(std::string(required) + " is missing");
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  try {
    values = readArguments(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "MakeStandInInstaller: " << error.what() << "\n" << kUsage;
    return 2;
  }
  try {
    StandInInstaller::Options options;
    options.marker = values["--marker"];
    options.applicationFolder = values["--application-folder"];
    options.payload = values["--payload"];
    if (values.count("--launcher") != 0) options.launcher = values["--launcher"];
    options.launcherArguments = StandInInstaller::commitArguments();
    const StandInInstaller installer(values["--installer"], options);
    const TestSigningKey key;
    installer.writeSignatureFile(key);
    std::ofstream out(values["--public-key"], std::ios::binary | std::ios::trunc);
    out << key.publicKeyPem();
    out.close();
    if (!out) throw std::runtime_error("cannot write " + values["--public-key"]);
  } catch (const std::exception& error) {
    std::cerr << "MakeStandInInstaller: " << error.what() << "\n";
    return 2;
  }
  return 0;
}
