// The install helper's whole run (installhelper/InstallHelper.h) in this process, over a world the
// input makes in the scratch folder: the application folder (missing, a plain file or a folder with any
// of the programs, a launcher file with any version marker, a configuration of any bytes or of chosen
// settings, any further file), a stale backup, the installer beside the helper (missing, signed with
// the test key or another, unsigned, changed after signing, a signature of any bytes; the
// configuration names either key or none), the free space, the helper's own version, and which ending, launch or
// installer start fails. The helper takes no arguments (its command line is not read), so there is no
// command line to vary.
//
// The run's effects beyond its folders go to stand-ins of the target (InstallHelper::Options):
// analytics events to a reporter that records them (nothing leaves the process, whatever address the
// configuration names), processes to be ended or started to a manipulator and an installer starter
// that record them. No real process is started or ended, and nothing waits.
//
// Properties, each against a decision derived from the input alone:
// - the installer is started only when the target check (free space, write permission) and the
//   signature check pass and the version rule calls for an installation or an update; then exactly
//   once, from its checked copy in a private folder of the temporary folder, with the copy's path as its
//   only argument and the bytes beside the helper;
// - an update that is not needed starts the launcher only; programs are ended only by an installation
//   or a needed update, in the order watchdog, user interface, transfer client, up to the first that
//   fails;
// - the events reported are those of the decision, each carrying the helper's version;
// - nothing is written outside the helper's folders: the helper's own folder is as it was, the
//   temporary folder is empty again, the data folder holds only the application and backup folders,
//   the application folder holds what it held (the configuration renamed only by an update that
//   started its installer), and a backup made is an exact copy of the application folder;
// - every log line is one line (no control character), and no secret of the configuration (a token)
//   reaches a log line, a message box or an analytics event.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/Base64Codec.h"
#include "common/ProgramNames.h"
#include "common/WinProcessManipulator.h"
#include "fuzz/FuzzSupport.h"
#include "http/GAReporterImpl.h"
#include "installhelper/InstallHelper.h"
#include "installhelper/InstallTargetCheck.h"
#include "installhelper/InstallerSignature.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "platform/VerifiedProgramCopy.h"
#include "platform/VersionMarker.h"
#include "tests/support/RecordingReporter.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "Kz4-secret-Kz4";
constexpr char kConfigName[] = "TessarinClient.json";
constexpr char kBackupFolderName[] = "Tessarin_backup";
constexpr char kKeyFileName[] = "installation.keys";

// ---- keys and signatures

struct Key {
  EVP_PKEY* key = nullptr;
  std::string publicPem;
};

Key makeKey() {
  Key made;
  made.key = EVP_EC_gen("P-256");
  FUZZ_CHECK(made.key != nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, made.key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  made.publicPem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return made;
}

const Key& testKey() {
  static const Key key = makeKey();
  return key;
}
const Key& otherKey() {
  static const Key key = makeKey();
  return key;
}

// The signature file's text for `bytes`: Base64 of the DER ECDSA signature over their SHA-256.
std::string signatureOf(const Key& key, const std::string& bytes) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  FUZZ_CHECK(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.key) == 1);
  FUZZ_CHECK(EVP_DigestSign(context, nullptr, &size, data, bytes.size()) == 1);
  std::vector<unsigned char> der(size);
  FUZZ_CHECK(EVP_DigestSign(context, der.data(), &size, data, bytes.size()) == 1);
  EVP_MD_CTX_free(context);
  return Base64Codec().encodeBytes(der, static_cast<std::int32_t>(size));
}

// ---- the stand-ins

// What the run asked of processes, in order: "end <name>", "app <arguments>".
struct ProcessLog {
  std::vector<std::string> calls;
  std::string failingEnd;  // the program whose ending throws; empty: none
  bool launchFails = false;
};

class RecordingManipulator : public WinProcessManipulator {
 public:
  RecordingManipulator(const fileops::FilePath& folder, const ProgramNames& names, ProcessLog& log)
      : WinProcessManipulator(folder, names), log_(log) {}

