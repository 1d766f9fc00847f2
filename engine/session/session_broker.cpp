/*
 * Runs message broker commands that reach the session as XML text and sends back answers and
 * reports. An incoming message is parsed and turned into a command record, which passes to
 * session_on_broker_command; that function owns the record, gathers what the handlers need in a
 * broker_context and picks the handler by command type. Handlers change the bandwidth table under
 * the session control lock, apply the limit through tecl_session_set_bandwidth, and report by
 * building a broadcast request that is parsed again and forwarded to the slave agent. The transfer
 * profile's own limit enters the same table through a separate entry point.
 */
#include "engine/session/session_broker.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/api/tecl_session.h"
#include "engine/platform/log_store.h"
#include "engine/session/broker_command_info.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_bandwidth.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"
#include "engine/session/xml_tree.h"
#include "engine/session/xmlrpc_command.h"

namespace {

constexpr size_t kRequestBufferSize = SESSION_COMMAND_BUFFER_SIZE;
// The longest agent command text that leaves whole (session_format_agent_command cuts longer ones).
constexpr size_t kCommandTextRoom = SESSION_AGENT_COMMAND_MAX + 1;
constexpr char kManagerProperty[] = "com.tessarin.interactivetransfer.engine.mngr_name";
constexpr char kResourceBroker[] = "Resource_Broker";
// Without the terminating zero, so that the comparison in session_on_broker_command matches a
// prefix: 15 characters.
constexpr size_t kResourceBrokerLength = sizeof kResourceBroker - 1;

// The position of a name is its command type, so the order must agree with the BROKER_ constants:
// "cancel" at index 2 has to be BROKER_CANCEL. The table is also read the other way, to name a
// report by its type.
const char* const kCommands[] = {"setbandwidth",    "setudpthreshold", "cancel",          "componentwait",   "componentrun",
                                 "deliverylogcert", "reqbandwidth",    "requdpthreshold", "reqcomponentrun", "reqtemplate"};

enum : int32_t { kRoleNone = 0, kRoleSupervisor = 1, kRoleSlave = 2 };

void broker_log(const tecl_callbacks* callbacks, const char* format, ...) __attribute__((format(printf, 2, 3)));
void broker_log(const tecl_callbacks* callbacks, const char* format, ...) {
  if (callbacks == nullptr || callbacks->log.function == nullptr) return;
  char line[LOG_STORE_TEXT_MAX + 1];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  // The finished line goes through "%s" so that percent signs in received text are not read as
  // format directives a second time.
  callbacks->log.function(callbacks->log.user_data, "%s", line);
}

// The session's convention: the log pair's user data is the log store (or null).
log_store* store_of(const tecl_callbacks* callbacks) {
  return callbacks != nullptr ? static_cast<log_store*>(callbacks->log.user_data) : nullptr;
}

// Turns a missing node or missing text into an empty string, so the result can go straight to
// strncmp and copy_cut, which need a non-null pointer.
const char* text_of(const xml_node* node) { return node != nullptr && node->text != nullptr ? node->text : ""; }

// Copies src into dst[size], cut to size - 1 bytes without splitting a UTF-8 sequence.
void copy_cut(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  if (n >= size) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  // memmove keeps the copy correct even when src and dst overlap. Unlike the copy in the bandwidth
  // table's code, src must not be null here.
  memmove(dst, src, n);
  dst[n] = '\0';
}

int32_t command_type_of(const char* method) {
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kCommands / sizeof kCommands[0]); ++i)
    if (strcmp(method, kCommands[i]) == 0) return i;
  return -1;
}

// Letter case does not matter, and a null or unknown text gives kRoleNone, for which component_run
// stores a limit but does not start the run.
int32_t role_of(const char* text) {
  if (text == nullptr) return kRoleNone;
  if (strcasecmp(text, "supervisor") == 0) return kRoleSupervisor;
  if (strcasecmp(text, "slave") == 0) return kRoleSlave;
  return kRoleNone;
}

