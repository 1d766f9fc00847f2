/*
 * Fixes in one place the exact texts used to build and read the page's JSON messages. Nothing here
 * runs: other code takes a member name, a type or a context from it and writes it or compares with
 * it. The texts are the wire format, so changing one changes the protocol, while renaming a
 * constant does not. They are plain character pointers: compare them through std::string, since ==
 * between two pointers compares addresses, not letters.
 */
#pragma once
// MessageKeys: the vocabulary of the messages exchanged with the web page, as constant texts: message
// types, the application's originator, the contexts of the application's events, the presence
// actions of the page and the content keys of the transfer events. A table without instance data;
// the desktop user interface reads the same texts through the user library's exported getters.

class MessageKeys {
 public:
  // Members of a message's JSON object form (with the session it belongs to).
  static constexpr const char* ORIGINATOR_KEY = "originator";
  // JSON member names are case-sensitive, and these are all lower case without a separator;
  // "messageId" would be another member, read as absent.
  static constexpr const char* MESSAGE_ID_KEY = "messageid";
  static constexpr const char* TYPE_KEY = "type";
  static constexpr const char* CONTEXT_KEY = "context";
  static constexpr const char* CONTENT_KEY = "content";
  static constexpr const char* SESSION_KEY = "session";

  // Originator and message types.
  static constexpr const char* ORIGINATOR_APP = "tessarin-app";
  // One of these three goes under TYPE_KEY; which request or event it is, the context tells.
  static constexpr const char* TYPE_REQUEST = "request";
  static constexpr const char* TYPE_RESPONSE = "response";
  static constexpr const char* TYPE_EVENT = "event";

  // Presence actions of the web page.
  static constexpr const char* PRESENCE_LEAVE_KEY = "leave";
  static constexpr const char* PRESENCE_TIMEOUT_KEY = "timeout";

  // Contexts of the application's events.
  static constexpr const char* CONTEXT_SESSION_ACTIVE = "session-active";
  // The prefixes are not uniform: seven of the event contexts start with cte_plugin_, the queued
  // and retry ones with tapi_, and two have neither. Match a context by its whole text, not by a
  // prefix.
  static constexpr const char* CONTEXT_STARTED = "cte_plugin_transferStarted";
  static constexpr const char* CONTEXT_STATUS = "cte_plugin_connectionStatusChange";
  static constexpr const char* CONTEXT_PRETRANSFER = "cte_plugin_preTransfer";
  static constexpr const char* CONTEXT_QUEUED = "tapi_connectionStatusComponentQueued";
  static constexpr const char* CONTEXT_PREFILE = "cte_plugin_preFile";
  static constexpr const char* CONTEXT_RETRY = "tapi_retryTransfer";
  static constexpr const char* CONTEXT_POST_TRANSFER = "cte_plugin_postTransfer";
  static constexpr const char* CONTEXT_TRANSFER_PROGRESS = "cte_plugin_transferProgress";
  // The text ends in "warn" although the constant says ERROR, so a search of the messages for
  // "error" does not find this context.
  static constexpr const char* CONTEXT_ERROR = "cte_plugin_warn";
  static constexpr const char* CONTEXT_FILEMETADATA_RESULT = "filemetadataresult";

  // Contexts of the page's requests that the application answers.
  static constexpr const char* CONTEXT_FILESELECT = "fileselect";
  static constexpr const char* CONTEXT_FOLDERSELECT = "folderselect";
  static constexpr const char* CONTEXT_GET_FILE_SIZE = "getfilesize";
  static constexpr const char* CONTEXT_SAVE_TOKEN = "savetoken";
  static constexpr const char* CONTEXT_INIT_AUTO_DELIVERY = "initautodelivery";
  static constexpr const char* CONTEXT_GET_AUTO_DELIVERY_INFO = "getautodeliveryinfo";
  static constexpr const char* CONTEXT_TERMINATE_AUTO_DELIVERY = "terminateautodelivery";
  // CONTEXT_AUTODELIVERYFOLDER is the beginning of this text, so a prefix test for the shorter one
  // would accept the longer one too; compare for equality.
  static constexpr const char* CONTEXT_AUTODELIVERYFOLDERSELECT = "autodeliveryfolderselect";
  static constexpr const char* CONTEXT_AUTODELIVERYFOLDER = "autodeliveryfolder";

