/*
 * Takes the XML-RPC command code from text to struct and back to text. String builders assemble
 * method calls, the fixture parses them and passes the document element to xmlrpc_extract_command,
 * and the tests check the resulting fields, codes and log lines or feed the command to the
 * functions that build XML. The fixture keeps one command and one list of log lines for a whole
 * test, so a second extract works on the command left by the first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/log_store.h"
#include "engine/session/xml_tree.h"
#include "engine/session/xmlrpc_command.h"
#include "tests/engine/support/EngineThreads.h"

namespace {

// The value goes in as it is, so a caller can nest a struct, an array or a type element in it;
// plain text that contains markup has to be escaped beforehand.
std::string member(const std::string& name, const std::string& value_xml) {
  return "<member><name>" + name + "</name><value>" + value_xml + "</value></member>";
}
std::string param_struct(const std::string& members) { return "<param><value><struct>" + members + "</struct></value></param>"; }
// The header is a struct inside a struct: the param holds one member called header, whose value
// holds the real members. An empty argument gives an empty inner struct, which extraction refuses
// with code 6.
std::string header_param(const std::string& members) { return param_struct(member("header", "<struct>" + members + "</struct>")); }
std::string props_param(const std::string& members) {
  return param_struct(member("cmdproperties", "<struct>" + members + "</struct>"));
}
std::string call(const std::string& method, const std::string& params) {
  return "<methodCall><methodName>" + method + "</methodName><params>" + params + "</params></methodCall>";
}

const std::string k_header = header_param(member("managername", "mgr1") + member("cmdsource", "sup"));
const std::string k_props = props_param(member("cmdpriority", "5") + member("cmdtransid", "T-77"));

// A full cancel command, laid out with whitespace between elements as a peer may send it.
const std::string k_cancel =
    "<methodCall>\n <methodName>cancel</methodName>\n <params>\n"
    "  <param><value><struct><member><name>header</name><value><struct>\n"
    "   <member><name>managername</name><value>mgr1</value></member>\n"
    "   <member><name>cmdsource</name><value>supervisor@broker</value></member>\n"
    "  </struct></value></member></struct></value></param>\n"
    "  <param><value><struct><member><name>cmdproperties</name><value><struct>\n"
    "   <member><name>cmdpriority</name><value>5</value></member>\n"
    "   <member><name>cmdtransid</name><value>T-77</value></member>\n"
    "  </struct></value></member></struct></value></param>\n"
    "  <param><value><struct>\n"
    "   <member><name>jobid</name><value><int>42</int></value></member>\n"
    "   <member><name>reason</name><value><string>user asked</string></value></member>\n"
    "   <member><name>files</name><value><array><data><value>a</value><value>bb</value><value>ccc</value></data></array></value></member>\n"
    "   <member><name>force</name><value><boolean>1</boolean></value></member>\n"
    "   <member><name>note</name><value>plain</value></member>\n"
    "  </struct></value></param>\n"
    " </params>\n</methodCall>\n";

// The second argument 1 frees the following siblings too; for the root that xml_parse returns,
// this releases the whole tree.
struct TreeFree {
  void operator()(xml_node* n) const { xml_tree_free(n, 1); }
};
struct CommandFree {
  void operator()(xmlrpc_command* c) const { xmlrpc_command_free(c); }
};

// Log lines are caught by a sink, so tests can check that a failure is reported and that a success
// stays silent. Members are destroyed in reverse order after TearDown, so command_ is freed while
// registered_ still exists.
class XmlRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = log_store_create();
    ASSERT_NE(store_, nullptr);
    // The callback captures nothing and finds the fixture through owner, so both fields are filled
    // in before the store gets the sink.
    sink_.owner = this;
    sink_.line = [](log_store_sink* sink, int32_t, const char* line) {
      static_cast<XmlRpc*>(sink->owner)->lines_.push_back(line);
    };
    log_store_set_sink(store_, &sink_);
  }
  void TearDown() override { log_store_free(store_, 0); }

  // Parses text and extracts its methodCall; the command (when one was allocated) is kept in command_.
  int32_t extract(const std::string& text) {
    char error[128];
    // The tree is freed when this method returns. What the tests read from command_ afterwards
    // must therefore be the command's own copy and not point into the nodes.
    std::unique_ptr<xml_node, TreeFree> root(xml_parse(text.c_str(), error, sizeof error));
    EXPECT_TRUE(root) << error << "\n" << text;
    // EXPECT_TRUE does not leave the method, and ASSERT_TRUE cannot be used in one that returns a
    // value, so a failed parse needs its own exit before root is dereferenced.
    if (!root) return -1;
    // The extractor may replace the command behind the pointer, so command_ gives up ownership
    // first and takes back whatever raw holds afterwards. If it kept the old pointer, a replaced
    // command would be freed twice.
    xmlrpc_command* raw = command_.release();
    const int32_t result = xmlrpc_extract_command(root->first_child, &raw, store_);
    command_.reset(raw);
    return result;
  }
  std::string log() const {
    std::string all;
    for (const std::string& l : lines_) all += l;
    return all;
  }

  engine_test::Registered registered_;
  log_store* store_ = nullptr;
  log_store_sink sink_{};
  std::vector<std::string> lines_;
  std::unique_ptr<xmlrpc_command, CommandFree> command_;
};

// A non-null heap_value means the value was too long for the inline buffer. For an array the
// pointer leads to the first item, and the others follow it, each ended by a zero byte.
const char* value_of(const xmlrpc_param& p) { return p.heap_value != nullptr ? p.heap_value : p.inline_value; }

}  // namespace

// The command has three params, but header and cmdproperties go into fields of their own; the five
// counted parameters are the members of the third struct. The line breaks between elements must
// not disturb this.
TEST_F(XmlRpc, FullCancelCommandGivesMethodAndMembers) {
  ASSERT_EQ(extract(k_cancel), XMLRPC_OK) << log();
  const xmlrpc_command& c = *command_;
  EXPECT_STREQ(c.method_name, "cancel");
  EXPECT_STREQ(c.managername, "mgr1");
  EXPECT_STREQ(c.cmdsource, "supervisor@broker");
  EXPECT_STREQ(c.cmdpriority, "5");
  EXPECT_STREQ(c.cmdtransid, "T-77");
  EXPECT_EQ(c.result_code, 0);
  ASSERT_EQ(c.param_count, 5);
  struct Want {
    const char* name;
    int32_t type;
    const char* value;
  };
  // A value without a type element, as in note, counts as a string. For files the comparison ends
  // at the first zero byte and so covers just the item a; the whole array is checked after the
  // loop.
  const Want want[] = {{"jobid", XMLRPC_INT, "42"},
                       {"reason", XMLRPC_STRING, "user asked"},
                       {"files", XMLRPC_ARRAY, "a"},
                       {"force", XMLRPC_BOOLEAN, "1"},
                       {"note", XMLRPC_STRING, "plain"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(c.params[i].name, want[i].name);
    EXPECT_EQ(c.params[i].type, want[i].type) << want[i].name;
    EXPECT_STREQ(value_of(c.params[i]), want[i].value) << want[i].name;
    EXPECT_EQ(c.params[i].value_count, i == 2 ? 3 : 1) << want[i].name;
  }
  const char* files = value_of(c.params[2]);  // a, bb, ccc one after another
  // The length is given by hand because the items contain zero bytes: 2 for a, 3 for bb and 4 for
  // ccc make 9. Without it the string would end after the a.
  EXPECT_EQ(std::string(files, 9), std::string("a\0bb\0ccc\0", 9));
  EXPECT_EQ(c.params[5].name[0], '\0');  // the two spare entries stay zero
  EXPECT_EQ(c.params[6].type, 0);
  // Lookup ignores case, and an unknown name gives null, which a caller has to test for before
  // reading the value.
  EXPECT_STREQ(xmlrpc_find_param(&c, "JobID"), "42");
  EXPECT_EQ(xmlrpc_find_param(&c, "missing"), nullptr);
  EXPECT_TRUE(lines_.empty()) << log();
}

// A bad first member and a bad later one have different codes: 7 and 12 in the header, 9 and 13 in
// cmdproperties, 5 and 21 in a struct of plain parameters. A change to the order of the checks
// would therefore show up as a different code.
TEST_F(XmlRpc, MalformedCommandsGiveTheirCodes) {
  const std::string params = param_struct(member("jobid", "<int>1</int>"));
  struct Case {
    const char* what;
    std::string text;
    int32_t code;
    const char* logged;
  };
  // The rows with code 10 lack a required struct. An array needs a data element with at least one
  // value, otherwise the code is 23, while a struct used as a parameter value gives 22.
  const Case cases[] = {
      {"root", "<methodResponse/>", 1, "root node not a <MethodCall>"},
      {"no methodName", "<methodCall><params/></methodCall>", 2, "missing <MethodName> node"},
      {"no params", "<methodCall><methodName>x</methodName></methodCall>", 3, "missing <params> node"},
      {"empty params", call("x", ""), 10, "missing required command XML-RPC struct(s)"},
      {"param without member", call("x", "<param><value><struct/></value></param>"), 4, "could not locate first struct member node"},
      {"member without value", call("x", "<param><value><struct><member><name>a</name></member></struct></value></param>"), 5,
       "unexpected member structure"},
      {"header not a struct", call("x", param_struct(member("header", "text")) + k_props + params), 6,
       "first struct member in header"},
      {"header struct empty", call("x", header_param("") + k_props + params), 6, "first struct member in header"},
      {"header first malformed", call("x", header_param("<member><value>v</value></member>") + k_props + params), 7,
       "unexpected member structure"},
      {"properties empty", call("x", k_header + props_param("") + params), 8, "first struct member in cmdProperties"},
      {"properties first malformed", call("x", k_header + props_param("<member><name>n</name></member>") + params), 9,
       "unexpected member structure"},
      {"no cmdproperties", call("x", k_header + params), 10, "missing required command XML-RPC struct(s)"},
      {"no parameters struct", call("x", k_header + k_props), 10, "missing required command XML-RPC struct(s)"},
      {"header member malformed",
       call("x", header_param(member("managername", "m") + "<member/>") + k_props + params), 12,
       "unexpected member structure in header"},
      {"properties member malformed",
       call("x", k_header + props_param(member("cmdpriority", "1") + "<member><name>x</name></member>") + params), 13,
       "unexpected member structure in cmdproperties"},
      {"parameter member malformed",
       call("x", k_header + k_props + param_struct(member("a", "1") + "<member><name>b</name></member>")), 21,
       "Failed to extract parameter from ZDX command"},
      {"struct parameter", call("x", k_header + k_props + param_struct(member("a", "1") + member("s", "<struct/>"))), 22,
       "failed to extract command parameters in parameters"},
      {"array without data", call("x", k_header + k_props + param_struct(member("a", "<array/>"))), 23,
       "failed to extract command parameters"},
      {"array without values", call("x", k_header + k_props + param_struct(member("a", "<array><data/></array>"))), 23,
       "failed to extract command parameters"},
  };
  for (const Case& c : cases) {
    // Lines pile up over several calls to extract. Several rows look for the same words, such as
    // "unexpected member structure", so a line left from an earlier row could satisfy the search
    // below.
    lines_.clear();
    EXPECT_EQ(extract(c.text), c.code) << c.what;
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.what << ": " << log();
  }
  // Node and command pointer are both null here, and the code returned is the one for the command
  // pointer.
  EXPECT_EQ(xmlrpc_extract_command(nullptr, nullptr, store_), XMLRPC_ERR_NO_COMMAND_POINTER);

  // A header without cmdsource is fine: cmdsource stays empty. The order of the params does not matter.
  ASSERT_EQ(extract(call("x", params + k_props + header_param(member("managername", "m")))), XMLRPC_OK) << log();
  EXPECT_STREQ(command_->cmdsource, "");
  EXPECT_STREQ(command_->managername, "m");
}

// The inline buffer takes 128 bytes with the closing zero, so a text of 127 stays inline and one
// of 128 moves to the heap. In an array each item adds its own zero byte to the sum.
TEST_F(XmlRpc, ValuesInlineUpTo127BytesAndArraysUpTo128) {
  const std::string v127(127, 'i'), v128(128, 'h');
  const std::string array_fits = "<array><data>" + std::string("<value>") + std::string(63, 'x') + "</value><value>" +
                                 std::string(63, 'y') + "</value></data></array>";  // 128 with the zero bytes
  // One character more than array_fits: 64 + 1 + 63 + 1 = 129 bytes, which has to go to the heap.
  const std::string array_heap = "<array><data><value>" + std::string(64, 'x') + "</value><value>" +
                                 std::string(63, 'y') + "</value></data></array>";
  const std::string typed_items = "<array><data><value><string>s</string></value><value><int>7</int></value></data></array>";
  ASSERT_EQ(extract(call("x", k_header + k_props +
                                  param_struct(member("a", v127) + member("b", v128) + member("c", array_fits) +
                                               member("d", array_heap) + member("e", typed_items) +
                                               member("f", "") + member("g", "<i4>9</i4>")))),
            XMLRPC_OK)
      << log();
  const xmlrpc_param* p = command_->params;
  EXPECT_EQ(p[0].heap_value, nullptr);
  EXPECT_EQ(std::string(p[0].inline_value), v127);
  ASSERT_NE(p[1].heap_value, nullptr);
  EXPECT_EQ(std::string(p[1].heap_value), v128);
  EXPECT_EQ(p[2].heap_value, nullptr);
  EXPECT_EQ(p[2].value_count, 2);
  EXPECT_EQ(std::string(p[2].inline_value + 64), std::string(63, 'y'));
  ASSERT_NE(p[3].heap_value, nullptr);
  EXPECT_EQ(std::string(p[3].heap_value + 65), std::string(63, 'y'));
  // The literal is split because a zero escape directly followed by the digit 7 would be read as
  // one octal escape, not as a zero byte and a 7.
  EXPECT_EQ(std::string(value_of(p[4]), 4), std::string("s\0" "7\0", 4));  // typed items keep their text
  EXPECT_STREQ(value_of(p[5]), "");
  EXPECT_EQ(p[6].type, XMLRPC_STRING);  // an unknown type element counts as a string
  EXPECT_STREQ(value_of(p[6]), "9");

  // Extracting into the same command again replaces it; its heap values are freed (the leak check sees it).
  ASSERT_EQ(extract(k_cancel), XMLRPC_OK);
  EXPECT_EQ(command_->param_count, 5);
  EXPECT_STREQ(xmlrpc_find_param(command_.get(), "note"), "plain");
}

// Parameters go back without their type elements: jobid arrives as an int and leaves as bare text.
// The header member is spelled cmdSource here, whereas xmlrpc_build_method_call writes cmdsource,
// so the two forms cannot share one string.
TEST_F(XmlRpc, ResponsesMatchTheWireFormByteForByte) {
  ASSERT_EQ(extract(call("cancel", k_header + k_props +
                                       param_struct(member("jobid", "<int>42</int>") + member("size", "1000") +
                                                    member("list", "<array><data><value>p</value><value>q</value></data></array>")))),
            XMLRPC_OK);
  xmlrpc_command& c = *command_;
  std::strcpy(c.result_text, "done");
  c.complete = 1;
  const std::string header =
      "<member><name>header</name><value><struct>"
      "<member><name>managername</name><value>mgr1</value></member>"
      "<member><name>cmdSource</name><value>sup</value></member>"
      "</struct></value></member>"
      "<member><name>cmdproperties</name><value><struct>"
      "<member><name>cmdpriority</name><value>5</value></member>"
      "<member><name>cmdtransid</name><value>T-77</value></member>"
      "</struct></value></member>";
  char buffer[4096];
  ASSERT_EQ(xmlrpc_build_response(&c, buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer),
            "<methodResponse><params><param><value><struct>" + header +
                "<member><name>cmdresultcode</name><value><int>0</int></value></member>"
                "<member><name>cmdresulttext</name><value>done</value></member>"
                "<member><name>cmdcomplete</name><value>yes</value></member>"
                "<member><name>jobid</name><value>42</value></member>"
                "<member><name>size</name><value>1000</value></member>"
                "<member><name>list</name><value><array><data><value>p</value><value>q</value></data></array></value></member>"
                "</struct></value></param></params></methodResponse>");

  // A nonzero result_code switches to the fault form: code and text move into the fault struct,
  // and cmdcomplete is dropped. Of the parameters, jobid is echoed but size and list are not.
  // componentid is written with an empty value although the command has no such parameter.
  c.result_code = 17;
  std::strcpy(c.result_text, "no such <job>");
  c.complete = 0;
  ASSERT_EQ(xmlrpc_build_response(&c, buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer),
            "<methodResponse><fault><value><struct>"
            "<member><name>faultCode</name><value><int>17</int></value></member>"
            "<member><name>faultString</name><value>no such &lt;job&gt;</value></member>"
            "</struct></value></fault>"
            "<params><param><value><struct>" + header +
                "<member><name>jobid</name><value>42</value></member>"
                "<member><name>componentid</name><value></value></member>"
                "</struct></value></param></params></methodResponse>");

  // Measured now because the next call empties the buffer. The length leaves out the zero byte, so
  // full + 1 is the smallest size that works.
  const size_t full = std::strlen(buffer);
  EXPECT_EQ(xmlrpc_build_response(&c, buffer, full), 0);  // one byte short for the zero byte
  EXPECT_STREQ(buffer, "");                                // nothing partial is left to send
  EXPECT_EQ(xmlrpc_build_response(&c, buffer, full + 1), 1);
}

TEST_F(XmlRpc, BroadcastStatsMatchByteForByte) {
  // In info, -1 marks a number that was not given, so floor and command_type_code yield no
  // element. Leaving them at zero would not say the same, as a zero can be a real value; the
  // second build shows this for the queue time.
  broker_command_info info{};
  std::strcpy(info.command_name, "setbandwidth");
  std::strcpy(info.manager_name, "mgr1");
  std::strcpy(info.command_source, "sup");
  info.queue_time_estimate = 120;
  info.throttle = 500;
  info.floor = -1;
  info.ceiling = 900;
  info.command_type_code = -1;
  std::strcpy(info.issuer_name, "ops & co");
  char buffer[1024];
  // Without a command the names come from info. In stats, cmdprocess takes command_source and
  // cmdsource takes manager_name, but in commandinfo cmdsource takes command_source. The distinct
  // values sup and mgr1 reveal a mix-up.
  ASSERT_EQ(xmlrpc_build_broadcast_stats(nullptr, buffer, sizeof buffer, &info), 1);
  EXPECT_EQ(std::string(buffer),
            "<zdxbroadcastgenerate><stats><cmdname>setbandwidth</cmdname><cmdprocess>sup</cmdprocess>"
            "<cmdsource>mgr1</cmdsource></stats><commandinfo><cmdmanagername>mgr1</cmdmanagername>"
            "<cmdname>setbandwidth</cmdname><cmdsource>sup</cmdsource><cmdparams>"
            "<queuetimeestimate>120</queuetimeestimate><throttle>500</throttle><ceiling>900</ceiling>"
            "<issuername>ops &amp; co</issuername></cmdparams></commandinfo></zdxbroadcastgenerate>");

  // A queue time of 0 is still written, while -1 and an empty issuer name leave their elements
  // out.
  info.queue_time_estimate = 0;
  info.throttle = info.ceiling = -1;
  info.issuer_name[0] = '\0';
  ASSERT_EQ(xmlrpc_build_broadcast_stats(nullptr, buffer, sizeof buffer, &info), 1);
  EXPECT_EQ(std::string(buffer),
            "<zdxbroadcastgenerate><stats><cmdname>setbandwidth</cmdname><cmdprocess>sup</cmdprocess>"
            "<cmdsource>mgr1</cmdsource></stats><commandinfo><cmdmanagername>mgr1</cmdmanagername>"
            "<cmdname>setbandwidth</cmdname><cmdsource>sup</cmdsource><cmdparams>"
            "<queuetimeestimate>0</queuetimeestimate></cmdparams></commandinfo></zdxbroadcastgenerate>");

  // With a command and no info, the names come from the command and the commandinfo block is left
  // out.
  ASSERT_EQ(extract(call("cancel", k_header + k_props + param_struct(member("a", "1")))), XMLRPC_OK);
  ASSERT_EQ(xmlrpc_build_broadcast_stats(command_.get(), buffer, sizeof buffer, nullptr), 1);
  EXPECT_EQ(std::string(buffer),
            "<zdxbroadcastgenerate><stats><cmdname>cancel</cmdname><cmdprocess>sup</cmdprocess>"
            "<cmdsource>mgr1</cmdsource></stats></zdxbroadcastgenerate>");

  // The tags before the command name already take 38 bytes, so the name cannot fit in 40. Filling
  // the buffer with z first proves that the call itself wrote the zeros at both ends.
  char small[40];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(xmlrpc_build_broadcast_stats(command_.get(), small, sizeof small, nullptr), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[sizeof small - 1], '\0');
}

TEST_F(XmlRpc, MethodCallRoundTripsAndValuesCannotInjectMembers) {
  // Written into XML unescaped, this value would close its own member and open a second one called
  // throttle with the value 1.
  const std::string injected = "x</value></member><member><name>throttle</name><value>1";
  const std::string escaped = "x&lt;/value&gt;&lt;/member&gt;&lt;member&gt;&lt;name&gt;throttle&lt;/name&gt;&lt;value&gt;1";
  // The parameters use different type elements because a method call, unlike a response, has to
  // write each type back.
  ASSERT_EQ(extract(call("set&amp;go", k_header + k_props +
                                         param_struct(member("jobid", "<int>42</int>") + member("who", escaped) +
                                                      member("on", "<boolean>0</boolean>") + member("r", "<double>1.5</double>") +
                                                      member("t", "<dateTime.iso8601>20260101T00:00:00</dateTime.iso8601>") +
                                                      member("b", "<base64>AAE=</base64>") +
                                                      member("l", "<array><data><value>1</value><value>2</value></data></array>")))),
            XMLRPC_OK);
  EXPECT_STREQ(command_->method_name, "set&go");
  EXPECT_STREQ(xmlrpc_find_param(command_.get(), "who"), injected.c_str());

  char buffer[4096];
  ASSERT_EQ(xmlrpc_build_method_call(command_.get(), buffer, sizeof buffer), buffer);
  const std::string text = buffer;
  EXPECT_EQ(text,
            "<methodCall><methodName>set&amp;go</methodName><params>"
            "<param><value><struct><member><name>header</name><value><struct>"
            "<member><name>managername</name><value>mgr1</value></member>"
            "<member><name>cmdsource</name><value>sup</value></member>"
            "</struct></value></member></struct></value></param>"
            "<param><value><struct><member><name>cmdproperties</name><value><struct>"
            "<member><name>cmdpriority</name><value>5</value></member>"
            "<member><name>cmdtransid</name><value>T-77</value></member>"
            "</struct></value></member></struct></value></param>"
            "<param><value><struct>"
            "<member><name>jobid</name><value><int>42</int></value></member>"
            "<member><name>who</name><value>" + escaped + "</value></member>"
            "<member><name>on</name><value><boolean>0</boolean></value></member>"
            "<member><name>r</name><value><double>1.5</double></value></member>"
            "<member><name>t</name><value><dateTime.iso8601>20260101T00:00:00</dateTime.iso8601></value></member>"
            "<member><name>b</name><value><base64>AAE=</base64></value></member>"
            "<member><name>l</name><value><array><data><value>1</value><value>2</value></data></array></value></member>"
            "</struct></value></param></params></methodCall>");

  // Moved out so that command_ is empty and extract starts without a command. Otherwise the second
  // extraction would replace the very command it is compared with.
  std::unique_ptr<xmlrpc_command, CommandFree> first(command_.release());
  ASSERT_EQ(extract(text), XMLRPC_OK);
  ASSERT_EQ(command_->param_count, first->param_count);
  for (int i = 0; i < first->param_count; ++i) {
    EXPECT_STREQ(command_->params[i].name, first->params[i].name);
    EXPECT_EQ(command_->params[i].type, first->params[i].type);
    EXPECT_STREQ(value_of(command_->params[i]), value_of(first->params[i]));
  }
  EXPECT_EQ(xmlrpc_find_param(command_.get(), "throttle"), nullptr);
  EXPECT_EQ(xmlrpc_build_method_call(command_.get(), buffer, 100), nullptr);
  EXPECT_STREQ(buffer, "");
}

TEST_F(XmlRpc, BandwidthFieldsFromParameters) {
  const std::string issuer(1100, 'w');
  ASSERT_EQ(extract(call("setbandwidth",
                         k_header + k_props +
                             param_struct(member("AgentBandwidth", "<int>500</int>") + member("floor", "10") +
                                          member("ceiling", "abc") + member("commandtype", "3") +
                                          member("queuetimeestimate", "9000000000") + member("issuername", issuer) +
                                          member("other", "7")))),
            XMLRPC_OK);
  broker_command_info info{};
  // Old contents, to show what the call touches: command_type has to stay 12, while run_released
  // goes back to 0 and the stale issuer name is replaced.
  info.command_type = 12;
  info.run_released = 1;
  std::strcpy(info.issuer_name, "stale");
  xmlrpc_get_bandwidth_fields(0, command_.get(), &info);
  EXPECT_EQ(info.command_type, 12);
  EXPECT_STREQ(info.command_name, "setbandwidth");
  EXPECT_STREQ(info.manager_name, "mgr1");
  EXPECT_STREQ(info.command_source, "sup");
  EXPECT_EQ(info.throttle, 500);
  EXPECT_EQ(info.floor, 10);
  EXPECT_EQ(info.ceiling, -1);  // not a decimal
  EXPECT_EQ(info.command_type_code, 3);
  // This number does not fit in 32 bits, so parsing it through a narrower type would give a
  // different result.
  EXPECT_EQ(info.queue_time_estimate, 9000000000LL);
  EXPECT_EQ(std::string(info.issuer_name), issuer.substr(0, 1023));
  EXPECT_EQ(info.run_released, 0);

  // info still holds the values of the first call. An empty throttle gives -1 and not the old 500;
  // the queue time and the issuer name, which have no parameter now, go back to 0 and to an empty
  // string.
  ASSERT_EQ(extract(call("cancel", k_header + k_props + param_struct(member("throttle", "")))), XMLRPC_OK);
  xmlrpc_get_bandwidth_fields(0, command_.get(), &info);
  EXPECT_EQ(info.throttle, -1);
  EXPECT_EQ(info.queue_time_estimate, 0);
  EXPECT_STREQ(info.issuer_name, "");
}

TEST_F(XmlRpc, NewlinesTravelAsByteFFInControlLines) {
  // An array and not a pointer to a literal, because both functions change the text in place. One
  // byte replaces one byte, so the length stays the same.
  char text[] = "<a>\nb\n</a>";
  // Byte FF does not occur in valid UTF-8, so it can stand for a newline without clashing with the
  // document's own text.
  EXPECT_EQ(xmlrpc_text_to_line(text), text);
  EXPECT_EQ(std::strchr(text, '\n'), nullptr);
  // The cast matters where char is signed: the stored byte then reads as -1 and would not equal
  // the int 255.
  EXPECT_EQ(text[3], static_cast<char>(0xFF));
  xmlrpc_text_from_line(text);
  EXPECT_STREQ(text, "<a>\nb\n</a>");
  // The newlines have to be back before parsing, since expat refuses a bare FF byte as an invalid
  // token.
  std::unique_ptr<xml_node, TreeFree> root(xml_parse(text, nullptr, 0));
  ASSERT_TRUE(root);
  EXPECT_STREQ(root->first_child->text, "\nb\n");
}
