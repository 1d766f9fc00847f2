#pragma once
// The update information document that says there is no update, as the update stand-in serves it when
// its folder holds no information file of its own: a version that nothing is older than (so no
// update is offered), no minimum version (met), and the default warning time of the browser server's
// certificate, so that a reader finds every element it asks for.

namespace standin {

constexpr const char* kUpdateInfoPath = "tessarin_app/tessarin-app-info.xml";
constexpr const char* kNoUpdateInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<tessarin-app>\n"
    "  <version>0.0.0</version>\n"
    "  <expiry-days>30</expiry-days>\n"
    "</tessarin-app>\n";

}  // namespace standin
