#pragma once
// The stand-in of the application's installer in the install and update tests: a "#!/bin/sh" script
// of a few lines (mode 0755) written under the installer's name, signed with a test's own key
// (TestSigningKey), that records that it ran and, when told to, installs a payload and finishes the
// way the installer package does: it runs the launcher with "--commit=fullExeInstall" (or
// "--rollback").
//
//   TestSigningKey key;                              // its public key goes to "update-signing-key"
//   StandInInstaller::Options options;
//   options.marker = folder.file("installer.ran");
//   options.applicationFolder = appFolder;            // where the payload goes and the launcher lies
//   options.payload = folder.file("payload");         // optional: copied into the application folder
//   options.launcher = installation.names().app;      // the launcher's per-run name
//   options.launcherArguments = StandInInstaller::commitArguments();   // optional: run the launcher
//   StandInInstaller installer(helperFolder + "/TessarinApp_Installer.exe", options);
//   installer.writeSignatureFile(key);                // "<installer>.sig", as the install helper reads it
//   ... the code under test starts it ...
//   ASSERT_TRUE(installer.waitUntilRan());
//
// What a run does, in this order:
// 1. when a payload is named, copies everything below it into the application folder (`cp -R`,
//    existing files replaced); when that fails it writes "<marker>.copy-failed" and exits 3, with no
//    marker and no launcher;
// 2. writes the marker: the script's arguments, $0 first, each followed by a NUL byte (the form of the
//    process stand-in's ".args" file), through a temporary file renamed into place, so a reader sees
//    the whole list or nothing;
// 3. with launcher arguments, replaces itself (exec) by "<application folder>/<launcher>" with them;
//    otherwise exits 0. The launcher runs under the installer's process id.
//
// Paths are written into the script quoted for the shell, so any byte but NUL may stand in them. The
// script's bytes are fixed once it is written: its hash and signature are those of the file on disk
// (a test that alters the file afterwards gets a signature that no longer fits, as it should).

#include <chrono>
#include <string>
#include <vector>

class TestSigningKey;

class StandInInstaller {
 public:
  struct Options {
    std::string marker;             // required: the file written by a run
    std::string applicationFolder;  // required with a payload or launcher arguments
    std::string payload;            // a folder; empty: nothing is copied
    std::string launcher = "TessarinApp.exe";
    std::vector<std::string> launcherArguments;  // empty: the launcher is not run
  };

  static std::vector<std::string> commitArguments() { return {"--commit=fullExeInstall"}; }
  static std::vector<std::string> rollbackArguments() { return {"--rollback"}; }

  // Writes the script at `path` (its folder must exist), replacing a file there, mode 0755. Throws
  // std::runtime_error when the options lack what they need or the file cannot be written.
  StandInInstaller(std::string path, Options options);

  const std::string& path() const { return path_; }
  const Options& options() const { return options_; }
  // The script's bytes, as written.
  const std::string& bytes() const { return bytes_; }
  // The SHA-256 of those bytes, 64 lowercase hexadecimal digits.
  std::string sha256() const;
  // The signature of those bytes with `key` (Base64 of the DER ECDSA signature).
  std::string signature(const TestSigningKey& key) const;
  // Writes that signature as one line into `signaturePath` (default "<path>.sig") and returns that path.
  std::string writeSignatureFile(const TestSigningKey& key, const std::string& signaturePath = "") const;

  // Whether the marker is there now.
  bool ran() const;
  // Polls for the marker for at most `limit`; true once it is there.
  bool waitUntilRan(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The arguments the run recorded ($0 first); empty when it has not run.
  std::vector<std::string> recordedArguments() const;
  // Whether a run could not copy the payload.
  bool copyFailed() const;

  // `text` in single quotes for the shell, each single quote in it written as '\''.
  static std::string shellQuoted(const std::string& text);

 private:
  std::string path_;
  Options options_;
  std::string bytes_;
};
