#pragma once
// Message-broker commands of a running session: the XML that arrives in "BROKERCMD" agent commands
// of the control channel, executed, answered and reported to the slave agent.
//
// The control-channel handler posts the XMLCMD text as notification type 5; the notifications thread
// hands it to session_on_xml_message, one message at a time. A methodCall becomes an xmlrpc_command
// and runs by its method name (exactly, case included):
//   setbandwidth      the source's limit is stored in (or, for 0, removed from) the bandwidth table,
//                     the selected limit applied (tecl_session_set_bandwidth), "Success" answered with
//                     cmdcomplete "no", and a "reqbandwidth" broadcast forwarded before and after;
//   setudpthreshold   the UDP floor and ceiling applied, answered and reported the same way
//                     ("requdpthreshold");
//   cancel            answered "Success" with cmdcomplete "yes", reported (not forwarded), the command
//                     forwarded to the agent with cmd_origin "controller", the client notified (type
//                     4) and the session cancelled;
//   componentwait     the client notified, from a slave only;
//   componentrun      the initial limit stored and applied, the client notified from a slave whose
//                     run is released, a broadcast forwarded;
//   deliverylogcert, reqbandwidth, requdpthreshold, reqcomponentrun, reqtemplate: nothing.
// Any other method name is answered with the fault 1010 "Invalid message broker command received".
// Messages that are not commands (a methodResponse, a zdx event, a broadcast request) are logged and
// dropped, never answered.
//
// Texts the engine writes back carry every value taken from a command as escaped XML (the originator
// included), so a command cannot add elements to what the engine sends on. A text that does not fit
// its 16384-byte buffer is not sent at all. Originators are cut to 255 bytes, manager names to the
// bandwidth table's 127.
//
// Locks: the bandwidth table is changed and read under the session control lock (the lock that
// tecl_session_set_bandwidth selects under); agent commands take it for each line. The client's
// notification function runs without any session lock. Trace lines go to the log of the callbacks
// given (the session's).

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

struct tecl_session;
struct broker_command_info;
struct xml_node;
struct xmlrpc_command;

// Report types of the broadcasts (the command table's row numbers).
enum : int32_t {
  BROKER_SETBANDWIDTH = 0,
  BROKER_SETUDPTHRESHOLD = 1,
  BROKER_CANCEL = 2,
  BROKER_COMPONENTWAIT = 3,
  BROKER_COMPONENTRUN = 4,
  BROKER_DELIVERYLOGCERT = 5,
  BROKER_REQBANDWIDTH = 6,
  BROKER_REQUDPTHRESHOLD = 7,
  BROKER_REQCOMPONENTRUN = 8,
  BROKER_REQTEMPLATE = 9,
};

constexpr int32_t BROKER_INVALID_COMMAND = 1010;

// The handler of notification type 5: text is the XMLCMD element with 0xFF for each line feed; it is
// changed in place.
void session_on_xml_message(tecl_session* session, char* text, const tecl_callbacks* callbacks);

// Runs one extracted command; takes ownership of it and frees it on every path. role_text is the
// envelope's cmd_origin (or null); released is 0 when the envelope's run_released begins with "FALSE".
void session_on_broker_command(tecl_session* session, const tecl_callbacks* callbacks, xmlrpc_command* command,
                               const char* role_text, int32_t reserved, int32_t released);

// Sends the command's methodResponse (its result code, text and complete flag) to the agent: 1 sent,
// 0 when no buffer could be had or the response does not fit.
int32_t session_send_broker_response(tecl_session* session, xmlrpc_command* command, const tecl_callbacks* callbacks);

// The transfer profile's limit (the package definition's bandwidth record, kind 3, under the local host
// name): stored when above 0, else removed. Takes the control lock.
void session_store_profile_bandwidth(tecl_session* session, const broker_command_info* record);

// Forwards a zdxbroadcastgenerate element (node, or the one found in request when node is null) to
// the agent for report types 0, 1, 4, 5, 6, 7 and 9; other types are only logged.
void session_on_broadcast_request(tecl_session* session, const tecl_callbacks* callbacks, const xml_node* node,
                                  const char* request, int32_t report_type);
