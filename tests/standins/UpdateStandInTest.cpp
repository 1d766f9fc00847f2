// The update stand-in answers from its folder: the run's own information file and installers as they
// are, "no update" in the designed form when the folder holds no information file, and 404 for
// anything else (a missing installer, a path leaving the folder, a link in place of the file).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/standin_services/NoUpdateInfo.h"
#include "tests/standin_services/UpdateStandIn.h"
#include "tests/support/JournalFile.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

namespace fs = std::filesystem;

TEST(UpdateStandIn, AnswersFromItsFolderAndSaysNoUpdateWithoutAnInformationFile) {
  TempFolder folder;
  fs::create_directories(folder.file("updates/tessarin_app"));
  folder.write("outside.xml", "<version>9.9.9</version>");
  const TestCertificate certificate = makeTestCertificate("updates.portal.test");
  JournalFile journal(folder.file("update.journal"));
  UpdateStandIn standIn(folder.file("updates"), ServerTls{certificate.certificatePem, certificate.keyPem, ""}, journal);
  const std::string info = std::string("/") + standin::kUpdateInfoPath;

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no information file: no update", [] {}, "GET", info, 200, standin::kNoUpdateInfo},
      {"no information file, a query", [] {}, "GET", info + "?t=1", 200, standin::kNoUpdateInfo},
      {"a missing installer", [] {}, "GET", "/tessarin_app/TessarinApp_Installer_9.9.9.exe", 404, ""},
      {"a link in place of the file", [&] { fs::create_symlink(folder.file("outside.xml"), folder.file("updates") + info); },
       "GET", info, 404, ""},
      {"a dangling link in place of the file",
       [&] {
         fs::remove(folder.file("updates") + info);
         fs::create_symlink(folder.file("nothing.xml"), folder.file("updates") + info);
       },
       "GET", info, 404, ""},
      {"the run's own information file",
       [&] {
         fs::remove(folder.file("updates") + info);
         folder.write(std::string("updates") + info, "<version>9.9.9</version>");
       },
       "GET", info, 200, "<version>9.9.9</version>"},
      {"a path out of the folder", [] {}, "GET", "/tessarin_app/../../outside.xml", 404, ""},
      {"another method", [] {}, "POST", info, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const UpdateStandIn::Answer answer = standIn.answer(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
