/*
 * Turns a parsed methodCall tree into one xmlrpc_command record and answers lookups on it.
 * xmlrpc_extract_command first checks the outer structure and sorts the param structs into header,
 * cmdproperties and parameters; only then does it allocate and fill the record. xmlrpc_parse_value
 * reads a member into a view that borrows from the tree, and the texts are copied out of it, so
 * the record doesn't depend on the tree afterwards. A value sits in inline_value unless heap_value
 * is set, a rule that writers and readers share.
 */
#include "engine/session/xmlrpc_command.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/platform/log_store.h"
#include "engine/platform/str_number.h"
#include "engine/session/xml_tree.h"

namespace {

const char* text_of(const xml_node* node) { return node != nullptr && node->text != nullptr ? node->text : ""; }

// Copies src into dst[size], cut to size - 1 bytes without splitting a UTF-8 sequence.
void copy_text(char* dst, size_t size, const char* src) {
  // With size 4 and "ab" followed by a three-byte character, n starts at 5 and is cut to 3. src[3]
  // is a continuation byte, so n drops to 2, where the character begins, and just "ab" is kept.
  // size must be at least 1.
  size_t n = std::strlen(src);
  if (n >= size) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Logs the text through "%s", so a percent sign in it is not read as a format, and hands the code
// back for the caller to return.
int32_t fail(log_store* log, int32_t code, const char* text) {
  log_store_printf(log, LOG_STORE_STAMP | LOG_STORE_ALWAYS, "%s", text);
  return code;
}

const char k_unexpected_member[] = "Failed to extract ZDX command, unexpected member structure\n";

// The first member of a param's value struct (param -> value -> struct -> member), or null.
const xml_node* first_struct_member(const xml_node* value_parent) {
  const xml_node* value = xml_child(value_parent, "value");
  return xml_child(value != nullptr ? xml_child(value, "struct") : nullptr, "member");
}

// The first member of the struct that a member's value holds, or null.
const xml_node* first_member_of(const xmlrpc_member_view& view) {
  return view.type == XMLRPC_STRUCT ? xml_child(view.type_node, "member") : nullptr;
}

// Counts sibling elements whatever their name. xmlrpc_extract_param advances its index by the same
// rule, so the table has a slot for each.
uint32_t count_siblings(const xml_node* first) {
  uint32_t n = 0;
  for (const xml_node* m = first; m != nullptr; m = m->next) ++n;
  return n;
}

// A value of fewer than 128 bytes inline, else on the heap.
bool store_value(xmlrpc_param* param, const char* text) {
  const size_t n = std::strlen(text);
  if (n < XMLRPC_INLINE_SIZE) {
    std::memcpy(param->inline_value, text, n + 1);
    return true;
  }
  param->heap_value = static_cast<char*>(std::malloc(n + 1));
  if (param->heap_value == nullptr) return false;
  std::memcpy(param->heap_value, text, n + 1);
  return true;
}

// The text of an array item: its own text, or that of its type element when it has one.
const char* array_item_text(const xml_node* value) {
  // An item holding an int element with 5 and an item holding the plain text 5 both give "5"; the
  // item's own type is not kept.
  return value->first_child != nullptr ? text_of(value->first_child) : text_of(value);
}

// Packs the items back to back, each with its zero byte: "1" and "22" take 2 + 3 = 5 bytes and
// value_count becomes 2. The first pass measures and the second copies, both with the same name
// filter, so exactly total bytes are written. An array without a value element is an error.
int32_t store_array(xmlrpc_param* param, const xml_node* array) {
  const xml_node* data = xml_child(array, "data");
  const xml_node* first = xml_child(data, "value");
  if (first == nullptr) return XMLRPC_ERR_EMPTY_ARRAY;
  size_t total = 0;
  int32_t count = 0;
  for (const xml_node* v = first; v != nullptr; v = v->next) {
    if (!xml_name_equals(v->name, "value")) continue;
    total += std::strlen(array_item_text(v)) + 1;
    if (count == std::numeric_limits<int32_t>::max()) return XMLRPC_ERR_VALUE_NO_MEMORY;
    ++count;
  }
  char* out = param->inline_value;
  if (total > XMLRPC_INLINE_SIZE) {
    param->heap_value = static_cast<char*>(std::calloc(1, total + 4));
    if (param->heap_value == nullptr) return XMLRPC_ERR_VALUE_NO_MEMORY;
    out = param->heap_value;
  }
  for (const xml_node* v = first; v != nullptr; v = v->next) {
    if (!xml_name_equals(v->name, "value")) continue;
    const char* text = array_item_text(v);
    const size_t n = std::strlen(text) + 1;
    std::memcpy(out, text, n);
    out += n;
  }
  param->value_count = count;
  return XMLRPC_OK;
}

// The pointer is cleared so that a later call on the same table doesn't free it twice. Slots with
// an inline value hold null, which free ignores.
void free_values(xmlrpc_command* command) {
  for (int32_t i = 0; i < command->param_count; ++i) {
    std::free(command->params[i].heap_value);
    command->params[i].heap_value = nullptr;
  }
}

}  // namespace

// The view's pointers lead into the tree, so it must not be used once the tree is freed. The first
// child element of value is taken as the type element; without one the value is a string.
int xmlrpc_parse_value(const xml_node* member, xmlrpc_member_view* view) {
  const xml_node* name = xml_child(member, "name");
  const xml_node* value = xml_child(member, "value");
  if (name == nullptr || value == nullptr || view == nullptr) return 0;
  view->member = member;
  view->name = text_of(name);
  const xml_node* type = value->first_child;
  view->type_node = type;
  if (type == nullptr) {
    view->type = XMLRPC_STRING;
    view->value = text_of(value);
    return 1;
  }
  struct {
    const char* name;
    int32_t type;
  } const k_types[] = {{"int", XMLRPC_INT},         {"long", XMLRPC_INT},         {"boolean", XMLRPC_BOOLEAN},
                       {"double", XMLRPC_DOUBLE},   {"dateTime.iso8601", XMLRPC_DATETIME},
                       {"base64", XMLRPC_BASE64},   {"struct", XMLRPC_STRUCT},    {"array", XMLRPC_ARRAY}};
  // An element whose name is not in the table leaves this default, so its text is taken as a
  // string.
  view->type = XMLRPC_STRING;
  for (const auto& t : k_types)
    if (xml_name_equals(type->name, t.name)) view->type = t.type;
  view->value = text_of(type);
  return 1;
}

// The first member arrives already parsed and is not parsed again. The table must be zeroed and
// param_count set beforehand, since a value that fits inline does not clear heap_value. A bad
// member ends the loop at once; the slots filled before it stay filled and belong to the command.
int32_t xmlrpc_extract_param(log_store* log, xmlrpc_command* command, const xmlrpc_member_view* first) {
  if (command == nullptr || first == nullptr) return XMLRPC_ERR_BAD_PARAM_MEMBER;
  xmlrpc_member_view view = *first;
  int32_t index = 0;
  for (const xml_node* member = first->member; member != nullptr && index < command->param_count;
       member = member->next, ++index) {
    if (member != first->member && !xmlrpc_parse_value(member, &view)) {
      log_store_printf(log, LOG_STORE_STAMP, "%s", "Failed to extract parameter from ZDX command\n");
      return XMLRPC_ERR_BAD_PARAM_MEMBER;
    }
    xmlrpc_param* param = &command->params[index];
    copy_text(param->name, sizeof param->name, view.name);
    param->type = view.type;
    param->value_count = 1;
    if (view.type == XMLRPC_STRUCT) return XMLRPC_ERR_STRUCT_PARAM;
    if (view.type == XMLRPC_ARRAY) {
      const int32_t result = store_array(param, view.type_node);
      if (result != XMLRPC_OK) return result;
    } else if (!store_value(param, view.value)) {
      return XMLRPC_ERR_VALUE_NO_MEMORY;
    }
  }
  return XMLRPC_OK;
}

// *command may be null or hold an earlier command, whose block is then resized and reused.
// Failures found while checking the structure leave it untouched; failures while filling leave a
// partly filled command there, which the caller still has to free.
int32_t xmlrpc_extract_command(const xml_node* method_call, xmlrpc_command** command, log_store* log) {
  if (command == nullptr) return XMLRPC_ERR_NO_COMMAND_POINTER;
  if (method_call == nullptr || !xml_name_equals(method_call->name, "methodCall"))
    return fail(log, XMLRPC_ERR_NOT_METHOD_CALL, "Failed to extract ZDX command, root node not a <MethodCall>\n");
  const xml_node* method_name = xml_child(method_call, "methodName");
  if (method_name == nullptr)
    return fail(log, XMLRPC_ERR_NO_METHOD_NAME, "Failed to extract ZDX command, missing <MethodName> node\n");
  const xml_node* params = xml_child(method_call, "params");
  if (params == nullptr)
    return fail(log, XMLRPC_ERR_NO_PARAMS, "Failed to extract ZDX command, missing <params> node\n");
  const char k_missing_struct[] = "Failed to extract ZDX command, missing required command XML-RPC struct(s)\n";
  if (params->first_child == nullptr) return fail(log, XMLRPC_ERR_MISSING_STRUCT, k_missing_struct);

  const xml_node* header = nullptr;
  const xml_node* properties = nullptr;
  xmlrpc_member_view parameters{};
  bool have_parameters = false;
  for (const xml_node* param = params->first_child; param != nullptr; param = param->next) {
    // The name of the first member decides the role of each struct: header, cmdproperties, or else
    // the parameters. The order of the params does not matter, and of two with the same role the
    // later one counts.
    const xml_node* member = first_struct_member(param);
    if (member == nullptr)
      return fail(log, XMLRPC_ERR_NO_FIRST_MEMBER,
                  "Failed to extract ZDX command, could not locate first struct member node\n");
    xmlrpc_member_view view{};
    if (!xmlrpc_parse_value(member, &view)) return fail(log, XMLRPC_ERR_BAD_FIRST_MEMBER, k_unexpected_member);
    xmlrpc_member_view inner{};
    if (xml_name_equals(view.name, "header")) {
      header = first_member_of(view);
      if (header == nullptr)
        return fail(log, XMLRPC_ERR_NO_HEADER_MEMBER,
                    "Failed to extract ZDX command, could not locate first struct member in header\n");
      if (!xmlrpc_parse_value(header, &inner)) return fail(log, XMLRPC_ERR_BAD_HEADER_FIRST, k_unexpected_member);
    } else if (xml_name_equals(view.name, "cmdproperties")) {
      properties = first_member_of(view);
      if (properties == nullptr)
        return fail(log, XMLRPC_ERR_NO_PROPERTIES_MEMBER,
                    "Failed to extract ZDX command, could not locate first struct member in cmdProperties\n");
      if (!xmlrpc_parse_value(properties, &inner))
        return fail(log, XMLRPC_ERR_BAD_PROPERTIES_FIRST, k_unexpected_member);
    } else {
      parameters = view;
      have_parameters = true;
    }
  }
  if (header == nullptr || properties == nullptr || !have_parameters)
    return fail(log, XMLRPC_ERR_MISSING_STRUCT, k_missing_struct);

  // One block: the command and its parameter table, two spare entries that stay zero at the end.
  const uint32_t count = count_siblings(parameters.member);
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 2))
    return fail(log, XMLRPC_ERR_NO_MEMORY, "Failed to extract ZDX command, out of memory\n");
  const size_t size = sizeof(xmlrpc_command) + (static_cast<size_t>(count) + 2) * sizeof(xmlrpc_param);
  // The old heap values are freed now, since the memset below wipes the only pointers to them.
  if (*command != nullptr) free_values(*command);
  auto* cmd = static_cast<xmlrpc_command*>(std::realloc(*command, size));
  if (cmd == nullptr) {
    if (*command != nullptr) (*command)->param_count = 0;  // its values are gone; the block stays the caller's
    return fail(log, XMLRPC_ERR_NO_MEMORY, "Failed to extract ZDX command, out of memory\n");
  }
  std::memset(cmd, 0, size);
  // realloc may have moved the block, so the table's address is taken anew from the end of the
  // command.
  cmd->params = reinterpret_cast<xmlrpc_param*>(cmd + 1);
  *command = cmd;
  copy_text(cmd->method_name, sizeof cmd->method_name, text_of(method_name));
  // Set before any value is stored, so that free_values also covers a table that is only partly
  // filled; slots not reached yet are zero.
  cmd->param_count = static_cast<int32_t>(count);

  xmlrpc_member_view view{};
  // Members with other names are accepted and ignored, but each one must have a name and a value.
  // A repeated name overwrites the earlier text.
  for (const xml_node* m = header; m != nullptr; m = m->next) {
    if (!xmlrpc_parse_value(m, &view))
      return fail(log, XMLRPC_ERR_BAD_HEADER_MEMBER,
                  "Failed to validate ZDX command, unexpected member structure in header\n");
    if (xml_name_equals(view.name, "managername")) copy_text(cmd->managername, sizeof cmd->managername, view.value);
    else if (xml_name_equals(view.name, "cmdsource")) copy_text(cmd->cmdsource, sizeof cmd->cmdsource, view.value);
  }
  for (const xml_node* m = properties; m != nullptr; m = m->next) {
    if (!xmlrpc_parse_value(m, &view))
      return fail(log, XMLRPC_ERR_BAD_PROPERTIES_MEMBER,
                  "Failed to validate ZDX command, unexpected member structure in cmdproperties\n");
    if (xml_name_equals(view.name, "cmdpriority")) copy_text(cmd->cmdpriority, sizeof cmd->cmdpriority, view.value);
    else if (xml_name_equals(view.name, "cmdtransid")) copy_text(cmd->cmdtransid, sizeof cmd->cmdtransid, view.value);
  }
  const int32_t result = xmlrpc_extract_param(log, cmd, &parameters);
  if (result != XMLRPC_OK)
    return fail(log, result,
                "Failed to validate ZDX command, failed to extract command parameters in parameters\n");
  return XMLRPC_OK;
}

