#pragma once
// A complete watched-folder subscription for tests of the portal calls and the delivery classes: the
// given folder, direction, portal URL name, auto-delivery id and token, with portalID "P-77",
// portalFolder "/Shared/In", memberFolderPath "/members/u1" and emailAddress "user@example.test".

#include <memory>
#include <string>

#include "portal/PLPortalSubscription.h"
#include "portal/PLUserSubscription.h"

inline std::shared_ptr<PLUserSubscription> makeTestSubscription(const std::string& folder,
                                                                const std::string& direction = "DOWNLOAD",
                                                                const std::string& portalUrl = "acme",
                                                                const std::string& autoDeliveryId = "ad-1",
                                                                const std::string& token = "tok-4711-secret") {
  auto portal = std::make_shared<PLPortalSubscription>();
  portal->setFolder(folder);
  portal->setPortalID("P-77");
  portal->setPortalUrl(portalUrl);
  portal->setPortalFolder("/Shared/In");
  portal->setMemberFolderPath("/members/u1");
  portal->setTransferDirection(direction);
  auto user = std::make_shared<PLUserSubscription>();
  user->setToken(token);
  user->setEmailAddress("user@example.test");
  user->setAutoDeliveryId(autoDeliveryId);
  user->setPortalSubscription(portal);
  return user;
}
