/*
 * Holds the texts that must match on both sides of a user command, so that sender and handler name
 * one constant instead of repeating a literal.
 */
#pragma once
// The payload-map keys and values that the senders and handlers of user commands share.

class UserCommandKeys {
 public:
  // Keys are compared exactly, case included, by the message's std::map. Similar ones are not
  // interchangeable: a value stored under "session" is not found under "sessionid".
  static constexpr const char* ORIGINATOR_KEY = "originator";
  static constexpr const char* SESSION_KEY = "session";
  static constexpr const char* FILE_LIST_KEY = "filelist";
  static constexpr const char* TRANSFER_CONFIG_KEY = "transferconfig";
  static constexpr const char* INJECTION_DIALOG_RESULT_KEY = "dialogresult";
  static constexpr const char* SHOW_INSTALL_PROMPT_RESULT_KEY = "installdialogresult";
  static constexpr const char* PRESENCE_TIMEOUT_ORIGINATOR_KEY = "originatorset";
  static constexpr const char* PRESENCE_TIMEOUT_SESSION_KEY = "sessionid";
  static constexpr const char* APP_STATE_KEY = "appstate";
  static constexpr const char* ACTIVE_TRANSFERS = "activetransfers";
  static constexpr const char* TRANSFER_ID_KEY = "transferid";
  static constexpr const char* REQUESTER_ID_KEY = "requesterid";
  static constexpr const char* NETWORK_CONNECTIVITY_KEY = "networkisconnected";
  static constexpr const char* MANIFEST_PATH_KEY = "manifestpathkey";
  static constexpr const char* MIN_VERSION_REASON_KEY = "minimum_version_reason";
  static constexpr const char* WARN_ICON_KEY = "display_warning_icon";

  static constexpr const char* DIALOG_YES_VALUE = "yes";
  static constexpr const char* DIALOG_CANCEL_VALUE = "cancel";
  // Must stay lower case: getBoolValue lower-cases the stored text before comparing, so a capital
  // here would make every flag read false.
  static constexpr const char* TRUE_VALUE = "true";
  static constexpr const char* FALSE_VALUE = "false";
};