// Returns the first match in table order. The pointer belongs to the command and ends with it; for
// an array it shows the first item, since the items are packed with zero bytes between them.
const char* xmlrpc_find_param(const xmlrpc_command* command, const char* name) {
  if (command == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < command->param_count; ++i) {
    const xmlrpc_param& p = command->params[i];
    if (xml_name_equals(p.name, name)) return p.heap_value != nullptr ? p.heap_value : p.inline_value;
  }
  return nullptr;
}

// The caller sets command_type beforehand, so it is saved across the memset. Empty values are
// skipped, which leaves the preset in place, and both agentbandwidth and throttle feed the
// throttle field.
void xmlrpc_get_bandwidth_fields(int32_t, const xmlrpc_command* command, broker_command_info* info) {
  if (info == nullptr) return;
  const int32_t type = info->command_type;
  std::memset(info, 0, sizeof *info);
  info->command_type = type;
  info->throttle = info->floor = info->ceiling = info->command_type_code = -1;
  if (command == nullptr) return;
  copy_text(info->command_name, sizeof info->command_name, command->method_name);
  copy_text(info->manager_name, sizeof info->manager_name, command->managername);
  copy_text(info->command_source, sizeof info->command_source, command->cmdsource);
  for (int32_t i = 0; i < command->param_count; ++i) {
    const xmlrpc_param& p = command->params[i];
    const char* value = p.heap_value != nullptr ? p.heap_value : p.inline_value;
    if (value[0] == '\0') continue;
    if (xml_name_equals(p.name, "agentbandwidth") || xml_name_equals(p.name, "throttle"))
      str_to_int32(value, &info->throttle);
    else if (xml_name_equals(p.name, "floor")) str_to_int32(value, &info->floor);
    else if (xml_name_equals(p.name, "ceiling")) str_to_int32(value, &info->ceiling);
    else if (xml_name_equals(p.name, "commandtype")) str_to_int32(value, &info->command_type_code);
    else if (xml_name_equals(p.name, "queuetimeestimate")) str_to_int64(value, &info->queue_time_estimate);
    else if (xml_name_equals(p.name, "issuername")) copy_text(info->issuer_name, sizeof info->issuer_name, value);
  }
}

// The parameter table lies in the same block as the command, so after the heap values a single
// free releases the rest.
void xmlrpc_command_free(xmlrpc_command* command) {
  if (command == nullptr) return;
  free_values(command);
  std::free(command);
}

// The byte 0xFF doesn't occur in valid UTF-8, so it can stand for a newline without being confused
// with text. The change is made in place and keeps the length; null comes back as null.
char* xmlrpc_text_to_line(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p == '\n') *p = static_cast<char>(0xFF);
  return text;
}

// The inverse of xmlrpc_text_to_line. The cast matters where char is signed: the byte then reads
// as -1 and would not equal a plain 0xFF.
char* xmlrpc_text_from_line(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p == static_cast<char>(0xFF)) *p = '\n';
  return text;
}
