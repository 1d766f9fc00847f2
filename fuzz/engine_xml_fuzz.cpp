// Fuzzes the engine's XML tree and its XML-RPC broker commands. The input is parsed as a document;
// a parsed tree must serialise to text that parses again (escaping keeps it well-formed), and a
// methodCall found in it is extracted, answered in every form, and its rebuilt methodCall must extract
// again with the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/sys_thread.h"
#include "engine/session/xml_tree.h"
#include "engine/session/xmlrpc_command.h"

namespace {

void exercise_command(const xml_node* root) {
  const xml_node* call = xml_find(root, "methodCall", 0, 1);
  if (call == nullptr) return;
  xmlrpc_command* command = nullptr;
  const int32_t result = xmlrpc_extract_command(call, &command, nullptr);
  if (result == XMLRPC_OK) {
    static std::vector<char> buffer(1 << 20);
    for (int32_t code : {0, 3}) {
      command->result_code = code;
      xmlrpc_build_response(command, buffer.data(), buffer.size());
    }
    broker_command_info info{};
    xmlrpc_get_bandwidth_fields(0, command, &info);
    xmlrpc_build_broadcast_stats(command, buffer.data(), buffer.size(), &info);
    xmlrpc_build_broadcast_stats(command, buffer.data(), 64, nullptr);
    xmlrpc_find_param(command, "jobid");
    if (xmlrpc_build_method_call(command, buffer.data(), buffer.size()) != nullptr) {
      xml_node* again = xml_parse(buffer.data(), nullptr, 0);
      if (again == nullptr) __builtin_trap();
      xmlrpc_command* second = nullptr;
      if (xmlrpc_extract_command(again->first_child, &second, nullptr) != XMLRPC_OK ||
          second->param_count != command->param_count)
        __builtin_trap();
      xmlrpc_command_free(second);
      xml_tree_free(again, 1);
    }
  }
  xmlrpc_command_free(command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t registered = sys_thread_register();
  (void)registered;
  std::string text(reinterpret_cast<const char*>(data), size);  // the parser reads up to the first zero byte
  char error[128];
  xml_node* root = xml_parse(text.c_str(), error, sizeof error);
  if (root == nullptr) return 0;
  if (char* out = xml_to_text(root)) {
    xml_node* again = xml_parse(out, error, sizeof error);
    if (again == nullptr) __builtin_trap();
    xml_tree_free(again, 1);
    std::free(out);
  }
  xml_find(root, "member", 0, 1);
  exercise_command(root);
  xml_tree_free(root, 1);
  return 0;
}
