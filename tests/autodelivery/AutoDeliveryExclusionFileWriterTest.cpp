/*
 * Runs the exclusion list writer against a temporary application folder and checks both what ends
 * up on disk and which log lines appear. Lists have an old layout,
 * Exclusion/<e-mail>/<direction>/<portal id>.json, and a new one, Exclusion/<auto-delivery
 * id>.json; the tests cover the move between them, the split of the Manifest folder and the
 * removal of upload lists. The fixture shares one folder, one writer and one log capture per test,
 * so tests that loop over cases clear the capture before each case. A large part of the tests
 * feeds in ids, e-mails, portal ids and links that would lead a path elsewhere, and expects a
 * refusal with the files left as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "common/AppEnvironment.h"
#include "portal/ManifestObject.h"
#include "portal/PLUserSubscription.h"
#include "tests/support/FileText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

// Both texts are compared with the end of a log line, so whatever the logger puts in front of the
// message does not matter.
const char* const kPathRefused = "cannot get exclusion list path because Auto Delivery subscription is invalid";
const char* const kWriteRefused = "cannot write exclusion list file because Auto Delivery subscription is invalid";

std::shared_ptr<PLUserSubscription> subscription(const std::string& email = "user@example.com",
                                                 const std::string& id = "ad-1", const std::string& portalId = "p1") {
  auto user = std::make_shared<PLUserSubscription>();
  user->setToken("token-1");
  user->setEmailAddress(email);
  user->setAutoDeliveryId(id);
  // The setters below work on the portal part that the new user already holds, so it does not have
  // to be set back.
  const auto portal = user->getPortalSubscription();
  portal->setTransferDirection("DOWNLOAD");
  portal->setPortalID(portalId);
  portal->setPortalUrl("https://portal.example");
  portal->setFolder("/data/reports");
  return user;
}

class AutoDeliveryExclusionFileWriterTest : public ::testing::Test {
 protected:
  AutoDeliveryExclusionFileWriterTest() {
    // The level is lowered to trace because the tests also look for informational lines. The
    // members exist before this body runs, so the capture is already in place.
    logger::get_logger("AutoDeliveryExclusionFileWriter")->set_level(logger::trace);
  }

  // Writes `content` at `relative` below the application folder, making its folders.
  std::string plant(const std::string& relative, const std::string& content = "[]\n") const {
    // The parent of a plain name such as "Exclusion" is the application folder itself, which
    // create_directories accepts as existing.
    fs::create_directories(fs::path(folder.file(relative)).parent_path());
    return folder.write(relative, content);
  }
  // fs::exists follows symbolic links, so a link counts as existing when its target does.
  bool exists(const std::string& relative) const { return fs::exists(folder.file(relative)); }

  // The order of these members matters: the environment takes the folder's path and the writer
  // takes the environment. Destruction runs backwards, so the folder goes last.
  TempFolder folder;
  std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  AutoDeliveryExclusionFileWriter writer{environment};
  LineCapture capture;
};

// The plain case: an old list and no new one. The list is copied under the new name, then the old
// file goes, and with it the DOWNLOAD and e-mail folders that became empty. A second call must
// return the same path without touching the list.
TEST_F(AutoDeliveryExclusionFileWriterTest, APerUserListMovesToTheNewName) {
  plant("Exclusion/user@example.com/DOWNLOAD/p1.json", "[{\"name\":\"a\"}]\n");
  const fileops::FilePath path = writer.moveOldExclusionFiles(subscription());
  EXPECT_EQ(path.getUtf8String(), folder.file("Exclusion/ad-1.json"));
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[{\"name\":\"a\"}]\n");
  EXPECT_FALSE(exists("Exclusion/user@example.com")) << "the old file and its emptied folders are removed";
  // The old path is built apart from the writer, so the log lines below also prove which file the
  // writer looked for.
  const std::string oldPath = folder.file("Exclusion/user@example.com/DOWNLOAD/p1.json");
  EXPECT_TRUE(capture.hasLineEndingWith("moving exclusion file \"" + oldPath + "\" to \"" + path.getUtf8String() +
                                        "\". If this fails, files may be re-trasferred"));
  EXPECT_TRUE(capture.hasLineEndingWith("removing old exclusion file \"" + oldPath + "\" since new file \"" +
                                        path.getUtf8String() + "\" exists"));

  // Nothing is left to move: the path again, nothing else changes.
  EXPECT_EQ(writer.moveOldExclusionFiles(subscription()), path);
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[{\"name\":\"a\"}]\n");
}

// When both lists exist the new one wins: nothing is copied over it, and the old one is still
// removed.
TEST_F(AutoDeliveryExclusionFileWriterTest, ANewListStaysAndTheOldOneGoes) {
  plant("Exclusion/user@example.com/DOWNLOAD/p1.json", "[\"old\"]\n");
  // The list of another portal shares the DOWNLOAD folder. It keeps that folder from being empty,
  // which shows that the cleanup stops at the first folder still in use.
  plant("Exclusion/user@example.com/DOWNLOAD/p2.json", "[\"other subscription\"]\n");
  plant("Exclusion/ad-1.json", "[\"new\"]\n");
  EXPECT_EQ(writer.moveOldExclusionFiles(subscription()).getUtf8String(), folder.file("Exclusion/ad-1.json"));
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[\"new\"]\n");
  EXPECT_FALSE(exists("Exclusion/user@example.com/DOWNLOAD/p1.json"));
  EXPECT_TRUE(exists("Exclusion/user@example.com/DOWNLOAD/p2.json")) << "a folder that is not empty stays";
}

// The old list may be removed only after the new one exists; otherwise a failed copy would lose
// the record of delivered files and they would be transferred again.
TEST_F(AutoDeliveryExclusionFileWriterTest, AFailedCopyLeavesTheOldList) {
  const std::string oldPath = plant("Exclusion/user@example.com/DOWNLOAD/p1.json", "[\"old\"]\n");
  // The user may enter the application folder but not write into the exclusion folder.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  // Mode 0555 lets a process list and enter the folder but not create ad-1.json in it. The mode
  // does not hold back root, hence the run as an unprivileged user below.
  ASSERT_EQ(::chmod(folder.file("Exclusion").c_str(), 0555), 0);
  // The callback hands back just an int, so all its checks are folded into one answer: 0 when they
  // hold, 1 when one fails.
  const int answer = runUnprivileged([&] {
    const fileops::FilePath path = writer.moveOldExclusionFiles(subscription());
    // The new path is returned even though the copy failed, so a caller cannot take a path as
    // proof that the list is there.
    const bool ok = path.getUtf8String() == folder.file("Exclusion/ad-1.json") && fs::exists(oldPath) &&
                    !fs::exists(path.getUtf8String()) &&
                    capture.hasLineContaining(". If this fails, files may be re-trasferred") &&
                    !capture.hasLineContaining("removing old exclusion file");
    return ok ? 0 : 1;
  });
  ::chmod(folder.file("Exclusion").c_str(), 0755);
  // The folder's mode is put back before this exit, so a skipped run also leaves a folder whose
  // contents can be removed.
  if (answer == kCannotDropPrivileges) GTEST_SKIP() << "cannot run a check as another user";
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(folder.read("Exclusion/user@example.com/DOWNLOAD/p1.json"), "[\"old\"]\n");
}

// A subscription that is missing, has no e-mail or has an unusable id is refused by both methods:
// an empty path from the move, no file from the write, and an error line from each.
TEST_F(AutoDeliveryExclusionFileWriterTest, AnInvalidSubscriptionGetsNoPathAndNoList) {
  auto noEmail = subscription("");
  // The id becomes the file name, so it must be a single, visible name of limited length. The 129
  // characters here are one more than the 128 accepted at the end of the test, where the file name
  // has 128 + 5 = 133 characters.
  const std::pair<const char*, std::shared_ptr<PLUserSubscription>> cases[] = {
      {"missing", nullptr},
      {"no e-mail", noEmail},
      {"id climbs", subscription("user@example.com", "../ad-1")},
      {"id has a separator", subscription("user@example.com", "a/b")},
      {"id is hidden", subscription("user@example.com", ".ad-1")},
      {"id too long", subscription("user@example.com", std::string(129, 'a'))},
  };
  // Without the clear, the refusal logged for one case would satisfy the check of the next.
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_TRUE(writer.moveOldExclusionFiles(c.second).getUtf8String().empty()) << c.first;
    EXPECT_TRUE(capture.hasLineEndingWith(kPathRefused)) << c.first;
    writer.writeExclusionList(c.second, std::string("[]\n"));
    EXPECT_TRUE(capture.hasLineEndingWith(kWriteRefused)) << c.first;
  }
  EXPECT_FALSE(exists("Exclusion")) << "nothing was written anywhere";
  // This is where the id "../ad-1" would have led: Exclusion/../ad-1.json is ad-1.json in the
  // application folder.
  EXPECT_FALSE(exists("ad-1.json"));
  // The longest id that is taken.
  EXPECT_EQ(writer.moveOldExclusionFiles(subscription("user@example.com", std::string(128, 'a'))).getFileName(),
            std::string(128, 'a') + ".json");
}

// Here the id is good but the e-mail or portal id is not. The old path is built from those two, so
// just the old list is skipped and the new path is still returned.
TEST_F(AutoDeliveryExclusionFileWriterTest, PortalTextsThatAreNoPlainComponentReachNoOldList) {
  // Each of these would lead the old-layout path out of its folder; a list planted where it would
  // lead must be neither copied nor removed.
  struct Case {
    const char* what;
    std::string email;
    std::string portalId;
    // The place, relative to the application folder, that the old-layout path would resolve to if
    // the texts were used as they are.
    const char* planted;
  };
  // With the e-mail "x/../.." the path Exclusion/x/../../DOWNLOAD/p1.json resolves to
  // DOWNLOAD/p1.json. The portal id "../../../victim" climbs from DOWNLOAD over the e-mail folder
  // and Exclusion to victim.json. The NUL case needs the explicit length 4, or the string would
  // end at "p1"; a C call given that path would stop at the NUL and open a file without its
  // ".json".
  const Case cases[] = {
      {"e-mail climbs", "..", "p1", "DOWNLOAD/p1.json"},
      {"e-mail is a path", "x/../..", "p1", "DOWNLOAD/p1.json"},
      {"e-mail with a backslash", "a\\b", "p1", "Exclusion/a\\b/DOWNLOAD/p1.json"},
      {"e-mail is the folder itself", ".", "p1", "Exclusion/DOWNLOAD/p1.json"},
      {"portal id climbs", "user@example.com", "../../../victim", "victim.json"},
      {"portal id with a NUL", "user@example.com", std::string("p1\0x", 4), "Exclusion/user@example.com/DOWNLOAD/p1"},
  };
  for (const Case& c : cases) {
    capture.clear();
    plant(c.planted, "[\"planted\"]\n");
    const fileops::FilePath path = writer.moveOldExclusionFiles(subscription(c.email, "ad-1", c.portalId));
    EXPECT_EQ(path.getUtf8String(), folder.file("Exclusion/ad-1.json")) << c.what;
    EXPECT_TRUE(capture.hasLineContaining("is not a plain path component")) << c.what;
    // The move line must be missing as well: the refusal has to come before a copy is tried, not
    // after it.
    EXPECT_FALSE(capture.hasLineContaining("moving exclusion file")) << c.what;
    EXPECT_EQ(folder.read(c.planted), "[\"planted\"]\n") << c.what;
    EXPECT_FALSE(exists("Exclusion/ad-1.json")) << c.what;
  }
}

// The e-mail is a legal folder name on Linux although it holds a line feed. The file must be found
// under the real name, while the log shows it escaped.
TEST_F(AutoDeliveryExclusionFileWriterTest, PortalTextsWithALineFeedStayInsideTheirLogLines) {
  const std::string email = "a\nERROR] forged";
  plant("Exclusion/" + email + "/DOWNLOAD/p1.json", "[\"old\"]\n");
  writer.moveOldExclusionFiles(subscription(email));
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[\"old\"]\n");
  EXPECT_TRUE(capture.hasLineContaining("moving exclusion file \"" + folder.file("Exclusion/a\\nERROR] forged")));
  EXPECT_TRUE(capture.hasLineContaining("attempting to move old exclusion file"));
  EXPECT_TRUE(capture.hasLineContaining("removing empty folder"));
  // Comparing with an empty list rather than a count makes a failure print the offending lines.
  EXPECT_EQ(capture.linesWithControlCharacters(), std::vector<std::string>{});
}

// A symbolic link (or anything that is not a plain folder or file) among the entries the lists live in
// would carry a write, a move or a removal out of the application folder.
TEST_F(AutoDeliveryExclusionFileWriterTest, LinksAndOtherEntriesInTheApplicationFolderAreRefused) {
  // Elsewhere stands in for a place outside the lists' folders. It holds an entry for each
  // operation that could follow a link: a list, a temp folder and an old-layout list.
  const std::string outside = plant("Elsewhere/ad-1.json", "[\"outside\"]\n");
  plant("Elsewhere/temp/m1.json", "{}");
  plant("Elsewhere/DOWNLOAD/p1.json", "[\"outside\"]\n");
  // The link gets the full path of its target, so it resolves the same from whichever folder it is
  // in, and its parent folder is made first.
  const auto link = [&](const std::string& relative, const std::string& target) {
    fs::create_directories(fs::path(folder.file(relative)).parent_path());
    fs::create_symlink(folder.file(target), folder.file(relative));
  };
  // The two absent names are what a followed link would create: "saved" through a linked Manifest,
  // and the e-mail folder through a linked Exclusion.
  const auto outsideUnchanged = [&] {
    return folder.read("Elsewhere/ad-1.json") == "[\"outside\"]\n" && exists("Elsewhere/temp/m1.json") &&
           folder.read("Elsewhere/DOWNLOAD/p1.json") == "[\"outside\"]\n" && !exists("Elsewhere/saved") &&
           !exists("Elsewhere/user@example.com");
  };
  // Arranging and acting are kept as callbacks because they must run after the loop has reset the
  // folders. They capture locals by reference and run while those are still alive.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> act;
    const char* refused;  // the entry named in the error line
  };
  // For the linked temp folder the error names Exclusion/temp, not Manifest/temp: Manifest is
  // renamed to Exclusion first and takes the link along. In the case that moves through a linked
  // Exclusion, the returned path must be empty too.
  const Case cases[] = {
      {"Manifest is a link", [&] { link("Manifest", "Elsewhere"); },
       [&] { writer.separateManifestAndExclusionFolders(); }, "Manifest"},
      {"Manifest is a file", [&] { plant("Manifest", "x"); }, [&] { writer.separateManifestAndExclusionFolders(); },
       "Manifest"},
      {"Manifest/temp is a link", [&] { plant("Manifest/ad-2.json"); link("Manifest/temp", "Elsewhere/temp"); },
       [&] { writer.separateManifestAndExclusionFolders(); }, "Exclusion/temp"},
      {"Exclusion is a link, writing", [&] { link("Exclusion", "Elsewhere"); },
       [&] { writer.writeExclusionList(subscription(), std::string("[\"new\"]\n")); }, "Exclusion"},
      {"Exclusion is a link, moving", [&] { link("Exclusion", "Elsewhere"); },
       [&] { EXPECT_TRUE(writer.moveOldExclusionFiles(subscription()).getUtf8String().empty()); }, "Exclusion"},
      {"the list is a link", [&] { link("Exclusion/ad-1.json", "Elsewhere/ad-1.json"); },
       [&] { writer.writeExclusionList(subscription(), std::string("[\"new\"]\n")); }, "Exclusion/ad-1.json"},
      {"a per-user folder is a link", [&] { link("Exclusion/user@example.com", "Elsewhere"); },
       [&] { writer.moveOldExclusionFiles(subscription()); }, "Exclusion/user@example.com"},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link itself and not what it points to, so the reset leaves Elsewhere as
    // it was.
    fs::remove_all(folder.file("Manifest"));
    fs::remove_all(folder.file("Exclusion"));
    capture.clear();
    c.arrange();
    c.act();
    EXPECT_TRUE(outsideUnchanged()) << c.what;
    // The match ends at "not a", which leaves open which kind of entry was expected.
    EXPECT_TRUE(capture.hasLineContaining("\"" + folder.file(c.refused) + "\" is a symbolic link or not a"))
        << c.what;
    EXPECT_EQ(folder.read("Elsewhere/ad-1.json"), "[\"outside\"]\n") << c.what << " " << outside;
  }
  EXPECT_FALSE(exists("Manifest/saved/m1.json")) << "nothing was copied out of a linked temp folder";
}

// The list is made from the "files" part of a real manifest and must equal the stored expected
// file byte for byte, layout included.
TEST_F(AutoDeliveryExclusionFileWriterTest, WritesTheStyledListOfTheManifestsFiles) {
  const std::string data = TESSARIN_AUTODELIVERY_TEST_DATA;
  ManifestObject manifest(fileops::FilePath(data + "/download-manifest.json"));
  ASSERT_TRUE(manifest.read());
  // An earlier, longer list is replaced as a whole.
  plant("Exclusion/ad-1.json", std::string(4096, ' ') + "[]\n");
  // The list planted before has 4096 + 3 = 4099 bytes. If the writer did not truncate it, its tail
  // would remain behind the new text and the comparison would fail.
  writer.writeExclusionList(subscription(), manifest.getDocument()["files"]);
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), test_files::read(data + "/exclusion-list.json"));
  EXPECT_TRUE(capture.hasLineEndingWith("writing exclusion list file \"ad-1.json\" to: " + folder.file("Exclusion")));

  // The folder is made when missing.
  fs::remove_all(folder.file("Exclusion"));
  writer.writeExclusionList(subscription(), std::string("[]\n"));
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[]\n");
}

// The whole Manifest folder is renamed to Exclusion, which carries the lists over. The manifests
// in its temp folder then go to Manifest/saved, with their subfolders.
TEST_F(AutoDeliveryExclusionFileWriterTest, TheManifestFolderBecomesTheExclusionFolderOnce) {
  plant("Manifest/ad-1.json", "[\"list\"]\n");
  plant("Manifest/temp/m1.json", "{\"a\":1}");
  plant("Manifest/temp/sub/m2.json", "{\"b\":2}");
  writer.separateManifestAndExclusionFolders();
  EXPECT_EQ(folder.read("Exclusion/ad-1.json"), "[\"list\"]\n");
  EXPECT_EQ(folder.read("Manifest/saved/m1.json"), "{\"a\":1}");
  EXPECT_EQ(folder.read("Manifest/saved/sub/m2.json"), "{\"b\":2}");
  EXPECT_FALSE(exists("Exclusion/temp"));
  EXPECT_TRUE(capture.hasLineEndingWith("Attempting to move exclusion lists to exclusion folder"));
  EXPECT_FALSE(capture.hasLineContaining("Cannot separate"));

  // Done once: the exclusion folder exists now.
  capture.clear();
  // A new file in Manifest/temp would be moved if the split ran again. It stays, and no line is
  // logged, because an existing Exclusion folder ends the call early.
  plant("Manifest/temp/m3.json", "{}");
  writer.separateManifestAndExclusionFolders();
  EXPECT_TRUE(exists("Manifest/temp/m3.json"));
  EXPECT_TRUE(capture.lines().empty());
}

// Without a Manifest folder the call is silent. With one that lacks temp, the rename still takes
// place, so the list arrives in Exclusion, and the error line reports that the rest could not be
// done.
TEST_F(AutoDeliveryExclusionFileWriterTest, FolderSeparationNeedsAManifestFolderWithTemp) {
  writer.separateManifestAndExclusionFolders();
  EXPECT_TRUE(capture.lines().empty()) << "no manifest folder: nothing to do";
  EXPECT_FALSE(exists("Exclusion"));

  plant("Manifest/ad-1.json");
  writer.separateManifestAndExclusionFolders();
  EXPECT_TRUE(exists("Exclusion/ad-1.json"));
  EXPECT_TRUE(capture.hasLineEndingWith("Cannot separate Manifest & Exclusion list folders. Tried to rename \"" +
                                        folder.file("Manifest") + "\" to \"" + folder.file("Exclusion") +
                                        "\" and shuffle files around"));
}

// Removal goes by folder name at whatever depth, so it covers the old layout's UPLOAD folders and
// deeper ones alike.
TEST_F(AutoDeliveryExclusionFileWriterTest, UploadListsGoAtEveryDepth) {
  plant("Exclusion/user@example.com/UPLOAD/p1.json");
  plant("Exclusion/user@example.com/DOWNLOAD/p2.json");
  plant("Exclusion/other/upload/p3.json");
  // Removing the outer UPLOAD takes the inner one with it, so the search must cope with entries
  // that vanish while it runs.
  plant("Exclusion/a/b/c/UPLOAD/d/UPLOAD/p4.json");
  plant("Exclusion/ad-1.json");
  plant("Elsewhere/UPLOAD/keep.json");
  fs::create_directory_symlink(folder.file("Elsewhere"), folder.file("Exclusion/link"));
  writer.removeUploadExclusionLists();
  EXPECT_FALSE(exists("Exclusion/user@example.com/UPLOAD"));
  EXPECT_FALSE(exists("Exclusion/a/b/c/UPLOAD"));
  // The parent is now empty but stays: this call removes the matching folders, not the ones around
  // them.
  EXPECT_TRUE(exists("Exclusion/a/b/c"));
  EXPECT_TRUE(exists("Exclusion/user@example.com/DOWNLOAD/p2.json"));
  EXPECT_TRUE(exists("Exclusion/other/upload/p3.json")) << "the name is compared with its case";
  EXPECT_TRUE(exists("Exclusion/ad-1.json"));
  EXPECT_TRUE(exists("Elsewhere/UPLOAD/keep.json")) << "links are not followed";
  EXPECT_TRUE(capture.hasLineEndingWith("upload exclusion lists are not supported. Removing lists in path: " +
                                        folder.file("Exclusion/user@example.com/UPLOAD")));
}

// An entry named Exclusion that is a file counts as no folder: it is neither searched nor deleted,
// and nothing is logged.
TEST_F(AutoDeliveryExclusionFileWriterTest, UploadListRemovalWithoutAnExclusionFolderDoesNothing) {
  plant("Exclusion", "not a folder");
  writer.removeUploadExclusionLists();
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(folder.read("Exclusion"), "not a folder");
}

}  // namespace