  void terminate(const fileops::FilePath& name) override {
    log_.calls.push_back("end " + name.getUtf8String());
    if (name.getUtf8String() == log_.failingEnd) throw std::runtime_error("Access is denied.");
  }
  void launchApp(const std::string& arguments) override {
    log_.calls.push_back("app " + arguments);
    if (log_.launchFails) throw std::runtime_error("The system cannot find the file specified.");
  }
  // The helper starts nothing else, and never a program by its path.
  void launchWatchdog() override { FUZZ_CHECK(!"the watchdog is started"); }
  void launchUser() override { FUZZ_CHECK(!"the user interface is started"); }
  void launchClient() override { FUZZ_CHECK(!"the transfer client is started"); }
  void launch(const fileops::FilePath& program) override {
    std::fprintf(stderr, "started by path: %s\n", program.getUtf8String().c_str());
    FUZZ_CHECK(!"a program is started by its path");
  }

 protected:
  std::vector<std::uint32_t> runningProcessIds(const fileops::FilePath&) override {
    FUZZ_CHECK(!"processes are looked up");
    return {};
  }

 private:
  ProcessLog& log_;
};

struct InstallerStart {
  std::vector<std::string> arguments;
  std::string path;
  std::string folder;
  std::string bytes;
};

// ---- the world

struct Folders {
  std::string root, data, app, backup, helper, temporary, boxes;
};

const Folders& folders() {
  static const Folders made = [] {
    Folders f;
    f.root = fuzz::Scratch::get().file("run");
    f.data = f.root + "/data";
    f.app = f.data + "/Tessarin";
    f.backup = f.data + "/" + kBackupFolderName;
    f.helper = f.root + "/helper";
    f.temporary = f.root + "/tmp";
    f.boxes = f.root + "/boxes.log";
    ::setenv("APPDATA", f.data.c_str(), 1);
    ::setenv("TMPDIR", f.temporary.c_str(), 1);
    ::setenv("TESSARIN_MESSAGEBOX_LOG", f.boxes.c_str(), 1);
    ::unsetenv(kProgramNamesVariable);
    return f;
  }();
  return made;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Relative path -> content ("<folder>" for a folder) of everything below `folder`; a plain file at
// `folder` itself is "" -> its content; nothing there is empty.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (!fs::exists(status)) return tree;
  if (!fs::is_directory(status)) {
    tree[""] = readFile(folder);
    return tree;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree[name] = entry.is_directory() ? std::string("<folder>") : readFile(entry.path().string());
  }
  return tree;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the version rule, on the texts themselves

// The numbers of a marker (digits and points, or empty): at most three, each wrapped to 32 bits;
// "1.0.0" for no marker.
std::vector<std::uint32_t> versionNumbers(const std::string& marker) {
  if (marker.empty()) return {1, 0, 0};
  std::vector<std::uint32_t> numbers(1, 0);
  for (const char c : marker) {
    if (c == '.') {
      if (numbers.size() == 3) break;
      numbers.push_back(0);
    } else {
      numbers.back() = numbers.back() * 10u + static_cast<std::uint32_t>(c - '0');
    }
  }
  return numbers;
}

bool newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == b.size() || a[i] > b[i]) return true;
    if (a[i] < b[i]) return false;
  }
  return false;
}

std::string versionText(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? "." : "") + std::to_string(numbers[i]);
  return text;
}

// Printable ASCII of the provider's bytes (names and values that any writer keeps as they are).
std::string asciiText(FuzzedDataProvider& input, std::size_t most) {
  std::string text = input.ConsumeRandomLengthString(most);
  for (char& c : text) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5F);
  return text;
}

// Shows a tree on standard error, for a finding's report.
void show(const char* what, const std::map<std::string, std::string>& tree) {
  std::fprintf(stderr, "%s:\n", what);
  for (const auto& [name, content] : tree)
    std::fprintf(stderr, "  %s: %zu bytes\n", logger::escaped(name).c_str(), content.size());
}