// Tells which reports are sent on to the slave agent. BROKER_CANCEL is not among them, because
// cancel() sends the whole command on itself.
bool forwarded(int32_t report_type) {
  switch (report_type) {
    case BROKER_SETBANDWIDTH:
    case BROKER_SETUDPTHRESHOLD:
    case BROKER_COMPONENTRUN:
    case BROKER_DELIVERYLOGCERT:
    case BROKER_REQBANDWIDTH:
    case BROKER_REQUDPTHRESHOLD:
    case BROKER_REQTEMPLATE:
      return true;
    default:
      return false;
  }
}

// What one command needs besides the command record.
struct broker_context {
  tecl_session* session;
  const tecl_callbacks* callbacks;
  // Borrowed by the handlers; session_on_broker_command frees it after they return.
  xmlrpc_command* command;
  broker_command_info info;
  // Shared scratch space: each broadcast() overwrites it, and it is still null when an invalid
  // command is answered.
  char* buffer;  // kRequestBufferSize bytes
  // 1 when the session's own manager is known and differs from the command's manager, else 0.
  int32_t manager_type;
  bool gui;
  // The kind for a setbandwidth command whose type code is not 0 to 3 and whose source is not the
  // GUI: 2 for a resource broker, else 1.
  int32_t default_kind;
};

// Stores (throttle above 0) or removes (0) the command's source, under the control lock.
void store_source(broker_context& c, int32_t kind, bool component_run) {
  tecl_session* session = c.session;
  if (session->bandwidth_table == nullptr) return;
  session_bandwidth_request request;
  // The current time goes into the request because it settles ties: of two equal limits the newer
  // one is selected.
  session_bandwidth_request_fill(&request, c.manager_type, c.command->managername, kind, c.command->cmdsource, c.info.throttle,
                                 static_cast<int64_t>(time(nullptr)));
  session_lock_control(session);
  if (c.info.throttle > 0) {
    if (component_run) {
      broker_log(c.callbacks, "Adding bandwidth entry of %d from %s\n", c.info.throttle, request.manager_name);
      session_bandwidth_set(session->bandwidth_table, &request);
    } else {
      broker_log(c.callbacks, "Adding bandwidth entry from %s\n", request.manager_name);
      session_bandwidth_set(session->bandwidth_table, &request);
      broker_log(c.callbacks, "Adding bandwidth entry from %s - done\n", request.manager_name);
    }
  } else {
    // Both callers let through only values of 0 and above, so this branch means 0: the source
    // withdraws its limit. A negative throttle never gets here and leaves the table unchanged.
    session_bandwidth_remove(session->bandwidth_table, &request);
  }
  session_unlock_control(session);
}

// The info takes the limit, manager and source of the source that was applied.
void take_selected(broker_command_info* info, session_bandwidth_request* selected) {
  // A null selection leaves the info with the command's own values. Otherwise this function takes
  // over the copy and frees it, so the caller must not use it afterwards.
  if (selected == nullptr) return;
  info->throttle = selected->throttle;
  copy_cut(info->manager_name, sizeof info->manager_name, selected->manager_name);
  copy_cut(info->command_source, sizeof info->command_source, selected->source_name);
  free(selected);
}

void broadcast(broker_context& c, const broker_command_info* info, int32_t report_type) {
  // The report is built as text in c.buffer and handed over without a node, which makes
  // session_on_broadcast_request parse it and look for its element.
  if (xmlrpc_build_broadcast_stats(c.command, c.buffer, kRequestBufferSize, info) == 1)
    session_on_broadcast_request(c.session, c.callbacks, nullptr, c.buffer, report_type);
  else
    broker_log(c.callbacks, "Unable to build the broadcast statistics of the '%s' command\n", c.command->method_name);
}

void answer(broker_context& c, int32_t code, const char* text, int32_t complete) {
  c.command->result_code = code;
  copy_cut(c.command->result_text, sizeof c.command->result_text, text);
  // A negative value keeps the command's present flag; set_limits passes -1 for that, while
  // cancel() and the invalid-command path pass 1.
  if (complete >= 0) c.command->complete = complete;
  // The response code allocates its own buffers, so an answer can be sent before c.buffer exists.
  session_send_broker_response(c.session, c.command, c.callbacks);
}

