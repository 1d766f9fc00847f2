#pragma once
// Message-broker commands in XML-RPC: extraction of a methodCall into an xmlrpc_command, and the
// texts the engine writes back (the methodCall itself, the two methodResponse forms, the broadcast
// statistics).
//
// A command is a methodCall with three params, each a struct: one whose first member is "header"
// (a struct with managername and cmdsource), one whose first member is "cmdproperties" (a struct with
// cmdpriority and cmdtransid), and the parameters struct (any other first member name), whose members
// become the command's parameters in document order. Names are compared ignoring ASCII case. Texts
// longer than their field are cut (never inside a UTF-8 sequence).
//
// Wire texts are written without whitespace between elements; every name and value is written with
// &, <, > and " as entity references, so a value taken from one command cannot add elements to the
// text the engine forwards. A builder whose text does not fit the given buffer fails and leaves the
// buffer empty, so a partial command can never be sent.
//
// Ownership: a command is one heap block (its parameter table included) plus the heap values of long
// parameters; it belongs to whoever extracted it and is freed with xmlrpc_command_free. Extraction
// failures free nothing the caller owns: a command already (re)allocated stays with the caller.
// Failures are logged to the given log store (which may be null); the caller must be an engine thread
// or registered. Commands are used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "engine/session/broker_command_info.h"

struct log_store;
struct xml_node;

// Parameter types.
enum : int32_t {
  XMLRPC_INT = 0,  // also "long"
  XMLRPC_BOOLEAN = 1,
  XMLRPC_STRING = 2,  // also any other type element, and a value without one
  XMLRPC_DOUBLE = 3,
  XMLRPC_DATETIME = 4,
  XMLRPC_BASE64 = 5,
  XMLRPC_STRUCT = 6,
  XMLRPC_ARRAY = 7,
};

// Results of the extraction.
enum : int32_t {
  XMLRPC_OK = 0,
  XMLRPC_ERR_NOT_METHOD_CALL = 1,
  XMLRPC_ERR_NO_METHOD_NAME = 2,
  XMLRPC_ERR_NO_PARAMS = 3,
  XMLRPC_ERR_NO_FIRST_MEMBER = 4,
  XMLRPC_ERR_BAD_FIRST_MEMBER = 5,
  XMLRPC_ERR_NO_HEADER_MEMBER = 6,
  XMLRPC_ERR_BAD_HEADER_FIRST = 7,
  XMLRPC_ERR_NO_PROPERTIES_MEMBER = 8,
  XMLRPC_ERR_BAD_PROPERTIES_FIRST = 9,
  XMLRPC_ERR_MISSING_STRUCT = 10,
  XMLRPC_ERR_NO_MEMORY = 11,
  XMLRPC_ERR_BAD_HEADER_MEMBER = 12,
  XMLRPC_ERR_BAD_PROPERTIES_MEMBER = 13,
  XMLRPC_ERR_BAD_PARAM_MEMBER = 21,
  XMLRPC_ERR_STRUCT_PARAM = 22,
  XMLRPC_ERR_EMPTY_ARRAY = 23,
  XMLRPC_ERR_VALUE_NO_MEMORY = 24,
  XMLRPC_ERR_NO_COMMAND_POINTER = 51,
};

enum : int32_t {
  XMLRPC_TEXT_SIZE = 256,
  XMLRPC_PRIORITY_SIZE = 16,
  XMLRPC_PARAM_NAME_SIZE = 64,
  XMLRPC_INLINE_SIZE = 128,
};

struct xmlrpc_param {
  char name[XMLRPC_PARAM_NAME_SIZE];
  int32_t type;
  int32_t value_count;  // the number of array values, 1 for every other type
  // A value of fewer than 128 bytes lives inline; a longer one on the heap. Array values are stored
  // one after another, each with its zero byte: inline when they fit in 128 bytes together.
  char inline_value[XMLRPC_INLINE_SIZE];
  char* heap_value;  // owned by the command; null when the value is inline
};

struct xmlrpc_command {
  char originator_jid[XMLRPC_TEXT_SIZE];
  char result_text[XMLRPC_TEXT_SIZE];
  int32_t result_code;  // 0 success, any other value a fault
  int32_t complete;     // reported as "yes" when non-zero, else "no"
  char method_name[XMLRPC_TEXT_SIZE];
  char managername[XMLRPC_TEXT_SIZE];
  char cmdsource[XMLRPC_TEXT_SIZE];
  char cmdpriority[XMLRPC_PRIORITY_SIZE];
  char cmdtransid[XMLRPC_TEXT_SIZE];
  int32_t param_count;
  xmlrpc_param* params;  // param_count + 2 entries in the command's own block; the last two stay zero
};

// One struct member as read by xmlrpc_parse_value; borrows from the tree.
struct xmlrpc_member_view {
  const xml_node* member;
  const char* name;            // the name element's text, "" when empty
  int32_t type;                // XMLRPC_ type
  const char* value;           // the value text, "" when there is none
  const xml_node* type_node;   // the type element (struct, array, int...), null for an untyped value
};

// Extracts the methodCall element into *command, allocating it, or reallocating the command passed
// in (whose parameter values are freed first). Returns XMLRPC_OK or an XMLRPC_ERR_ code.
int32_t xmlrpc_extract_command(const xml_node* method_call, xmlrpc_command** command, log_store* log);

// Reads a member element: 1 when it has a name and a value element, else 0.
int xmlrpc_parse_value(const xml_node* member, xmlrpc_member_view* view);

// Fills the command's parameters from the first parameter member and its following siblings (at most
// param_count of them). XMLRPC_OK, 21 for a malformed member, 22 for a struct value, 23 for an array
// without values, 24 when memory is short.
int32_t xmlrpc_extract_param(log_store* log, xmlrpc_command* command, const xmlrpc_member_view* first);

// The value text of the first parameter named `name` (ASCII case ignored; an array's first value),
// or null.
const char* xmlrpc_find_param(const xmlrpc_command* command, const char* name);

// The command's methodCall text in buffer; null when it does not fit.
char* xmlrpc_build_method_call(const xmlrpc_command* command, char* buffer, size_t size);

// The methodResponse for the command: a fault (faultCode, faultString, then header, cmdproperties,
// jobid and componentid) when result_code is not 0, else the result members and every parameter.
// 1 written, 0 did not fit.
int xmlrpc_build_response(const xmlrpc_command* command, char* buffer, size_t size);

// The zdxbroadcastgenerate text: the stats element from info (or, without info, from the command),
// and with info the commandinfo element with every field it gives. 1 written, 0 did not fit. The last
// byte of the buffer is always zero.
int xmlrpc_build_broadcast_stats(const xmlrpc_command* command, char* buffer, size_t size,
                                 const broker_command_info* info);

// Refills info from the command: keeps info's command type, clears the rest, copies the names, then
// reads agentbandwidth or throttle, floor, ceiling, commandtype, queuetimeestimate and issuername
// from the parameters that have a value. A value that is not a valid decimal leaves its field as
// cleared. The role is not used.
void xmlrpc_get_bandwidth_fields(int32_t role, const xmlrpc_command* command, broker_command_info* info);

void xmlrpc_command_free(xmlrpc_command* command);

// XML carried in a control line has each line feed replaced by the byte 0xFF; these convert in place
// and return the text.
char* xmlrpc_text_to_line(char* text);
char* xmlrpc_text_from_line(char* text);
