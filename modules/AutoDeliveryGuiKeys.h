#pragma once
// AutoDeliveryGuiKeys: the payload keys of watched-folder progress ("Auto Delivery progress event",
// user command 34) and the menu texts of watched-folder subscriptions, shared by the transfer handler
// that builds the progress command, the menu adapter that reads it and the desktop user interface,
// which reads the same values through the user library's getters (its constants table holds them
// too, and the tests compare the two).

class AutoDeliveryGuiKeys {
 public:
  static constexpr const char* PROGRESS_EVENT_FILEPATH_KEY = "filePath";
  static constexpr const char* PROGRESS_EVENT_PERCENT_KEY = "percentComplete";
  static constexpr const char* PROGRESS_EVENT_TOTAL_BYTES_KEY = "totalBytes";
  static constexpr const char* PROGRESS_EVENT_ETA_KEY = "eta";
  static constexpr const char* PROGRESS_EVENT_BYTES_TRANSFERRED_KEY = "bytesTransferred";
  static constexpr const char* TRANSFER_DIRECTION_KEY = "transferDirection";
  static constexpr const char* TRANSFER_UPLOAD_TEXT = "Auto upload";
  static constexpr const char* TRANSFER_DOWNLOAD_TEXT = "Auto download";
  static constexpr const char* WAITING_FOR_UPLOAD_TEXT = "Waiting for folder changes";
  static constexpr const char* WAITING_FOR_DOWNLOAD_TEXT = "Waiting for portal updates";
  static constexpr const char* HOT_FOLDER_PATH_KEY = "folder";
  static constexpr const char* PORTAL_URL_KEY = "portalUrl";
  static constexpr const char* AUTO_DELIVERY_ID_KEY = "autoDeliveryId";
};