// setbandwidth and setudpthreshold.
void set_limits(broker_context& c, int32_t type) {
  if (type == BROKER_SETBANDWIDTH && c.info.throttle >= 0) {
    // A type code of 3 is used as kind 3 directly. A code of 7 gives -1, which becomes 2 for a
    // resource broker, 1 for another named source and 0 for the GUI.
    int32_t kind = session_bandwidth_kind(c.info.command_type_code);
    if (kind < 0) {
      if (!c.gui) {
        broker_log(c.callbacks, "isResourceBrokerCmd = TRUE\n");
        kind = c.default_kind;
      } else {
        broker_log(c.callbacks, "isResourceBrokerCmd = FALSE\n");
        kind = 0;
      }
    }
    store_source(c, kind, false);
  }
  // A copy, because the first report carries the name of the matching request command
  // ("reqbandwidth" or "requdpthreshold") while c.info must keep its own name for the steps below.
  broker_command_info report = c.info;
  const int32_t report_type = type == BROKER_SETUDPTHRESHOLD ? BROKER_REQUDPTHRESHOLD : BROKER_REQBANDWIDTH;
  copy_cut(report.command_name, sizeof report.command_name, kCommands[report_type]);
  broadcast(c, &report, report_type);
  session_bandwidth_request* selected = nullptr;
  // The table was updated above, so the limit applied here can come from another source than this
  // command. The chosen source comes back through selected, which stays null when there is none.
  tecl_session_set_bandwidth(c.session, &c.info, &selected);
  answer(c, 0, "Success", -1);
  // The second report names the source that was applied; floor and ceiling stay the command's own.
  take_selected(&c.info, selected);
  broadcast(c, &c.info, report_type);
}

// Sends "BROKERCMD <XMLCMD>" + head + the escaped originator + middle + body + "</XMLCMD>" + tail as
// one agent command, or nothing when it would not leave whole.
bool send_xmlcmd(tecl_session* session, char* buffer, const char* head, const char* originator, const char* middle,
                 const char* body, const char* tail) {
  // The room is the longest text that leaves uncut, not the size of the buffer, so an oversized
  // command fails here instead of going out with its closing tag missing. The buffer must hold at
  // least this many bytes.
  size_t remaining = kCommandTextRoom;
  size_t position = 0;
  buffer[0] = '\0';
  // Only the originator is escaped, since it is plain text from a message. The head, middle, body
  // and tail go in as they are, so the body must already be well-formed XML.
  if (xml_append(buffer, &remaining, &position, "BROKERCMD <XMLCMD>%s", head) != 1 ||
      xml_append_escaped(buffer, &remaining, &position, originator) != 1 ||
      xml_append(buffer, &remaining, &position, "%s%s</XMLCMD>%s", middle, body, tail) != 1)
    return false;
  session_send_agent_command(session, buffer);
  return true;
}

// The order matters: the answer, the report, the forwarded command and the client's notice all
// come before tecl_session_cancel, which is the last step. A failure to build or forward the
// command is logged or skipped and does not stop the cancel.
void cancel(broker_context& c) {
  broker_log(c.callbacks, "The transfer has been canceled by %s from %s\n", c.info.issuer_name, c.info.manager_name);
  answer(c, 0, "Success", 1);
  broadcast(c, &c.info, BROKER_CANCEL);
  // A second buffer is needed because send_xmlcmd writes into c.buffer while it reads this text as
  // the body.
  auto* method_call = static_cast<char*>(malloc(kRequestBufferSize));
  if (method_call != nullptr) {
    if (xmlrpc_build_method_call(c.command, method_call, kRequestBufferSize) == nullptr) {
      broker_log(c.callbacks, "Unable to convert the message broker command to XML\n");
    } else {
      // Puts the XML into the form that travels inside an agent command; it comes before
      // send_xmlcmd so that the length check sees the final text.
      xmlrpc_text_to_line(method_call);
      if (!send_xmlcmd(c.session, c.buffer, "<cmd_origin>controller</cmd_origin><originator_jid>", c.command->originator_jid,
                       "</originator_jid>", method_call, ""))
        broker_log(c.callbacks, "Unable to convert the message broker command to XML\n");
    }
    free(method_call);
  }
  notify_client_now(c.session->notifications, NOTIFY_REMOTE_COMMAND_CLIENT, &c.info);
  tecl_session_cancel(c.session);
}