  // Content of replies: the status, the error object and the reply's own text.
  static constexpr const char* RESULT_CODE_KEY = "resultCode";
  // There are two sets of outcome texts: ok, cancel and fail for the result code, success and fail
  // for the status. Only "fail" is common to both, so a check for "ok" misses a "success".
  static constexpr const char* RESULT_CODE_OK = "ok";
  static constexpr const char* RESULT_CODE_CANCEL = "cancel";
  static constexpr const char* RESULT_CODE_FAIL = "fail";
  static constexpr const char* STATUS_SUCCESS = "success";
  static constexpr const char* STATUS_FAIL = "fail";
  static constexpr const char* ERROR_KEY = "error";
  static constexpr const char* ERROR_MESSAGE_KEY = "message";
  // ERROR_CODE_KEY and ERROR_CODE_VALUE hold the same text, one as a member name and one as a
  // value, so an error object can read {"code":"code"}.
  static constexpr const char* ERROR_CODE_KEY = "code";
  static constexpr const char* ERROR_CODE_VALUE = "code";
  static constexpr const char* METADATA_RESPONSE_KEY = "response";
  // Belongs with FOLDER_PERM_INVALID_MSG: this is the fixed word to compare with, the other the
  // sentence to read.
  static constexpr const char* FOLDER_PERM_INVALID_CODE = "invalidpermission";
  static constexpr const char* FOLDER_PERM_INVALID_MSG = "Invalid folder permission";

  // Watched-folder (auto-delivery) requests and replies.
  static constexpr const char* TOKEN_KEY = "token";
  // The singular and plural keys differ by one final letter. A mix-up raises no error in
  // message_json::text_member: the member counts as absent and gives an empty text.
  static constexpr const char* AUTO_DELIVERY_ID_KEY = "autoDeliveryId";
  static constexpr const char* AUTO_DELIVERY_IDS_KEY = "autoDeliveryIds";
  // All lower case, unlike autoDeliveryId above; the two spellings must not be evened out.
  static constexpr const char* AUTO_DELIVERY_INFO_KEY = "autodeliveryinfo";
  static constexpr const char* MACHINE_ID_KEY = "machineid";
  static constexpr const char* AUTO_DELIVERY_CONFIGURED_KEY = "configured";
  static constexpr const char* AUTO_DELIVERY_TRANSFER_RUNNING = "transferrunning";
  static constexpr const char* DIRECTION_KEY = "direction";

  // File lists in request content and file entries in replies.
  static constexpr const char* FILE_LIST_KEY = "filelist";
  static constexpr const char* FOLDER_LIST_KEY = "folderlist";
  static constexpr const char* FILE_PATH_KEY = "path";
  // Here the name of a file is under "name", while FILENAME_KEY of the event content is
  // "fileName"; one does not find the other.
  static constexpr const char* FILE_NAME_KEY = "name";
  static constexpr const char* FILE_IS_DIR_KEY = "isDirectory";
  static constexpr const char* FILE_SIZE_KEY = "size";

  // Status, pre-transfer, file, retry and queue event content.
  static constexpr const char* STATUS_KEY = "status";
  static constexpr const char* PROTOCOL_KEY = "protocol";
  static constexpr const char* CONNECTED_SERVER_KEY = "connectedServer";
  static constexpr const char* USED_RELAY_KEY = "usedRelay";
  // "etatime" here and "eta" (ETA_KEY) in the progress content are separate members; choose by the
  // event being built or read.
  static constexpr const char* EST_TIME_KEY = "etatime";
  static constexpr const char* FILENAME_KEY = "fileName";
  static constexpr const char* RETRY_CURRENT_COUNT = "currentretry";
  static constexpr const char* RETRY_MAX_COUNT = "maxretries";

  // Post-transfer event content.
  static constexpr const char* DESTINATION_KEY = "destination";
  static constexpr const char* SANDBOX_KEY = "sandbox";
  static constexpr const char* FORWARD_SLASH_VALUE = "/";
  static constexpr const char* TRANSFER_SIZE_KEY = "transferSize";
  static constexpr const char* LOG_FILE_KEY = "logfile";
  static constexpr const char* PAIRS_AFTER_COLLISION_KEY = "fileNamePairsAfterCollisionJSONArr";
  // The text of an empty JSON array, not an array. Put into a Json::Value as it is, it becomes a
  // string of two characters, which the reader has to parse once more.
  static constexpr const char* PAIRS_AFTER_COLLISION_VALUE = "[]";

