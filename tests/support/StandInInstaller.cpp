/*
 * Composes a short shell script from the options, writes it to disk as an executable, and later
 * reads back what a run left behind. The constructor checks, composes, writes and marks the file
 * in one go, so a finished object has its script in place. Hash and signature come from bytes_ in
 * memory, not from the file. The script and this class meet through files alone: the marker and
 * its ".copy-failed" neighbour, which the query methods look up afresh at each call.
 */
#include "tests/support/StandInInstaller.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tests/support/FileText.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestSigningKey.h"

namespace {

std::string script(const StandInInstaller::Options& options) {
  const std::string marker = StandInInstaller::shellQuoted(options.marker);
  // The partial file lies beside the marker, so the mv below stays within one folder and is a
  // plain rename.
  const std::string partial = StandInInstaller::shellQuoted(options.marker + ".partial");
  std::string text = "#!/bin/sh\n# Stand-in installer of the install and update tests.\n";
  if (!options.payload.empty())
    text += "cp -R " + StandInInstaller::shellQuoted(options.payload + "/.") + " " +
            StandInInstaller::shellQuoted(options.applicationFolder + "/") + " || { : > " +
            StandInInstaller::shellQuoted(options.marker + ".copy-failed") + "; exit 3; }\n";
  // The shell's printf reuses its format until the arguments run out, so each one gets its own
  // NUL: a run as "/t/i --a" writes "/t/i", NUL, "--a", NUL. The doubled backslash leaves \000 for
  // that printf to interpret.
  text += "printf '%s\\000' \"$0\" \"$@\" > " + partial + " || exit 2\n";
  text += "mv -f " + partial + " " + marker + " || exit 2\n";
  if (!options.launcherArguments.empty()) {
    text += "exec " + StandInInstaller::shellQuoted(options.applicationFolder + "/" + options.launcher);
    for (const std::string& argument : options.launcherArguments) text += " " + StandInInstaller::shellQuoted(argument);
    text += "\n";
  } else {
    text += "exit 0\n";
  }
  return text;
}

}  // namespace

StandInInstaller::StandInInstaller(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (options_.marker.empty()) throw std::runtime_error("stand-in installer: no marker file named");
  if ((!options_.payload.empty() || !options_.launcherArguments.empty()) && options_.applicationFolder.empty())
    throw std::runtime_error("stand-in installer: a payload or a launcher run needs the application folder");
  bytes_ = script(options_);
  {
    // The inner block closes the stream before the constructor returns; a script still open for
    // writing can fail to start with "text file busy".
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes_;
    if (!out.flush()) throw std::runtime_error("stand-in installer: cannot write " + path_);
  }
  if (::chmod(path_.c_str(), 0755) != 0)
    throw std::runtime_error("stand-in installer: cannot make " + path_ + " executable");
}

std::string StandInInstaller::sha256() const { return sha256Hex(bytes_); }

std::string StandInInstaller::signature(const TestSigningKey& key) const { return key.sign(bytes_); }

std::string StandInInstaller::writeSignatureFile(const TestSigningKey& key, const std::string& signaturePath) const {
  const std::string target = signaturePath.empty() ? path_ + ".sig" : signaturePath;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << signature(key) << "\n";
  if (!out.flush()) throw std::runtime_error("stand-in installer: cannot write " + target);
  return target;
}

bool StandInInstaller::ran() const { return std::filesystem::exists(options_.marker); }

bool StandInInstaller::waitUntilRan(std::chrono::milliseconds limit) const {
  return pollUntil([this] { return ran(); }, limit);
}

std::vector<std::string> StandInInstaller::recordedArguments() const {
  const std::string content = test_files::read(options_.marker);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // A NUL ends an argument rather than separating two, so empty arguments survive: "a", NUL, NUL
  // gives "a" and "". Bytes after the last NUL are dropped.
  for (std::size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1)
    arguments.push_back(content.substr(start, end - start));
  return arguments;
}

bool StandInInstaller::copyFailed() const { return std::filesystem::exists(options_.marker + ".copy-failed"); }

std::string StandInInstaller::shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted run is closed, an escaped quote
    // added and a new run opened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}