void component_run(broker_context& c, bool slave, bool released) {
  tecl_session* session = c.session;
  // Any other role, or a command that is not released, still records its limit below but neither
  // notifies the client nor applies a bandwidth.
  const bool run = slave && released;
  if (run) {
    c.info.run_released = 1;
    notify_client_now(session->notifications, NOTIFY_REMOTE_COMMAND_CLIENT, &c.info);
  }
  broker_log(c.callbacks, "Applying an initial bandwith throttle of %d\n", c.info.throttle);
  // Stored as kind 1 whatever the type code says, so the slot is found by the command's source
  // name.
  if (c.info.throttle >= 0) store_source(c, 1, true);
  if (!run) return;
  // A command without a positive limit takes the one in force. If its own entry was just removed
  // and another manager still asks for 2000, the throttle becomes 2000; with nothing selected it
  // becomes the session's bandwidth_limit.
  if (c.info.throttle <= 0) {
    // Selecting writes the table's selection and the getter follows that pointer, so both must
    // happen under one hold of the lock. The copy is independent of the table and can be freed
    // after the unlock.
    session_lock_control(session);
    session_bandwidth_request* chosen = nullptr;
    if (session_bandwidth_select(session->bandwidth_table) == 1) chosen = session_bandwidth_get_selected(session->bandwidth_table);
    c.info.throttle = chosen != nullptr ? chosen->throttle : session->bandwidth_limit;
    session_unlock_control(session);
    free(chosen);
  }
  session_bandwidth_request* selected = nullptr;
  tecl_session_set_bandwidth(session, &c.info, &selected);
  take_selected(&c.info, selected);
  broadcast(c, &c.info, BROKER_COMPONENTRUN);
}

}  // namespace

// Expects a writable text, because the line form is turned back into XML in place before parsing.
// A message that is not a method call is only logged, and a null text is ignored.
void session_on_xml_message(tecl_session* session, char* text, const tecl_callbacks* callbacks) {
  if (text == nullptr) return;
  broker_log(callbacks, "Received an XML message on the ZDX channel: %s\n", text);
  xmlrpc_text_from_line(text);
  char error[512] = "";
  xml_node* root = xml_parse(text, error, sizeof error);
  if (root == nullptr) {
    broker_log(callbacks, "Unable to parse the XML message received: %s\n", error);
    return;
  }
  const xml_node* run_released = xml_find(root, "run_released", 0, 1);
  const xml_node* originator = xml_find(root, "originator_jid", 0, 1);
  const xml_node* origin = xml_find(root, "cmd_origin", 0, 1);
  // A missing element counts as released. Only text that starts with "FALSE" in capitals holds the
  // run back; "false" or an empty element does not.
  const bool released = run_released == nullptr || strncmp(text_of(run_released), "FALSE", 5) != 0;
  const xml_node* method_call = xml_find(root, "methodCall", 0, 1);
  if (method_call != nullptr) {
    broker_log(callbacks, "This XML message is a command\n");
    xmlrpc_command* command = nullptr;
    if (xmlrpc_extract_command(method_call, &command, store_of(callbacks)) != XMLRPC_OK) {
      broker_log(callbacks, "Failed to convert the XML command to ZDX command\n");
      // The extraction may have left a partly filled record or none, and this path has to dispose
      // of it because nobody else takes it over.
      xmlrpc_command_free(command);
    } else {
      if (originator != nullptr) {
        copy_cut(command->originator_jid, sizeof command->originator_jid, text_of(originator));
      } else {
        broker_log(callbacks, "Missing the 'originator_jid' field, no reply will be possible\n");
        command->originator_jid[0] = '\0';
      }
      broker_log(callbacks, "    originator='%s', cmd='%s', mngr_name='%s'\n", command->originator_jid, command->method_name,
                 command->managername);
      // The command belongs to the called function from here on and must not be touched
      // afterwards. The role text still points into the parsed tree, which is why the tree is
      // freed only at the end.
      session_on_broker_command(session, callbacks, command, origin != nullptr ? text_of(origin) : nullptr, 0, released ? 1 : 0);
    }
  } else if (xml_find(root, "methodResponse", 0, 1) != nullptr) {
    broker_log(callbacks,
               "This XML message is forwarded command resonse which is invalid and ignored when directed to a controlling agent\n");
  } else if (xml_find(root, "zdx", 0, 1) != nullptr) {
    broker_log(callbacks, "This XML message is a ZDX event which is invalid and ignored when directed to a controlling agent\n");
  } else if (xml_find(root, "zdxbroadcastgenerate", 0, 1) != nullptr) {
    broker_log(callbacks,
               "This XML message is a request to generate an event and will be ignored because the CTE has no message broker "
               "connection\n");
  } else {
    broker_log(callbacks, "This XML message is not of a recognized type\n");
  }
  xml_tree_free(root, 1);
}

