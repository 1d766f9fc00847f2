/*
 * Checks a registry that creates sessions through the factory given to it, hands each a fresh id,
 * and finds or removes them by id or by name. The fake sessions count their destruction in the
 * fixture, which shows whether the registry gave up its reference or merely stopped listing the
 * session. Connections are null throughout, since the fakes ignore them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/SessionController.h"

namespace {

class FakeSession : public ISession {
 public:
  FakeSession(SessionId id, std::string name, int* destroyed) : id_(std::move(id)), name_(std::move(name)), destroyed_(destroyed) {}
  ~FakeSession() override {
    if (destroyed_) ++*destroyed_;
  }
  SessionId id() const override { return id_; }
  std::string name() const override { return name_; }
  bool send(const Json::Value&) override { return true; }
  bool send(const std::string&) override { return true; }

 private:
  SessionId id_;
  std::string name_;
  // Not owned; null means that nobody counts.
  int* destroyed_;
};

class SessionControllerTest : public ::testing::Test {
 protected:
  SessionController controller{[this](const SessionId& id, const std::string& name, std::shared_ptr<IClientConnection>) {
    return std::make_shared<FakeSession>(id, name, &destroyed);
  }};
  int destroyed = 0;

  std::vector<std::string> idsOf(const std::vector<std::shared_ptr<ISession>>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s->id().toString());
    return ids;
  }
};

TEST_F(SessionControllerTest, FindsSessionsByNameInIdOrderAndRemovesThem) {
  std::vector<std::string> userIds;
  for (int i = 0; i < 5; ++i) userIds.push_back(controller.createSession(nullptr, "TessarinUser")->id().toString());
  const auto watchdog = controller.createSession(nullptr, "TessarinWatchdog");
  // Ids are random, so the order of creation says nothing; sorting their texts gives the order the
  // lookup has to return.
  std::sort(userIds.begin(), userIds.end());
  EXPECT_EQ(idsOf(controller.findSessionsByName("TessarinUser")), userIds);
  EXPECT_EQ(controller.findSessionsByName("TessarinWatchdog").size(), 1u);
  // Names are compared with case.
  EXPECT_TRUE(controller.findSessionsByName("tessarinuser").empty());

  controller.removeSessionsByName("TessarinUser");
  EXPECT_TRUE(controller.findSessionsByName("TessarinUser").empty());
  EXPECT_EQ(destroyed, 5);  // the registry held the only references
  EXPECT_EQ(controller.findSession(watchdog->id()), watchdog);
}

TEST_F(SessionControllerTest, FindAndRemoveById) {
  const auto session = controller.createSession(nullptr, "TessarinUser");
  const SessionId unknown = SessionId::create();
  EXPECT_EQ(controller.findSession(unknown), nullptr);
  // Removing an id that is not registered does nothing, and the session looked up next is still
  // there.
  controller.removeSession(unknown);
  EXPECT_EQ(controller.findSession(session->id()), session);
  controller.removeSession(session->id());
  EXPECT_EQ(controller.findSession(session->id()), nullptr);
  EXPECT_EQ(destroyed, 0);  // the test still holds it: removal only drops the registry's reference
}

TEST_F(SessionControllerTest, StopEmptiesTheRegistry) {
  controller.createSession(nullptr, "TessarinUser");
  controller.createSession(nullptr, "TessarinWatchdog");
  EXPECT_EQ(controller.getModuleName(), "SessionController");
  controller.stop();
  EXPECT_TRUE(controller.findSessionsByName("TessarinUser").empty());
  EXPECT_TRUE(controller.findSessionsByName("TessarinWatchdog").empty());
  // Nobody kept the returned pointers, so two destructions show that stop() releases the sessions
  // at once.
  EXPECT_EQ(destroyed, 2);
}

TEST_F(SessionControllerTest, NewIdsAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = controller.createSession(nullptr, "x")->id().toString();
    // Fatal on failure, because the fixed positions read below need all 36 characters: 32 hex
    // digits and 4 dashes.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
    // Position 14 follows the dash at 13 and holds the version digit. Position 19 follows the dash
    // at 18; its top two bits are 10 in binary, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionControllerFactoryTest, RefusesNullSessionsAndAMissingFactory) {
  SessionController nullMaker{[](const SessionId&, const std::string&, std::shared_ptr<IClientConnection>) {
    return std::shared_ptr<ISession>();
  }};
  try {
    nullMaker.createSession(nullptr, "TessarinUser");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "session pointer is null");
  }
  // Built without a factory, the registry can still be searched; only creating a session throws.
  SessionController none;
  EXPECT_THROW(none.createSession(nullptr, "TessarinUser"), std::logic_error);
  EXPECT_TRUE(none.findSessionsByName("TessarinUser").empty());
}

}  // namespace
