#pragma once
// What a user command (UserCommandMessage) is about; the event notifier hands each message to the
// handlers subscribed to its type. The numbers are fixed: the desktop user interface and every module
// use them, and any 32-bit value may be stored in a message. Display names:
// UserCommandMessage::getUserCmdTypeAsString.

#include <cstdint>

enum UserCommandType : std::int32_t {
  SCHEDULED_TASK_FIRED = 0,  // the task scheduler's own notice, on its private notifier only
  APP_STATE_CHANGED = 1,
  SHOW_FILE_INJECTION_WARNING = 2,
  SHOW_FOLDER_INJECTION_WARNING = 3,
  INVALID_DESTINATION_FOLDER = 4,  // turned into a message to the web page, never published
  FILE_SELECTION_RESULT = 5,
  FOLDER_SELECTION_RESULT = 6,
  SHOW_INSTALL_ALERT = 7,
  SHOW_INSTALL_PROMPT = 8,
  QUIT = 9,
  DEBUG_MODE = 10,
  CLEAR_LOGS = 11,
  SAVE_LOGS = 12,
  MAINTENANCE_SHUTDOWN = 13,
  TRANSFER_COMPLETED = 14,
  ACTIVE_TRANSFER_ADDED = 15,
  ACTIVE_TRANSFER_REMOVED = 16,
  NETWORK_IP_CHANGED = 17,
  NETWORK_CONNECTIVITY_CHANGED = 18,
  REQUEST_APP_UPGRADE = 19,
  UNUSED_20 = 20,
  CHECK_FOR_UPDATE = 21,
  GUI_SHOW_INSTALL_PROMPT = 22,
  GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE = 23,
  NEW_MANIFEST = 24,
  UPDATE_APP_ERROR = 25,
  ALL_TRANSFERS_COMPLETED = 26,
  MISSING_DESTINATION_FOLDER = 27,  // turned into a message to the web page, never published
  SESSION_TIMEOUT = 28,
  SUBSCRIPTION_VALID = 29,
  SUBSCRIPTION_INVALID = 30,
  AUTO_DELIVERY_TRANSFER_COMPLETED = 31,
  AUTO_DELIVERY_MONITOR_DONE = 32,
  AUTO_DELIVERY_FOLDER_SELECT = 33,
  AUTO_DELIVERY_PROGRESS_EVENT = 34,
  AUTO_DELIVERY_TERMINATE = 35,
  AUTO_DELIVERY_POST_TRANSFER_EVENT = 36,
  AUTO_DELIVERY_CONFIGURED = 37,
  AUTO_DELIVERY_NOT_CONFIGURED = 38,
  GUI_UPDATE_AUTO_DELIVERY_PROGRESS = 39,
  GUI_UPDATE_AUTO_DELIVERY = 40,
  GUI_HIDE_AUTO_DELIVERY_MENU = 41,
  UNUSED_42 = 42,
  UNDEFINED = 43,  // a message constructed without a type
  GUI_LEARN_MORE_CLICK_EVENT = 44,
  GUI_TRAY_CHECK_FOR_UPDATE_EVENT = 45,
};