// Takes ownership of the command and frees it on every path, including a null session. The unnamed
// parameter is not used.
void session_on_broker_command(tecl_session* session, const tecl_callbacks* callbacks, xmlrpc_command* command,
                               const char* role_text, int32_t, int32_t released) {
  if (command == nullptr) return;
  if (session == nullptr) {
    xmlrpc_command_free(command);
    return;
  }
  broker_context c{};
  c.session = session;
  c.callbacks = callbacks;
  c.command = command;
  char* own_manager = session_get_itc_property(session, kManagerProperty);
  // Compared without regard to letter case; when the session has no manager property the type is
  // 0.
  c.manager_type = own_manager != nullptr && strcasecmp(own_manager, command->managername) != 0 ? 1 : 0;
  free(own_manager);
  const int32_t role = role_of(role_text);
  // Both source tests must run before the prefix is cut off below, since the handlers later see
  // only the shortened name.
  c.gui = strcasecmp(command->cmdsource, "GUI") == 0;
  const bool resource_broker = strncasecmp(command->cmdsource, kResourceBroker, kResourceBrokerLength) == 0;
  if (resource_broker) {
    // "Resource_Broker" and one separator go; the rest names the source in every report and answer.
    const char* rest = command->cmdsource + kResourceBrokerLength;
    if (*rest != '\0') ++rest;
    // The extra byte carries the terminating zero along. "Resource_Broker:node7" becomes "node7",
    // and "Resource_Broker" alone becomes an empty name.
    memmove(command->cmdsource, rest, strlen(rest) + 1);
  }
  c.default_kind = resource_broker ? 2 : 1;

  const int32_t type = command_type_of(command->method_name);
  if (type < 0) {
    const char text[] = "Invalid message broker command received";
    broker_log(callbacks, "Message broker '%s' command error response: %s\n", command->method_name, text);
    answer(c, BROKER_INVALID_COMMAND, text, 1);
    xmlrpc_command_free(command);
    return;
  }
  c.info.command_type = type;
  // Fills the limits and names in c.info from the command; the handlers work from these fields, so
  // this must come before the switch.
  xmlrpc_get_bandwidth_fields(role, command, &c.info);
  c.buffer = static_cast<char*>(malloc(kRequestBufferSize));
  if (c.buffer == nullptr) {
    xmlrpc_command_free(command);
    return;
  }
  switch (type) {
    case BROKER_SETBANDWIDTH:
    case BROKER_SETUDPTHRESHOLD:
      set_limits(c, type);
      break;
    case BROKER_CANCEL:
      cancel(c);
      break;
    case BROKER_COMPONENTWAIT:
      // The client is told about a waiting component only when this side is the slave; other roles
      // do nothing for this command.
      if (role == kRoleSlave) notify_client_now(session->notifications, NOTIFY_REMOTE_COMMAND_CLIENT, &c.info);
      break;
    case BROKER_COMPONENTRUN:
      component_run(c, role == kRoleSlave, released != 0);
      break;
    default:
      break;
  }
  xmlrpc_command_free(command);
  free(c.buffer);
}

