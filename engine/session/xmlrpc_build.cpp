// The texts the engine writes for broker commands: the methodCall, the two methodResponse forms and
// the broadcast statistics. Every piece goes through xml_append; names and values are escaped.
#include <cinttypes>
#include <cstring>

#include "engine/session/xml_tree.h"
#include "engine/session/xmlrpc_command.h"

namespace {

// A buffer being filled; the first piece that does not fit stops all further writing.
struct out_text {
  char* buffer;
  size_t size;
  size_t remaining;
  size_t position;
  bool ok;

  // Empties the buffer at once, so that a builder which returns early on a null command still
  // leaves an empty text behind.
  out_text(char* b, size_t n) : buffer(b), size(n), remaining(n), position(0), ok(b != nullptr && n > 0) {
    if (ok) buffer[0] = '\0';
  }
  // The short circuit on ok lets calls be chained without checks: after one failure no later piece
  // is written, and finish reports it.
  out_text& raw(const char* literal) {
    ok = ok && xml_append(buffer, &remaining, &position, "%s", literal);
    return *this;
  }
  // Meant for names and values that come from a command; a null value writes nothing and is no
  // failure.
  out_text& text(const char* value) {
    ok = ok && xml_append_escaped(buffer, &remaining, &position, value);
    return *this;
  }
  // The format must consume exactly one int64_t, as PRId64 does; narrower values are widened by
  // the parameter.
  out_text& number(const char* format, int64_t value) {
    ok = ok && xml_append(buffer, &remaining, &position, format, value);
    return *this;
  }
  // Nothing partial is ever left for a caller to send.
  bool finish() {
    if (!ok && buffer != nullptr && size > 0) buffer[0] = '\0';
    return ok;
  }
};

const char* value_of(const xmlrpc_param& p) { return p.heap_value != nullptr ? p.heap_value : p.inline_value; }

// <member><name>NAME</name><value>VALUE</value></member>
void plain_member(out_text& o, const char* name, const char* value) {
  o.raw("<member><name>").text(name).raw("</name><value>").text(value).raw("</value></member>");
}

// <member><name>NAME</name><value><TYPE>VALUE</TYPE></value></member>
void typed_member(out_text& o, const char* name, const char* type, const char* value) {
  o.raw("<member><name>").text(name).raw("</name><value><").raw(type).raw(">").text(value);
  o.raw("</").raw(type).raw("></value></member>");
}

void int_member(out_text& o, const char* name, int32_t value) {
  o.raw("<member><name>").text(name).raw("</name><value><int>").number("%" PRId64, value);
  o.raw("</int></value></member>");
}

// Relies on the layout that store_array leaves: the items lie back to back, each with its zero
// byte. With the 5 bytes of "1" and "22" and a value_count of 2, v starts at "1", moves on by 2 to
// "22" and the loop ends. The items carry no type element.
void array_member(out_text& o, const xmlrpc_param& p) {
  o.raw("<member><name>").text(p.name).raw("</name><value><array><data>");
  const char* v = value_of(p);
  for (int32_t i = 0; i < p.value_count; ++i) {
    o.raw("<value>").text(v).raw("</value>");
    v += std::strlen(v) + 1;
  }
  o.raw("</data></array></value></member>");
}

// Leaves the struct open: the caller adds the members and then closes struct, value and member
// itself.
void open_struct_member(out_text& o, const char* name) {
  o.raw("<member><name>").text(name).raw("</name><value><struct>");
}

// In a response, header and cmdproperties are members of one shared struct, while
// xmlrpc_build_method_call gives each its own param.
void header_and_properties(out_text& o, const xmlrpc_command& c, const char* source_name) {
  open_struct_member(o, "header");
  plain_member(o, "managername", c.managername);
  plain_member(o, source_name, c.cmdsource);
  o.raw("</struct></value></member>");
  open_struct_member(o, "cmdproperties");
  plain_member(o, "cmdpriority", c.cmdpriority);
  plain_member(o, "cmdtransid", c.cmdtransid);
  o.raw("</struct></value></member>");
}

// Puts each scalar type back into its XML-RPC element. A value read from a long element was stored
// as XMLRPC_INT, so it goes out as int. Types without a case, strings included, are written
// without a type element.
void param_member(out_text& o, const xmlrpc_param& p) {
  switch (p.type) {
    case XMLRPC_INT: return typed_member(o, p.name, "int", value_of(p));
    case XMLRPC_BOOLEAN: return typed_member(o, p.name, "boolean", value_of(p));
    case XMLRPC_DOUBLE: return typed_member(o, p.name, "double", value_of(p));
    case XMLRPC_DATETIME: return typed_member(o, p.name, "dateTime.iso8601", value_of(p));
    case XMLRPC_BASE64: return typed_member(o, p.name, "base64", value_of(p));
    case XMLRPC_ARRAY: return array_member(o, p);
    default: return plain_member(o, p.name, value_of(p));
  }
}

// Turns a missing parameter into an empty text, so the fault response keeps its jobid and
// componentid members either way.
const char* param_or_empty(const xmlrpc_command& c, const char* name) {
  const char* value = xmlrpc_find_param(&c, name);
  return value != nullptr ? value : "";
}

}  // namespace