  // Error event content.
  static constexpr const char* EVENT_ERROR_CODE_KEY = "errorCode";
  // Error events carry their sentence under "shortMessage", replies under "message"
  // (ERROR_MESSAGE_KEY); likewise "errorCode" stands against "code".
  static constexpr const char* EVENT_ERROR_MESSAGE_KEY = "shortMessage";
  static constexpr const char* EVENT_ERROR_PRONAME_KEY = "propertyName";
  // Codes and messages come in pairs, each _CODE_VALUE followed by its _MESSAGE_VALUE. The four
  // codes share the start "PropertyException-", so only the part after the hyphen tells them
  // apart.
  static constexpr const char* FILE_INJECT_ERROR_CODE_VALUE = "PropertyException-INJECTED_FILE_ENTRIES_FOUND";
  static constexpr const char* FILE_INJECT_ERROR_MESSAGE_VALUE = "File list does not match files selected by the user";
  static constexpr const char* FOLDER_INJECT_ERROR_CODE_VALUE = "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND";
  static constexpr const char* FOLDER_INJECT_ERROR_MESSAGE_VALUE =
      "Destination folder does not match the folder selected by the user";
  // A relative folder and a missing folder have separate pairs: this one asks for an absolute
  // path, the next for a folder at all.
  static constexpr const char* RELATIVE_PATH_ERROR_CODE_VALUE = "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND";
  static constexpr const char* RELATIVE_PATH_ERROR_MESSAGE_VALUE = "Destination folder must be an absolute path";
  static constexpr const char* NO_DEST_DIRS_ERROR_CODE_VALUE = "PropertyException-NO_DESTINATION_DIRECTORY";
  static constexpr const char* NO_DEST_DIRS_ERROR_MESSAGE_VALUE = "Destination folder must be provided";

  // Progress event content.
  static constexpr const char* BYTES_SENT_KEY = "bytesSent";
  static constexpr const char* TOTAL_BYTES_KEY = "totalBytes";
  static constexpr const char* ETA_KEY = "eta";
  static constexpr const char* FORMAT_RATE_KEY = "formatRate";
  static constexpr const char* RAW_RATE_KEY = "rawRate";
  // From here on the names join words with underscores, unlike bytesSent or rawRate above.
  static constexpr const char* FILES_TRANSFERRED_KEY = "files_transferred";
  static constexpr const char* FILES_SKIPPED_KEY = "files_skipped";
  static constexpr const char* FILES_FAILED_KEY = "files_failed";

  // Progress statistics of the data plane.
  static constexpr const char* DATAPLANE_PER10K_LOSS_KEY = "dataplane_loss_per10K";
  static constexpr const char* DATAPLANE_PACKETS_SENT_KEY = "dataplane_packets_sent";
  static constexpr const char* DATAPLANE_PACKETS_RESENT_KEY = "dataplane_packets_resent";
  static constexpr const char* DATAPLANE_PACKETS_ACKED_KEY = "dataplane_packets_acked";
  static constexpr const char* DATAPLANE_PACKETS_READ_KEY = "dataplane_packets_read";
  // Rejected packets are split over three counters, _dup, _left and _right. No key holds their
  // sum, so a total has to be added up from the three.
  static constexpr const char* DATAPLANE_PACKETS_REJ_DUP_KEY = "dataplane_packets_rejected_dup";
  static constexpr const char* DATAPLANE_PACKETS_REJ_LEFT_KEY = "dataplane_packets_rejected_left";
  static constexpr const char* DATAPLANE_PACKETS_REJ_RIGHT_KEY = "dataplane_packets_rejected_right";
  static constexpr const char* DATAPLANE_BYTES_SENT_KEY = "dataplane_bytes_sent";
  static constexpr const char* DATAPLANE_BYTES_RESENT_KEY = "dataplane_bytes_resent";
  static constexpr const char* DATAPLANE_BYTES_ACKED_KEY = "dataplane_bytes_acked";
  static constexpr const char* DATAPLANE_BYTES_READ_KEY = "dataplane_bytes_read";

  // Progress statistics of the control plane.
  static constexpr const char* CTRLPLANE_PER10K_LOSS_KEY = "ctrlplane_loss_per10K";
  // These names repeat those of the data plane with ctrlplane_ in place of dataplane_; a statistic
  // added to one group needs its twin in the other to keep them parallel.
  static constexpr const char* CTRLPLANE_PACKETS_SENT_KEY = "ctrlplane_packets_sent";
  static constexpr const char* CTRLPLANE_PACKETS_RESENT_KEY = "ctrlplane_packets_resent";
  static constexpr const char* CTRLPLANE_PACKETS_ACKED_KEY = "ctrlplane_packets_acked";
  static constexpr const char* CTRLPLANE_PACKETS_READ_KEY = "ctrlplane_packets_read";
  static constexpr const char* CTRLPLANE_PACKETS_REJ_DUP_KEY = "ctrlplane_packets_rejected_dup";
  static constexpr const char* CTRLPLANE_PACKETS_REJ_LEFT_KEY = "ctrlplane_packets_rejected_left";
  static constexpr const char* CTRLPLANE_PACKETS_REJ_RIGHT_KEY = "ctrlplane_packets_rejected_right";
  static constexpr const char* CTRLPLANE_BYTES_SENT_KEY = "ctrlplane_bytes_sent";
  static constexpr const char* CTRLPLANE_BYTES_RESENT_KEY = "ctrlplane_bytes_resent";
  static constexpr const char* CTRLPLANE_BYTES_ACKED_KEY = "ctrlplane_bytes_acked";
  static constexpr const char* CTRLPLANE_BYTES_READ_KEY = "ctrlplane_bytes_read";
};
