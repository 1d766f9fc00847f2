/*
 * Checks how a portal's subscription texts become stored settings: PLPortalSubscription reads them
 * from JSON, refuses unsuitable folders and clears itself when incomplete, and PLUserSubscription
 * adds the user's e-mail, token and delivery id and holds the portal part through a shared
 * pointer. Many assertions pair a returned value with the exact log lines, so the fixture's
 * lines() empties the capture each time and has to be called before the step under test. The
 * folder tests build directories, links and environment variables of their own, since a verdict
 * depends on where a path leads at that moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "config/JsonValueHelper.h"
#include "portal/PLPortalSubscription.h"
#include "portal/PLUserSubscription.h"
#include "tests/support/JsonText.h"
#include "logging/LogText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The frequency of 60 differs from the default of 300, so a test can tell a value that was kept
// from one that was reset.
const char* const kComplete =
    "{\"portalID\":\"p-1\",\"portalUrl\":\"acme\",\"folder\":\"/watch\",\"portalFolder\":\"/in\","
    "\"memberFolderPath\":\"/m\",\"transferDirection\":\"UPLOAD\",\"transferFrequency\":60}";

class SubscriptionTest : public ::testing::Test {
 protected:
  SubscriptionTest() {
    logger::get_logger("PLPortalSubscription")->set_level(logger::error);
    logger::get_logger("PLUserSubscription")->set_level(logger::error);
  }
  // The lines logged since the last call.
  std::vector<std::string> lines() {
    // The copy is taken before clear(), since the capture then forgets the lines; calling this for
    // its effect alone discards what the setup logged.
    std::vector<std::string> logged = capture.lines();
    capture.clear();
    return logged;
  }
  // Covers the six texts only. The transfer frequency is left out because clear() keeps it.
  static bool textsEmpty(const PLPortalSubscription& p) {
    return p.getFolder().empty() && p.getPortalID().empty() && p.getPortalFolder().empty() &&
           p.getMemberFolderPath().empty() && p.getTransferDirection().empty() && p.getPortalUrl().empty();
  }
  static PLUserSubscription complete() {
    PLUserSubscription user;
    user.setEmailAddress("u@example.com");
    user.setToken("tok-secret");
    user.setAutoDeliveryId("ad-1");
    user.setPortalSubscription(std::make_shared<PLPortalSubscription>(jsonOf(kComplete)));
    return user;
  }
  // A subscription of `direction` with `folder`, set and read from the portal's JSON: validated (with
  // one error line naming a refused folder) and kept exactly when `allowed`.
  void expectFolderVerdict(const std::string& direction, const std::string& folder, bool allowed) {
    PLPortalSubscription portal;
    portal.setTransferDirection(direction);
    portal.setPortalID("p");
    portal.setPortalUrl("u");
    portal.setFolder(folder);
    lines();
    EXPECT_EQ(portal.validate(), allowed);
    // The folder is escaped in the expected line because some cases contain a line feed or a NUL
    // byte, which the log shows in escaped form.
    if (allowed)
      EXPECT_THAT(lines(), IsEmpty());
    else
      EXPECT_THAT(lines(), ElementsAre(EndsWith("-ERROR] folder is not allowed: " + logger::escaped(folder))));
    // From the portal's JSON a refused folder makes the subscription incomplete, so it is cleared.
    Json::Value json = jsonOf("{\"portalID\":\"p\",\"portalUrl\":\"u\"}");
    // Set as JSON values rather than spliced into the text, so backslashes and control characters
    // need no escaping.
    json["transferDirection"] = direction;
    json["folder"] = folder;
    EXPECT_EQ(PLPortalSubscription(json).getFolder(), allowed ? folder : "");
  }
  LineCapture capture;
};

TEST_F(SubscriptionTest, PortalValidateNamesTheFirstMissingField) {
  struct Case {
    const char* direction;
    const char* id;
    const char* url;
    const char* folder;
    const char* line;  // nullptr: valid
  };
  // Each case fills in one field more, which fixes the order of the checks: direction, id, url,
  // folder. Only the first missing one is logged.
  const Case cases[] = {
      {"", "", "", "", "transfer direction is not specified"},
      {"UPLOAD", "", "", "", "portal id is not specified"},
      {"DOWNLOAD", "p", "", "", "portal url is not specified."},
      {"UPLOAD", "p", "u", "", "folder is not specified"},
      {"UPLOAD", "p", "u", "/f", nullptr},
  };
  for (const Case& c : cases) {
    PLPortalSubscription portal;
    portal.setTransferDirection(c.direction);
    portal.setPortalID(c.id);
    portal.setPortalUrl(c.url);
    portal.setFolder(c.folder);
    lines();
    EXPECT_EQ(portal.validate(), c.line == nullptr) << c.direction << c.id << c.url << c.folder;
    if (c.line)
      EXPECT_THAT(lines(), ElementsAre(EndsWith(c.line)));
    else
      EXPECT_THAT(lines(), IsEmpty());
  }
}

// The portal names the local folder: only an absolute one without "." or ".." components or control
// characters, and none in the application-data folder ($XDG_CONFIG_HOME here).
TEST_F(SubscriptionTest, PortalFolderRefusals) {
  // Changes process-wide variables for this test and puts them back in the destructor, so a failed
  // expectation cannot leave them behind for later tests. APPDATA is removed because it could
  // otherwise name the application-data folder in place of XDG_CONFIG_HOME.
  struct Environment {
    Environment() {
      // Copied into a string at once, because the pointer from getenv may no longer hold after
      // setenv or unsetenv.
      if (const char* xdg = ::getenv("XDG_CONFIG_HOME")) savedXdg = xdg;
      if (const char* appData = ::getenv("APPDATA")) savedAppData = appData;
      ::unsetenv("APPDATA");
      ::setenv("XDG_CONFIG_HOME", "/home/u/.config/", 1);
    }
    ~Environment() {
      savedXdg ? ::setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
      if (savedAppData) ::setenv("APPDATA", savedAppData->c_str(), 1);
    }
    std::optional<std::string> savedXdg, savedAppData;
  } environment;
  struct Case {
    std::string folder;
    bool allowed;
  };
  // The name ..d is an ordinary one and allowed. A backslash counts as a separator when looking
  // for dot components, so /a\..\b is refused, and repeated slashes do not hide the
  // application-data folder. The NUL case gives its length of 6, since a plain literal would end
  // at /a/b.
  const Case cases[] = {
      {"/home/u/watch", true},
      {"/home/u/.config-other/x", true},  // a longer name, not a folder below
      {"/home/u/.configx", true},
      {"/a/b.c/..d/", true},
      {"rel/x", false},
      {"C:\\Users\\u", false},
      {"/a/../b", false},
      {"/a/./b", false},
      {"/a/b/..", false},
      {"/a\\..\\b", false},
      {"/a/b\nx", false},
      {std::string("/a/b\0c", 6), false},
      {"/home/u/.config", false},
      {"/home/u/.config/", false},
      {"//home//u/.config/Tessarin/installation.keys", false},
      {"/home/u/.config/autostart", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(logger::escaped(c.folder));
    expectFolderVerdict("DOWNLOAD", c.folder, c.allowed);
  }
}

// The refusal holds for the place a folder leads to, not for its text: the kernel's root link, a link
// to the application-data folder (also one whose target is still missing), a link whose target climbs
// there through "..", and an application-data folder that is itself named through a link.
TEST_F(SubscriptionTest, FoldersLeadingIntoTheApplicationDataFolderAreRefusedWhateverTheirText) {
  namespace fs = std::filesystem;
  TempFolder temp;
  // This folder is what APPDATA names in the cases below, so the refusals do not depend on the
  // account running the test.
  const std::string config = temp.path() + "/home/u/.config";
  fs::create_directories(config + "/autostart");
  fs::create_directories(temp.path() + "/outside/a/b");
  fs::create_directory_symlink(config + "/autostart", temp.path() + "/outside/to-autostart");
  fs::create_directory_symlink(config, temp.path() + "/outside/to-config");
  // The target is not created; a link may point to nothing, and its target path must still count.
  fs::create_symlink(config + "/not-yet", temp.path() + "/outside/dangling");
  // A relative target starts at the link's own folder: from outside/a/b three steps up reach the
  // temporary folder, and home/u/.config follows.
  fs::create_directory_symlink("../../../home/u/.config", temp.path() + "/outside/a/b/up");
  fs::create_directory_symlink(temp.path() + "/home", temp.path() + "/outside/to-home");
  // The two links name each other, so the path has no final place; such a folder is refused.
  fs::create_symlink("loop-2", temp.path() + "/outside/loop-1");
  fs::create_symlink("loop-1", temp.path() + "/outside/loop-2");
  const std::string linkedConfig = temp.path() + "/outside/to-config";
  struct Case {
    const char* appData;  // null: the real folder
    std::string folder;
    bool allowed;
  };
  // /proc/self/root leads to the root, so the second case is the first folder under another text.
  // The cases with linkedConfig turn it round: the application-data folder is given through a
  // link, so both sides must be resolved before comparing. A folder that does not exist yet may be
  // allowed, as new/folder shows.
  const Case cases[] = {
      {nullptr, config + "/autostart", false},
      {nullptr, "/proc/self/root" + config + "/autostart", false},
      {nullptr, temp.path() + "/outside/to-autostart", false},
      {nullptr, temp.path() + "/outside/to-autostart/sub", false},
      {nullptr, temp.path() + "/outside/to-config/Tessarin", false},
      {nullptr, temp.path() + "/outside/dangling", false},
      {nullptr, temp.path() + "/outside/a/b/up/autostart", false},
      {nullptr, temp.path() + "/outside/to-home/u/.config", false},
      {nullptr, temp.path() + "/outside/loop-1/x", false},
      {linkedConfig.c_str(), config + "/autostart", false},
      {nullptr, temp.path() + "/outside/a/b", true},
      {nullptr, temp.path() + "/outside/to-home/u/.config-other", true},
      {nullptr, temp.path() + "/outside/new/folder", true},
      {linkedConfig.c_str(), temp.path() + "/outside/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + (c.appData ? std::string(" with APPDATA ") + c.appData : std::string()));
    ScopedVariable appData("APPDATA", c.appData ? c.appData : config.c_str());
    EXPECT_EQ(PLPortalSubscription::isAllowedFolder(c.folder), c.allowed);
    // The same verdict is checked twice, by the static check alone and through the constructor,
    // which clears a subscription whose folder is refused.
    Json::Value json = jsonOf("{\"portalID\":\"p\",\"portalUrl\":\"u\",\"transferDirection\":\"DOWNLOAD\"}");
    json["folder"] = c.folder;
    EXPECT_EQ(PLPortalSubscription(json).getFolder(), c.allowed ? c.folder : "");
  }
}

// A download drops files where the portal says. Besides the application-data folder, the places where a
// dropped file acts at the next login or lets someone in are refused as a download folder, wherever the
// text leads: the home folder itself (its shell start-up files), ~/.ssh, the data home (desktop entries,
// user services: $XDG_DATA_HOME and ~/.local/share), the configuration home (~/.config as well when
// $XDG_CONFIG_HOME names another folder), anything below them, and any folder that holds one of them
// (~/.local, /): a download may bring sub-folders. Other folders of the home are allowed; an upload only
// reads its folder, and keeps the application-data rule alone.
TEST_F(SubscriptionTest, DownloadFoldersWhereADroppedFileActsAtLoginAreRefused) {
  namespace fs = std::filesystem;
  TempFolder temp;
  // The home used here stands in a temporary folder and HOME is pointed at it later, so the user's
  // own home plays no part.
  const std::string home = temp.path() + "/home/u";
  for (const char* folder : {"/.ssh", "/.local/share/applications", "/.config/autostart", "/Downloads", "/Incoming",
                             "/.cache"})
    fs::create_directories(home + folder);
  const std::string elsewhere = temp.path() + "/elsewhere";
  fs::create_directories(elsewhere + "/data/applications");
  fs::create_directories(elsewhere + "/config/autostart");
  fs::create_directories(elsewhere + "/links");
  const std::string links = elsewhere + "/links";
  fs::create_directory_symlink(home, links + "/to-home");
  fs::create_directory_symlink(home + "/.ssh", links + "/to-ssh");
  fs::create_directory_symlink(home + "/.local/share", links + "/to-data");
  fs::create_directory_symlink(home + "/.local", links + "/to-local");
  // From elsewhere/links two steps up reach the temporary folder, so the target is home/u/.ssh.
  fs::create_directory_symlink("../../home/u/.ssh", links + "/up-to-ssh");
  fs::create_directory_symlink(home + "/Downloads", links + "/to-downloads");
  fs::create_directory_symlink(elsewhere + "/data", links + "/to-other-data");
  const std::string otherData = elsewhere + "/data", otherConfig = elsewhere + "/config";
  struct Case {
    std::string folder;
    bool allowed;
    const char* dataHome = nullptr;    // XDG_DATA_HOME; null: unset
    const char* configHome = nullptr;  // XDG_CONFIG_HOME; null: unset
    const char* direction = "DOWNLOAD";
  };
  // Verdicts follow the environment of the case: elsewhere/data/applications is refused while
  // XDG_DATA_HOME names elsewhere/data and allowed while it is unset. Names are compared as whole
  // components, so .sshx is not below .ssh. The default folders stay refused when the variables
  // name others. In the last case .config is the application-data folder, as neither APPDATA nor
  // XDG_CONFIG_HOME is set, so it is refused for an upload as well.
  const Case cases[] = {
      {home, false},
      {home + "/", false},
      {"/proc/self/root" + home, false},
      {links + "/to-home", false},
      {home + "/.ssh", false},
      {home + "/.ssh/keys", false},
      {links + "/to-ssh", false},
      {links + "/up-to-ssh", false},
      {home + "/.local/share", false},
      {home + "/.local/share/applications", false},
      {home + "/.local/share/systemd/user", false},
      {links + "/to-data/applications", false},
      {home + "/.local", false},  // holds the data home
      {links + "/to-local", false},
      {home + "/.config/autostart", false},
      {temp.path() + "/home", false},  // holds the home
      {"/", false},
      // The data home and the configuration home named elsewhere: both places are refused.
      {otherData + "/applications", false, otherData.c_str()},
      {links + "/to-other-data", false, otherData.c_str()},
      {home + "/.local/share/applications", false, otherData.c_str()},
      {otherConfig + "/autostart", false, nullptr, otherConfig.c_str()},
      {home + "/.config/autostart", false, nullptr, otherConfig.c_str()},
      {elsewhere, false, otherData.c_str()},  // holds that data home
      // Folders of the home where nothing acts.
      {home + "/Downloads", true},
      {home + "/Incoming", true},
      {home + "/Downloads/new/folder", true},
      {links + "/to-downloads", true},
      {home + "/.cache", true},
      {home + "/.sshx", true},
      {home + "/.local-other", true},
      {otherData + "/applications", true},  // not the data home while XDG_DATA_HOME is unset
      {elsewhere, true},
      // An upload reads its folder: the home is allowed, the application-data folder is not.
      {home, true, nullptr, nullptr, "UPLOAD"},
      {home + "/.config/autostart", false, nullptr, nullptr, "UPLOAD"},
  };
  // HOME stays the same for all cases and is set once; APPDATA is unset so that it cannot name the
  // application-data folder.
  ScopedVariable homeVariable("HOME", home.c_str());
  ScopedVariable appData("APPDATA", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " (" + c.direction + (c.dataHome ? std::string(", XDG_DATA_HOME ") + c.dataHome : "") +
                 (c.configHome ? std::string(", XDG_CONFIG_HOME ") + c.configHome : "") + ")");
    ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
    expectFolderVerdict(c.direction, c.folder, c.allowed);
  }
}

// Other values are ignored, not stored and not treated as a reset: after DOWNLOAD, the text upload
// leaves DOWNLOAD in place. Case and a trailing blank count.
TEST_F(SubscriptionTest, DirectionTakesOnlyTheTwoNames) {
  PLPortalSubscription portal;
  for (const char* ignored : {"upload", "Download", "", "UPLOAD "}) portal.setTransferDirection(ignored);
  EXPECT_EQ(portal.getTransferDirection(), "");
  portal.setTransferDirection("DOWNLOAD");
  portal.setTransferDirection("upload");
  EXPECT_EQ(portal.getTransferDirection(), "DOWNLOAD");
  portal.setTransferDirection("UPLOAD");
  EXPECT_EQ(portal.getTransferDirection(), "UPLOAD");
}

TEST_F(SubscriptionTest, PortalJsonTextRoundTripsOnlyWhenComplete) {
  const PLPortalSubscription portal(jsonOf(kComplete));
  EXPECT_EQ(portal.getTransferFrequency(), 60);
  // The frequency is not written, so the object read back from this text has the default in place
  // of 60.
  EXPECT_EQ(portal.toJson(),
            "{\"folder\":\"/watch\",\"memberFolderPath\":\"/m\",\"portalFolder\":\"/in\",\"portalID\":\"p-1\","
            "\"portalUrl\":\"acme\",\"transferDirection\":\"UPLOAD\"}\n");
  const PLPortalSubscription again(jsonOf(portal.toJson()));
  EXPECT_EQ(again.toJson(), portal.toJson());
  EXPECT_EQ(again.getTransferFrequency(), PLPortalSubscription::DEFAULT_TRANSFER_FREQUENCY);

  const PLPortalSubscription bare(
      jsonOf("{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"DOWNLOAD\"}"));
  EXPECT_EQ(bare.toJson(),
            "{\"folder\":\"/f\",\"memberFolderPath\":\"\",\"portalFolder\":\"\",\"portalID\":\"p\",\"portalUrl\":\"u\","
            "\"transferDirection\":\"DOWNLOAD\"}\n");

  PLPortalSubscription cleared(jsonOf(kComplete));
  cleared.clear();
  EXPECT_TRUE(textsEmpty(cleared));
  // clear() empties the texts but keeps the frequency. toJson() then refuses the incomplete
  // subscription, logs the reason and gives an empty text.
  EXPECT_EQ(cleared.getTransferFrequency(), 60);
  lines();
  EXPECT_EQ(cleared.toJson(), "");
  EXPECT_THAT(lines(), ElementsAre(EndsWith("transfer direction is not specified")));
}

TEST_F(SubscriptionTest, PortalFromJson) {
  struct Case {
    const char* json;
    bool valid;
    std::uint32_t frequency;
    const char* parseError;  // the reason after "Error parsing portal subscription: ", or nullptr
  };
  // A value of another kind is handled by what can be made of it: the number 7 serves as portalID
  // and null as an empty text, but an array as portalUrl is a parse error. The frequency must be a
  // whole number up to 4294967295, so 60.0 passes while 1.5, -1 and 4294967296 are reported and
  // leave 300. Input that is no object ends as incomplete, without a parse error.
  const Case cases[] = {
      {kComplete, true, 60, nullptr},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"upload\"}", false, 300, nullptr},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\"}", true, 300, nullptr},
      {"{\"portalID\":\"p\",\"folder\":\"f\",\"transferDirection\":\"UPLOAD\"}", false, 300, nullptr},
      {"{\"portalID\":7,\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\",\"portalFolder\":null}", true,
       300, nullptr},
      // The texts come first, so a bad interval stops nothing that matters.
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\",\"transferFrequency\":\"60\"}",
       true, 300, "\"transferFrequency\" is not an unsigned 32-bit integer"},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\",\"transferFrequency\":-1}",
       true, 300, "\"transferFrequency\" is not an unsigned 32-bit integer"},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\",\"transferFrequency\":4294967296}",
       true, 300, "\"transferFrequency\" is not an unsigned 32-bit integer"},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"UPLOAD\",\"transferFrequency\":4294967295}",
       true, 4294967295u, nullptr},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"DOWNLOAD\",\"transferFrequency\":60.0}",
       true, 60, nullptr},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"/f\",\"transferDirection\":\"DOWNLOAD\",\"transferFrequency\":1.5}",
       true, 300, "\"transferFrequency\" is not an unsigned 32-bit integer"},
      {"{\"portalID\":\"p\",\"portalUrl\":\"u\",\"folder\":\"rel/f\",\"transferDirection\":\"DOWNLOAD\"}", false, 300, nullptr},
      {"{\"portalID\":\"p\",\"portalUrl\":[\"u\"],\"folder\":\"f\",\"transferDirection\":\"UPLOAD\"}", false, 300,
       "\"portalUrl\" is not a text"},
      {"[]", false, 300, nullptr},
      {"\"text\"", false, 300, nullptr},
      {"null", false, 300, nullptr},
  };
  for (const Case& c : cases) {
    lines();
    const PLPortalSubscription portal(jsonOf(c.json));
    // Taken before validate(), which logs a line of its own for a cleared subscription.
    const std::vector<std::string> logged = lines();
    EXPECT_EQ(portal.validate(), c.valid) << c.json;
    EXPECT_EQ(portal.getTransferFrequency(), c.frequency) << c.json;
    if (!c.valid) {
      EXPECT_TRUE(textsEmpty(portal)) << c.json;
      EXPECT_THAT(logged, ::testing::Contains(EndsWith("Portal subscription is incomplete. Clearing portal subscription")));
    }
    // The test on parseError comes first, because a null pointer must not be appended to the
    // string.
    const bool reported = std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
      return c.parseError && line.find(std::string("Error parsing portal subscription: ") + c.parseError) != std::string::npos;
    });
    EXPECT_EQ(reported, c.parseError != nullptr) << c.json;
  }
}

TEST_F(SubscriptionTest, UserValidateStopsAtTheFirstMissingPart) {
  PLUserSubscription user;
  lines();
  EXPECT_FALSE(user.validate());
  EXPECT_THAT(lines(), ElementsAre(EndsWith("user email is empty")));
  user.setEmailAddress("u@example.com");
  EXPECT_FALSE(user.validate());
  EXPECT_THAT(lines(), ElementsAre(EndsWith("token is empty")));
  user.setToken("t");
  EXPECT_FALSE(user.validate());
  EXPECT_THAT(lines(), ElementsAre(EndsWith("auto delivery ID is empty")));
  // With the user's own fields complete, the check passes on to the portal subscription. A new
  // user already holds an empty one, so its first complaint is the line logged.
  user.setAutoDeliveryId("ad");
  EXPECT_FALSE(user.validate());
  EXPECT_THAT(lines(), ElementsAre(EndsWith("transfer direction is not specified")));
  EXPECT_TRUE(complete().validate());
}

TEST_F(SubscriptionTest, PayloadRoundTripAndTheTokenOnlyThere) {
  const PLUserSubscription user = complete();
  const UserCommandMessage message = user.toUserCommandMessage(SUBSCRIPTION_INVALID);
  EXPECT_EQ(message.getUserCommandType(), SUBSCRIPTION_INVALID);
  // The payload is the full copy, token included, with the frequency as decimal text. It has to
  // suffice to rebuild the user, as the copy below shows.
  const UserCommandMessage::PayloadMap expected = {
      {"token", "tok-secret"},   {"emailAddress", "u@example.com"}, {"autoDeliveryId", "ad-1"},
      {"portalID", "p-1"},       {"portalUrl", "acme"},             {"portalFolder", "/in"},
      {"memberFolderPath", "/m"}, {"folder", "/watch"},             {"transferDirection", "UPLOAD"},
      {"transferFrequency", "60"}};
  EXPECT_EQ(message.getPayloadMap(), expected);

  const PLUserSubscription copy(message);
  EXPECT_EQ(copy.toUserCommandMessage(SUBSCRIPTION_INVALID).getPayloadMap(), expected);
  EXPECT_TRUE(copy.validate());

  const Json::Value json = user.toJson();
  // The JSON form carries just these two members; the token and the portal part stay out of it.
  EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"autoDeliveryId", "emailAddress"}));
  EXPECT_EQ(JsonValueHelper::compactText(json).find("tok-secret"), std::string::npos);
  EXPECT_EQ(PLUserSubscription().toUserCommandMessage(SUBSCRIPTION_VALID).getPayloadMap().count("token"), 1u);
}

TEST_F(SubscriptionTest, PayloadFrequencyAndDirection) {
  struct Case {
    const char* frequency;  // nullptr: key absent
    std::uint32_t expected;
  };
  // The payload carries every interval the portal may give, up to 4294967295.
  const Case cases[] = {{nullptr, 300}, {"", 300}, {"60", 60}, {" 45s", 45}, {"4294967295", 4294967295u}};
  // An absent or empty entry gives the default of 300. Reading skips leading blanks and stops at
  // the first character that is no digit, so " 45s" gives 45.
  for (const Case& c : cases) {
    UserCommandMessage message;
    if (c.frequency) message.setValue("transferFrequency", c.frequency);
    EXPECT_EQ(PLUserSubscription(message).getPortalSubscription()->getTransferFrequency(), c.expected)
        << (c.frequency ? c.frequency : "absent");
  }
  UserCommandMessage notANumber;
  notANumber.setValue("transferFrequency", "x");
  // The braces matter: with parentheses the statement would declare a variable called notANumber
  // and read no payload.
  EXPECT_THROW(PLUserSubscription{notANumber}, std::invalid_argument);
  // 4294967296 is one past 32 bits, and the last value is too large even for 64 bits. A negative
  // number must be refused, not wrapped round to a large interval.
  for (const char* outOfRange : {"4294967296", "99999999999", "-5", "99999999999999999999"}) {
    UserCommandMessage tooLarge;
    tooLarge.setValue("transferFrequency", outOfRange);
    EXPECT_THROW(PLUserSubscription{tooLarge}, std::out_of_range) << outOfRange;
  }

  // Starts from a valid payload and changes one entry: the unknown direction is ignored, stays
  // empty and makes the user incomplete.
  UserCommandMessage lowerCase = complete().toUserCommandMessage(SUBSCRIPTION_VALID);
  lowerCase.setValue("transferDirection", "upload");
  const PLUserSubscription user(lowerCase);
  EXPECT_EQ(user.getPortalSubscription()->getTransferDirection(), "");
  EXPECT_FALSE(user.validate());
}

TEST_F(SubscriptionTest, ParseUserInfo) {
  struct Case {
    const char* body;
    const char* email;
    const char* line;  // the one error line, or nullptr
  };
  // An object without the address, or with null, is accepted and gives an empty one without a log
  // line. Input that is no object, or an address that is itself an object, logs one error.
  const Case cases[] = {
      {"{\"emailAddress\":\"a@b.c\",\"other\":1}", "a@b.c", nullptr},
      {"{}", "", nullptr},
      {"{\"emailAddress\":null}", "", nullptr},
      {"[]", "", "User info json is empty"},
      {"not json", "", "User info json is empty"},
      {"", "", "User info json is empty"},
      {"{\"emailAddress\":{\"x\":1}}", "", "User info json cannot be parsed. Error: "},
  };
  for (const Case& c : cases) {
    PLUserSubscription user;
    // The old address makes the empty results meaningful: each parse must replace or clear it,
    // even when it fails.
    user.setEmailAddress("old@b.c");
    lines();
    user.parseUserInfo(c.body);
    EXPECT_EQ(user.getEmailAddress(), c.email) << c.body;
    if (c.line)
      EXPECT_THAT(lines(), ElementsAre(::testing::HasSubstr(c.line))) << c.body;
    else
      EXPECT_THAT(lines(), IsEmpty()) << c.body;
  }
}

TEST_F(SubscriptionTest, ParsePortalSubscription) {
  PLUserSubscription user = complete();
  // Holding this pointer keeps the first object alive, so its address cannot be reused and the
  // later comparison for inequality means something.
  const std::shared_ptr<PLPortalSubscription> before = user.getPortalSubscription();

  // Text that holds no object leaves a complete subscription in place, the same object and not a
  // copy.
  for (const char* notAnObject : {"not json", "[]", ""}) {
    lines();
    user.parsePortalSubscription(notAnObject);
    EXPECT_EQ(user.getPortalSubscription(), before) << notAnObject;
    EXPECT_THAT(lines(), ElementsAre(EndsWith("Portal subscription is empty")));
  }
  EXPECT_NE(user.getPortalSubscriptionJson(), "");

  user.parsePortalSubscription(
      "{\"portalID\":\"p-2\",\"portalUrl\":\"beta\",\"folder\":\"/d\",\"transferDirection\":\"DOWNLOAD\",\"transferFrequency\":30}");
  EXPECT_NE(user.getPortalSubscription(), before);
  EXPECT_EQ(user.getPortalSubscription()->getPortalUrl(), "beta");
  EXPECT_EQ(user.getPortalSubscription()->getTransferFrequency(), 30);

  // An object is taken over even when incomplete: portalUrl is missing, so the new subscription is
  // cleared, and the former complete one is not brought back.
  user.parsePortalSubscription("{\"portalID\":\"p-3\",\"folder\":\"/d\",\"transferDirection\":\"DOWNLOAD\"}");
  EXPECT_TRUE(textsEmpty(*user.getPortalSubscription()));
  EXPECT_EQ(user.getPortalSubscriptionJson(), "");
  EXPECT_FALSE(user.validate());

  // An incomplete subscription that stays is cleared as well.
  PLUserSubscription kept;
  kept.getPortalSubscription()->setPortalID("p");
  kept.parsePortalSubscription("[]");
  EXPECT_EQ(kept.getPortalSubscription()->getPortalID(), "");
}

TEST_F(SubscriptionTest, ClearAndSharing) {
  PLUserSubscription user = complete();
  const PLUserSubscription copy = user;  // shares the portal subscription
  user.clear();
  EXPECT_EQ(user.getToken(), "");
  EXPECT_EQ(user.getEmailAddress(), "");
  EXPECT_EQ(user.getAutoDeliveryId(), "");
  // clear() empties the shared object in place instead of replacing it, so the copy loses its
  // portal texts too, while its own token remains.
  EXPECT_TRUE(textsEmpty(*copy.getPortalSubscription()));
  EXPECT_EQ(copy.getPortalSubscription()->getTransferFrequency(), 60);
  EXPECT_EQ(copy.getToken(), "tok-secret");

  // After a null pointer is set the getter still gives an object, so callers need no null check
  // here; that object is incomplete and has no JSON text.
  user.setPortalSubscription(nullptr);
  ASSERT_NE(user.getPortalSubscription(), nullptr);
  EXPECT_EQ(user.getPortalSubscriptionJson(), "");
}

}  // namespace