// Writes three params, each holding a struct: header, cmdproperties and the parameters.
// xmlrpc_extract_command tells them apart by the name of the first member, so the first two are
// wrapped in a member of that name, while the parameters stand directly in their struct.
char* xmlrpc_build_method_call(const xmlrpc_command* command, char* buffer, size_t size) {
  out_text o(buffer, size);
  if (command == nullptr) return nullptr;
  const xmlrpc_command& c = *command;
  o.raw("<methodCall><methodName>").text(c.method_name).raw("</methodName><params>");
  o.raw("<param><value><struct>");
  open_struct_member(o, "header");
  plain_member(o, "managername", c.managername);
  plain_member(o, "cmdsource", c.cmdsource);
  o.raw("</struct></value></member>").raw("</struct></value></param>");
  o.raw("<param><value><struct>");
  open_struct_member(o, "cmdproperties");
  plain_member(o, "cmdpriority", c.cmdpriority);
  plain_member(o, "cmdtransid", c.cmdtransid);
  o.raw("</struct></value></member>").raw("</struct></value></param>");
  o.raw("<param><value><struct>");
  for (int32_t i = 0; i < c.param_count; ++i) param_member(o, c.params[i]);
  o.raw("</struct></value></param>").raw("</params></methodCall>");
  return o.finish() ? buffer : nullptr;
}

// A nonzero result_code gives a fault with code and text, followed by params that hold header,
// cmdproperties, jobid and componentid. Zero gives the result fields and then every parameter of
// the command.
int xmlrpc_build_response(const xmlrpc_command* command, char* buffer, size_t size) {
  out_text o(buffer, size);
  if (command == nullptr) return 0;
  const xmlrpc_command& c = *command;
  if (c.result_code != 0) {
    o.raw("<methodResponse><fault><value><struct>");
    int_member(o, "faultCode", c.result_code);
    plain_member(o, "faultString", c.result_text);
    o.raw("</struct></value></fault>");
    o.raw("<params><param><value><struct>");
    header_and_properties(o, c, "cmdSource");
    plain_member(o, "jobid", param_or_empty(c, "jobid"));
    plain_member(o, "componentid", param_or_empty(c, "componentid"));
    o.raw("</struct></value></param></params></methodResponse>");
    return o.finish() ? 1 : 0;
  }
  o.raw("<methodResponse><params><param><value><struct>");
  header_and_properties(o, c, "cmdSource");
  int_member(o, "cmdresultcode", c.result_code);
  plain_member(o, "cmdresulttext", c.result_text);
  plain_member(o, "cmdcomplete", c.complete != 0 ? "yes" : "no");
  // Unlike in param_member, scalars lose their type element here: an int 5 is written as the plain
  // text 5 inside value. Arrays keep their array element.
  for (int32_t i = 0; i < c.param_count; ++i) {
    const xmlrpc_param& p = c.params[i];
    if (p.type == XMLRPC_ARRAY) array_member(o, p);
    else plain_member(o, p.name, value_of(p));
  }
  o.raw("</struct></value></param></params></methodResponse>");
  return o.finish() ? 1 : 0;
}

// Name, source and manager come from info when it is given, otherwise from command, and the
// commandinfo element appears only with info. With neither, ok is cleared before the first piece,
// so the text stays empty and the result is 0.
int xmlrpc_build_broadcast_stats(const xmlrpc_command* command, char* buffer, size_t size,
                                 const broker_command_info* info) {
  out_text o(buffer, size);
  if (info == nullptr && command == nullptr) o.ok = false;
  // The cmdprocess element carries the source, the cmdsource element the manager name.
  const char* name = info != nullptr ? info->command_name : command != nullptr ? command->method_name : "";
  const char* source = info != nullptr ? info->command_source : command != nullptr ? command->cmdsource : "";
  const char* manager = info != nullptr ? info->manager_name : command != nullptr ? command->managername : "";
  o.raw("<zdxbroadcastgenerate><stats><cmdname>").text(name).raw("</cmdname><cmdprocess>").text(source);
  o.raw("</cmdprocess><cmdsource>").text(manager).raw("</cmdsource></stats>");
  if (info != nullptr) {
    o.raw("<commandinfo><cmdmanagername>").text(info->manager_name).raw("</cmdmanagername><cmdname>");
    o.text(info->command_name).raw("</cmdname><cmdsource>").text(info->command_source);
    o.raw("</cmdsource><cmdparams>");
    if (info->queue_time_estimate != -1)
      o.number("<queuetimeestimate>%" PRId64 "</queuetimeestimate>", info->queue_time_estimate);
    // In these four fields -1 means not given, the value xmlrpc_get_bandwidth_fields presets
    // before it reads the parameters. Such an element is left out, while a 0 is written.
    const struct {
      const char* element;
      int32_t value;
    } fields[] = {{"throttle", info->throttle},
                  {"floor", info->floor},
                  {"ceiling", info->ceiling},
                  {"commandtype", info->command_type_code}};
    for (const auto& f : fields) {
      if (f.value == -1) continue;
      o.raw("<").raw(f.element).raw(">").number("%" PRId64, f.value).raw("</").raw(f.element).raw(">");
    }
    if (info->issuer_name[0] != '\0') o.raw("<issuername>").text(info->issuer_name).raw("</issuername>");
    o.raw("</cmdparams></commandinfo>");
  }
  o.raw("</zdxbroadcastgenerate>");
  const bool ok = o.finish();
  if (buffer != nullptr && size > 0) buffer[size - 1] = '\0';
  return ok ? 1 : 0;
}