void checkLogLine(const std::string& line) {
  FUZZ_CHECK(line.find(kSecret) == std::string::npos);
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::fprintf(stderr, "line: %s\n", line.c_str());
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Folders& f = folders();
  const ProgramNames names;
  fuzz::LogLines::get().clear();
  logger::set_all_loggers_level(logger::trace);

  std::error_code ignored;
  fs::remove_all(f.root, ignored);
  for (const std::string* folder : {&f.data, &f.helper, &f.temporary}) fs::create_directories(*folder);

  // The helper and the failures of its surroundings.
  const bool socketsFail = input.ConsumeIntegralInRange<int>(0, 31) == 0;
  const bool versionFails = input.ConsumeIntegralInRange<int>(0, 31) == 0;
  std::vector<std::uint32_t> own;
  for (int n = input.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
    own.push_back(input.ConsumeBool() ? input.ConsumeIntegral<std::uint32_t>()
                                      : input.ConsumeIntegralInRange<std::uint32_t>(0, 3));
  const std::string ownVersion = versionText(own);
  ProcessLog processes;
  const std::string* const ends[] = {&names.watchdog, &names.user, &names.client};
  const int failingEnd = input.ConsumeIntegralInRange<int>(0, 7);  // 1..3: that ending fails
  if (failingEnd >= 1 && failingEnd <= 3) processes.failingEnd = *ends[failingEnd - 1];
  processes.launchFails = input.ConsumeIntegralInRange<int>(0, 3) == 0;
  const int startFailure = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? ENOEXEC : 0;
  const int space = input.ConsumeIntegralInRange<int>(0, 3);  // 0 unknown, 1 too little, 2 enough, 3 throws
  const std::uint64_t freeBytes =
      space == 1 ? input.ConsumeIntegralInRange<std::uint64_t>(0, kMinimumFreeBytes)
                 : input.ConsumeIntegralInRange<std::uint64_t>(kMinimumFreeBytes + 1, ~0ull);

  // The world's choices first, while the input lasts; an input that runs out (zeros) chooses a signed installer
  // and an installed application, the runs that reach the most.
  // 0 missing, 1 a plain file, else a folder.
  const int shapeChoice = input.ConsumeIntegralInRange<int>(0, 3);
  const int shape = shapeChoice == 2 ? 0 : shapeChoice == 3 ? 1 : 2;
  const bool isFolder = shape == 2;
  const auto present = static_cast<std::uint8_t>(~input.ConsumeIntegral<std::uint8_t>());
  // The launcher's marker: 0 a version of numbers, 1 none, 2 any text.
  const int markerKind = input.ConsumeIntegralInRange<int>(0, 2);
  // The configuration: 0 settings of the input's choice, 1 none, 2 any bytes.
  const int configChoice = input.ConsumeIntegralInRange<int>(0, 3);
  const int configKind = configChoice == 3 ? 0 : configChoice;
  // The key its settings name: 1 the test key (mostly), 2 the other key, 0 none, 3 (below) a text.
  const int keyChoice = input.ConsumeIntegralInRange<int>(0, 5);
  int configKey = !isFolder ? 0 : keyChoice == 1 ? 2 : keyChoice == 2 ? 0 : 1;
  // The installer: 1 signed with the test key (mostly), 0 missing, 2 unsigned, 3 signed with the other
  // key, 4 changed after signing, 5 a signature of any bytes.
  const int installerChoice = input.ConsumeIntegralInRange<int>(0, 9);
  const int installer = installerChoice == 1 ? 0 : installerChoice >= 2 && installerChoice <= 5 ? installerChoice : 1;

  // The application folder.
  bool installed = isFolder;
  std::string marker;
  bool configWritten = false;
  if (shape == 1) writeFile(f.app, input.ConsumeRandomLengthString(64));
  if (isFolder) {
    fs::create_directories(f.app);
    const std::string* programs[] = {&names.user, &names.client, &names.app};
    for (int i = 0; i < 3; ++i) {
      if (!(present & (1u << i))) {
        installed = false;
        continue;
      }
      std::string bytes = input.ConsumeRandomLengthString(48);
      if (i == 2) {
        switch (markerKind) {
          case 1:
            break;
          case 0: {
            std::string version;
            for (int n = input.ConsumeIntegralInRange<int>(1, 4); n > 0; --n)
              version += (version.empty() ? "" : ".") + std::to_string(input.ConsumeIntegralInRange<int>(0, 3));
            bytes += platform::kVersionMarkerKey + version + std::string(1, '\0');
            break;
          }
          default:
            bytes += platform::kVersionMarkerKey + input.ConsumeRandomLengthString(32);
            break;
        }
        bytes += input.ConsumeRandomLengthString(48);
        platform::VersionMarkerSearch search;
        search.feed(bytes);
        marker = search.finish();
      }
      writeFile(f.app + "/" + *programs[i], bytes);
    }
    switch (configKind) {
      case 1:  // none
        configKey = 0;
        break;
      case 0: {  // settings of the input's choice
        Json::Value root(Json::objectValue);
        if (configKey == 1) root["update-signing-key"] = testKey().publicPem;
        if (configKey == 2) root["update-signing-key"] = otherKey().publicPem;
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
          root["update-signing-key"] = asciiText(input, 64);
          configKey = 3;
        }
        if (input.ConsumeBool()) root["tokens"][asciiText(input, 12)] = kSecret;
        if (input.ConsumeBool()) root["token"] = kSecret;
        static const char* const settings[] = {"rest-server", "rest-version", "log-level", "unique-id", ""};
        for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
          std::string name = settings[input.ConsumeIntegralInRange<int>(0, 4)];
          if (name.empty()) name = asciiText(input, 24);
          if (name == "update-signing-key" || name == "tokens" || name == "token") continue;
          if (input.ConsumeBool())
            root[name] = asciiText(input, 48);
          else
            root[name] = input.ConsumeIntegral<std::int32_t>();
        }
        writeFile(f.app + "/" + kConfigName, root.toStyledString());
        configWritten = true;
        break;
      }
      default: {  // any bytes, maybe after a secret
        configKey = 0;
        const std::string lead = input.ConsumeBool() ? std::string("{\"tokens\":{\"a\":\"") + kSecret + "\"}," : "";
        writeFile(f.app + "/" + kConfigName, lead + input.ConsumeRandomLengthString(256));
        configWritten = true;
        break;
      }
    }
    if (input.ConsumeBool()) {
      std::string name = input.ConsumeRandomLengthString(16);
      for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
      if (!name.empty() && name != "." && name != ".." && name != kConfigName &&
          name != InstallHelper::kConfigBackupName && name != kWriteProbeName && name != kKeyFileName &&
          name != names.app &&
          name != names.user && name != names.client)
        writeFile(f.app + "/" + name, input.ConsumeRandomLengthString(32));
    }
  }
  if (input.ConsumeBool()) {
    fs::create_directories(f.backup + "/old");
    writeFile(f.backup + "/old/stale.txt", "stale");
  }

  // The installer beside the helper.
  const std::string installerPath = f.helper + "/" + InstallHelper::kInstallerName;
  const std::string installerBytes = "#!/bin/sh\n" + input.ConsumeRandomLengthString(64);
  // 0 missing, 1 signed with the test key (half of all runs), 2 unsigned, 3 signed with the other key,
  // 4 changed after signing, 5 a signature of any bytes.
  if (installer != 0) writeFile(installerPath, installerBytes);
  if (installer == 1) writeFile(installerPath + kSignatureSuffix, signatureOf(testKey(), installerBytes));
  if (installer == 3) writeFile(installerPath + kSignatureSuffix, signatureOf(otherKey(), installerBytes));
  if (installer == 4) {
    writeFile(installerPath + kSignatureSuffix, signatureOf(testKey(), installerBytes));
    std::ofstream(installerPath, std::ios::binary | std::ios::app) << input.ConsumeBytesAsString(1) << "x";
  }
  if (installer == 5) writeFile(installerPath + kSignatureSuffix, input.ConsumeRandomLengthString(128));
  // Only a signature by the key the configuration names over the bytes as they are lets it run.
  const bool signatureOk = (installer == 1 && configKey == 1) || (installer == 3 && configKey == 2);

  const std::map<std::string, std::string> appBefore = treeOf(f.app);
  const std::map<std::string, std::string> helperBefore = treeOf(f.helper);
  const std::map<std::string, std::string> backupBefore = treeOf(f.backup);
  const std::vector<std::string> workingBefore = namesIn(".");

  // The run.
  std::shared_ptr<RecordingReporter> reporter;
  std::vector<InstallerStart> starts;
  InstallHelper::Options options;
  options.startSockets = [&] { return socketsFail ? 10091 : 0; };
  options.ownVersion = [&]() -> std::string {
    if (versionFails) throw std::runtime_error("no version resource");
    return ownVersion;
  };
  options.programs = names;
  options.freeSpace = [&](const std::string& folder, std::uint64_t& bytes) {
    FUZZ_CHECK(folder == f.app);
    if (space == 3) throw std::runtime_error("the volume is gone");
    if (space == 0) return EIO;
    bytes = freeBytes;
    return 0;
  };
  options.reporter = [&](const std::string& url) -> std::shared_ptr<IGAReporter> {
    FUZZ_CHECK(!reporter);
    FUZZ_CHECK(url.rfind("https://portals.", 0) == 0);
    reporter = std::make_shared<RecordingReporter>();
    return reporter;
  };
  options.manipulator = [&](const fileops::FilePath& folder, const ProgramNames& given) {
    FUZZ_CHECK(folder.getUtf8String() == f.app);
    return std::make_shared<RecordingManipulator>(folder, given, processes);
  };
  options.startInstaller = [&](const platform::VerifiedProgramCopy& copy, const std::vector<std::string>& arguments) {
    InstallerStart start{arguments, copy.path(), copy.folder(), ""};
    FUZZ_CHECK(copy.read([&](const unsigned char* bytes, std::size_t n) {
      start.bytes.append(reinterpret_cast<const char*>(bytes), n);
      return true;
    }) == 0);
    starts.push_back(start);
    return startFailure;
  };
  options.helperFolder = fileops::FilePath(f.helper);
  const int exitCode = InstallHelper(options).run();

  // The decision, from the input.
  const bool decided = !socketsFail && !versionFails;
  const bool updateNeeded = installed && newer(own, versionNumbers(marker));
  const bool endingFails = !processes.failingEnd.empty();
  const bool checkOk = (space == 0 || space == 2) && shape != 1;
  std::vector<std::string> expectedCalls;
  std::vector<std::string> expectedEvents;
  bool expectStart = false;
  bool renamed = false;
  if (decided && !installed) {
    for (const std::string* name : ends) {
      expectedCalls.push_back("end " + *name);
      if (*name == processes.failingEnd) break;
    }
    expectedEvents.push_back("install-start");
    if (endingFails) expectedEvents.push_back("install-fail");
    expectStart = checkOk && signatureOk;
    if (!(expectStart && startFailure == 0)) expectedEvents.push_back("install-fail");
  } else if (decided && !updateNeeded) {
    expectedCalls.push_back("app ");
  } else if (decided) {
    for (const std::string* name : ends) {
      expectedCalls.push_back("end " + *name);
      if (*name == processes.failingEnd) break;
    }
    expectedEvents.push_back("update-start");
    expectStart = !endingFails && checkOk && signatureOk;
    renamed = !endingFails && checkOk && configWritten;
    if (!(expectStart && startFailure == 0)) {
      expectedEvents.push_back("update-fail");
      if (renamed) expectedCalls.push_back("app ");
    }
  }

  if (processes.calls != expectedCalls || starts.size() != (expectStart ? 1u : 0u))
    std::fprintf(stderr,
                 "installed %d, own %s, marker '%s', update needed %d, ending fails %d, space %d, shape %d, "
                 "installer %d, key %d, starts %zu, calls %zu (expected %zu)\n",
                 installed, ownVersion.c_str(), marker.c_str(), updateNeeded, endingFails, space, shape, installer,
                 configKey, starts.size(), processes.calls.size(), expectedCalls.size());
  FUZZ_CHECK(exitCode == (decided || socketsFail ? 0 : 1));
  FUZZ_CHECK(processes.calls == expectedCalls);
  FUZZ_CHECK(starts.size() == (expectStart ? 1u : 0u));
  for (const InstallerStart& start : starts) {
    FUZZ_CHECK(start.arguments == std::vector<std::string>{start.path});
    FUZZ_CHECK(start.path == start.folder + "/" + InstallHelper::kInstallerName);
    FUZZ_CHECK(start.folder.rfind(f.temporary + "/TessarinInstaller-", 0) == 0);
    FUZZ_CHECK(start.bytes == installerBytes);
  }

  // Analytics: the decision's events, each with the helper's version, nothing else.
  FUZZ_CHECK(!reporter == socketsFail);
  std::vector<std::string> events;
  if (reporter) {
    for (const RecordedEvent& event : reporter->events()) {
      FUZZ_CHECK(event.byCode && event.label == ownVersion);
      events.push_back(GAReporterImpl::installAction(event.code));
    }
  }
  FUZZ_CHECK(events == expectedEvents);

  // Nothing outside the helper's folders.
  std::vector<std::string> rootNames = {"data", "helper", "tmp"};
  if (fs::exists(f.boxes)) rootNames.push_back("boxes.log");
  std::sort(rootNames.begin(), rootNames.end());
  FUZZ_CHECK(namesIn(f.root) == rootNames);
  FUZZ_CHECK(namesIn(".") == workingBefore);
  FUZZ_CHECK(treeOf(f.helper) == helperBefore);
  FUZZ_CHECK(namesIn(f.temporary).empty());
  for (const std::string& name : namesIn(f.data)) FUZZ_CHECK(name == "Tessarin" || name == kBackupFolderName);

  std::map<std::string, std::string> appAfter = appBefore;
  const bool configMoved = renamed && expectStart && startFailure == 0;
  if (configMoved) {
    appAfter[InstallHelper::kConfigBackupName] = appAfter[kConfigName];
    appAfter.erase(kConfigName);
  }
  // A first installation's check makes the missing folder before its probe.
  const bool folderMade = decided && !installed && shape == 0 && (space == 0 || space == 2);
  // The configuration store makes the installation's key file when the configuration holds tokens:
  // the application's own file, private to the user.
  std::map<std::string, std::string> appNow = treeOf(f.app);
  const bool keyFileMade = appNow.count(kKeyFileName) == 1 && appBefore.count(kKeyFileName) == 0;
  if (keyFileMade) {
    const fs::perms mode = fs::status(f.app + "/" + kKeyFileName).permissions();
    FUZZ_CHECK((mode & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write));
    appNow.erase(kKeyFileName);
  }
  if (appNow != appAfter) show("application folder", appNow), show("expected", appAfter);
  FUZZ_CHECK(appNow == appAfter || (folderMade && appNow.empty() && fs::is_directory(f.app)));
  if (!folderMade && shape == 0) FUZZ_CHECK(!fs::exists(f.app));

  // The backup: made afresh by an update past its check, as the folder stood after the renaming;
  // untouched otherwise.
  const bool backedUp = decided && updateNeeded && !endingFails && checkOk;
  if (backedUp) {
    std::map<std::string, std::string> copied = appBefore;
    if (renamed) {
      copied[InstallHelper::kConfigBackupName] = copied[kConfigName];
      copied.erase(kConfigName);
    }
    std::map<std::string, std::string> backup = treeOf(f.backup);
    if (keyFileMade) {
      FUZZ_CHECK(backup.count(kKeyFileName) == 1);
      backup.erase(kKeyFileName);
    }
    if (backup != copied) show("backup", backup), show("expected", copied);
    FUZZ_CHECK(backup == copied);
  } else {
    FUZZ_CHECK(treeOf(f.backup) == backupBefore);
  }

  // What the user and the log see.
  const std::string boxes = readFile(f.boxes);
  FUZZ_CHECK(boxes.find(kSecret) == std::string::npos);
  for (const std::string& line : fuzz::LogLines::get().lines()) checkLogLine(line);
  return 0;
}