// Returns 1 only when the complete response was handed to the agent command channel; 0 covers a
// null argument, no memory, and a response that could not be built or was too long.
int32_t session_send_broker_response(tecl_session* session, xmlrpc_command* command, const tecl_callbacks* callbacks) {
  if (session == nullptr || command == nullptr) return 0;
  auto* response = static_cast<char*>(malloc(kRequestBufferSize));
  if (response == nullptr) return 0;
  broker_log(callbacks, "Sending broker response to slave agent: result code=%d, result message='%s'\n", command->result_code,
             command->result_text);
  int32_t sent = 0;
  auto* line = static_cast<char*>(malloc(kRequestBufferSize));
  // The tests run left to right, so nothing is built without a line buffer and nothing is sent
  // unless the response was built.
  if (line != nullptr && xmlrpc_build_response(command, response, kRequestBufferSize) == 1 &&
      send_xmlcmd(session, line, "<originator_jid>", command->originator_jid, "</originator_jid>", response, "\n"))
    sent = 1;
  if (sent == 0 && line != nullptr)
    broker_log(callbacks, "Unable to build the broker response to the '%s' command\n", command->method_name);
  free(line);
  free(response);
  return sent;
}

// Works from a ready node or, when node is null, from request text that it parses itself. A node
// passed in stays the caller's; a tree parsed here is freed here.
void session_on_broadcast_request(tecl_session* session, const tecl_callbacks* callbacks, const xml_node* node,
                                  const char* request, int32_t report_type) {
  broker_log(callbacks, "Processing broadcast request: %s\n", request != nullptr ? request : "");
  xml_node* tree = nullptr;
  const xml_node* element = node;
  if (element == nullptr) {
    char error[1024] = "";
    tree = request != nullptr ? xml_parse(request, error, sizeof error) : nullptr;
    if (tree == nullptr) {
      broker_log(callbacks, "Unable to parse the XML broadcast request received: %s\n", error);
      return;
    }
    element = xml_find(tree, "zdxbroadcastgenerate", 0, 1);
    if (element == nullptr) {
      broker_log(callbacks, "<zdxbroadcastgenerate> node not found in broadcast request?\n");
      xml_tree_free(tree, 1);
      return;
    }
  }
  if (forwarded(report_type)) {
    broker_log(callbacks, "Preparing to forward request to remote\n");
    char* xml = xml_to_text(element);
    if (xml == nullptr) {
      broker_log(callbacks, "Unable to convert the broadcast request to XML text\n");
    } else {
      // The wrapper needs 28 bytes: 18 for "BROKERCMD <XMLCMD>", 9 for "</XMLCMD>" and the
      // terminating zero. The 64 covers that with room to spare.
      const size_t size = strlen(xml) + 64;
      auto* line = static_cast<char*>(malloc(size));
      if (line == nullptr) {
        broker_log(callbacks, "Unable to allocatd memory to forward broker command to remote\n");
      } else {
        snprintf(line, size, "BROKERCMD <XMLCMD>%s</XMLCMD>", xml);
        broker_log(callbacks, "Forwarding message broker broadcast request to slave agent: %s\n", xml);
        xmlrpc_text_to_line(line);
        if (session != nullptr) session_send_agent_command(session, line);
        free(line);
      }
      free(xml);
    }
  }
  // Freed last because element points into this tree; it is null when the caller supplied the
  // node.
  if (tree != nullptr) xml_tree_free(tree, 1);
}

// Records the transfer profile's limit as kind 3 under the local host's name. Kind 3 ignores the
// source name, so a new profile limit replaces the earlier one instead of taking a second slot.
void session_store_profile_bandwidth(tecl_session* session, const broker_command_info* record) {
  if (session == nullptr || record == nullptr || session->bandwidth_table == nullptr) return;
  char* own_manager = session_get_itc_property(session, kManagerProperty);
  const int32_t manager_type = own_manager != nullptr && strcasecmp(own_manager, session->local_host) != 0 ? 1 : 0;
  free(own_manager);
  session_bandwidth_request request;
  session_bandwidth_request_fill(&request, manager_type, session->local_host, 3, record->command_source, record->throttle,
                                 static_cast<int64_t>(time(nullptr)));
  session_lock_control(session);
  if (record->throttle > 0) {
    SESSION_LOG(session, "Adding bandwidth entry from %s\n", session->local_host);
    // This clears the table's selection but applies nothing: the new limit counts from the next
    // select on.
    session_bandwidth_set(session->bandwidth_table, &request);
    SESSION_LOG(session, "Adding bandwidth entry from %s - done\n", session->local_host);
  } else {
    // Reached for 0 and for negative values alike, unlike store_source, whose callers hold
    // negative values back.
    session_bandwidth_remove(session->bandwidth_table, &request);
  }
  session_unlock_control(session);
}
