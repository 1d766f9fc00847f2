/*
 * Checks the XML tree code: parsing text into linked nodes, finding nodes by name, writing them
 * back to text and freeing a tree or part of it. The parser puts the document element under a
 * nameless root node, so tests reach it through root->first_child. Further tests cover the size
 * accounting of the output buffer, very deep nesting and parsing from several threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/sys_thread.h"
#include "engine/session/xml_tree.h"
#include "tests/engine/support/EngineThreads.h"

namespace {

struct TreeFree {
  void operator()(xml_node* n) const { xml_tree_free(n, 1); }
};
using Tree = std::unique_ptr<xml_node, TreeFree>;

// The buffer starts with a recognisable word, so an error text that was never written shows up as
// "unchanged" in a failed comparison.
Tree parse(const std::string& text, std::string* error = nullptr) {
  char buffer[256] = "unchanged";
  xml_node* root = xml_parse(text.c_str(), buffer, sizeof buffer);
  if (error != nullptr) *error = buffer;
  return Tree(root);
}

// xml_to_text returns a heap block that the caller must free, so the text is copied first. A null
// result, as for a tree too large for its buffer, becomes a visible word.
std::string to_text(const xml_node* node) {
  char* text = xml_to_text(node);
  if (text == nullptr) return "<null>";
  std::string s = text;
  std::free(text);
  return s;
}

// A missing node, a missing text and an empty text look alike here; a test that must tell them
// apart reads the text field itself.
std::string text_of(const xml_node* n) { return n != nullptr && n->text != nullptr ? n->text : ""; }

class XmlTree : public ::testing::Test {
 protected:
  engine_test::Registered registered_;
};

}  // namespace

TEST_F(XmlTree, ParseKeepsEachElementsOwnTextAndSerialisesWrappedInRoot) {
  Tree root = parse("<a x=\"1\" y='&lt;2'> t1 <b>bt</b>\n t2 <c/></a>");
  ASSERT_TRUE(root);
  EXPECT_STREQ(root->name, "");
  EXPECT_EQ(root->closed, 1);
  const xml_node* a = root->first_child;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->closed, 1);
  // The pieces before and after b are joined, and the place where b stood is not kept. Serialising
  // therefore puts the whole text ahead of the child elements.
  EXPECT_EQ(text_of(a), " t1 \n t2 ");
  ASSERT_EQ(a->attribute_count, 2);
  EXPECT_STREQ(a->attributes[0].name, "x");
  EXPECT_STREQ(a->attributes[0].value, "1");
  EXPECT_STREQ(a->attributes[1].name, "y");
  EXPECT_STREQ(a->attributes[1].value, "<2");
  // An entry with a null name ends the attribute array, and an element without attributes has that
  // entry too.
  EXPECT_EQ(a->attributes[2].name, nullptr);
  const xml_node* b = a->first_child;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text_of(b), "bt");
  EXPECT_EQ(b->parent, a);
  const xml_node* c = b->next;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->previous, b);
  EXPECT_EQ(c->text, nullptr);
  EXPECT_EQ(c->attributes[0].name, nullptr);

  EXPECT_EQ(to_text(root.get()), "<root><a x=\"1\" y=\"&lt;2\"> t1 \n t2 <b>bt</b><c></c></a></root>");
  EXPECT_EQ(to_text(b), "<b>bt</b>");  // a node alone, without its siblings

  // A document without mixed text comes back as it was, inside <root>.
  const std::string call =
      "<methodCall><methodName>cancel</methodName><params><param><value><struct><member><name>header</name>"
      "<value><struct></struct></value></member></struct></value></param></params></methodCall>";
  EXPECT_EQ(to_text(parse(call).get()), "<root>" + call + "</root>");
}

TEST_F(XmlTree, MalformedXmlGivesExpatsErrorAndTheNextParseWorks) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"<a><b></a>", "mismatched tag"}, Case{"", "no element found"},
                        Case{"<a/><b/>", "junk after document element"}, Case{"<a>&bogus;</a>", "undefined entity"},
                        Case{"<a x='1' x='2'/>", "duplicate attribute"}, Case{"<a>\xff</a>", "not well-formed (invalid token)"}}) {
    std::string error;
    EXPECT_FALSE(parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // A good document after each failure shows that the error leaves nothing behind that disturbs
    // the next parse.
    Tree ok = parse("<ok>fine</ok>");
    ASSERT_TRUE(ok) << "after " << c.text;
    EXPECT_EQ(text_of(ok->first_child), "fine");
  }
  char small[5];
  EXPECT_EQ(xml_parse("<a>", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "no e");  // cut to the buffer
  EXPECT_EQ(xml_parse(nullptr, small, sizeof small), nullptr);
  EXPECT_EQ(xml_parse("<a>", nullptr, 0), nullptr);
}

TEST_F(XmlTree, MarkupInTextsAndAttributesIsEscapedAndSurvivesARoundTrip) {
  const std::string doc = "<a t=\"&quot;&amp;&lt;b&gt;\">&lt;x/&gt; &amp; \"q\" 'a'</a>";
  Tree first = parse(doc);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(first->first_child), "<x/> & \"q\" 'a'");
  // Double quotes in text are written as an entity but apostrophes are not, so the output differs
  // from doc. The round trip is therefore judged by the parsed values.
  const std::string out = to_text(first->first_child);
  EXPECT_EQ(out, "<a t=\"&quot;&amp;&lt;b&gt;\">&lt;x/&gt; &amp; &quot;q&quot; 'a'</a>");
  Tree second = parse(out);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(second->first_child), text_of(first->first_child));
  EXPECT_STREQ(second->first_child->attributes[0].value, "\"&<b>");
  EXPECT_EQ(second->first_child->first_child, nullptr);  // no element was injected
}

TEST_F(XmlTree, FindOrder) {
  // The third argument of xml_find, when 1, keeps the search to the node and what is below it; 0
  // lets it go on to the siblings that follow. The fourth, when 1, goes down to any depth; 0 stops
  // at the children.
  Tree root = parse("<r><a><x id='1'><y/></x></a><b><x id='2'/></b><c/></r>");
  ASSERT_TRUE(root);
  xml_node* r = root->first_child;
  xml_node* a = r->first_child;
  xml_node* b = a->next;
  xml_node* c = b->next;
  auto id = [](const xml_node* n) { return n != nullptr && n->attribute_count > 0 ? n->attributes[0].value : "-"; };

  EXPECT_EQ(xml_find(r, "R", 1, 0), r);                 // the node itself, case ignored
  EXPECT_EQ(xml_find(r, "x", 1, 0), nullptr);           // not a child of r
  EXPECT_STREQ(id(xml_find(r, "X", 1, 1)), "1");        // depth first: a's subtree before b
  EXPECT_NE(xml_find(r, "y", 1, 1), nullptr);
  EXPECT_EQ(xml_find(a, "b", 1, 0), nullptr);           // siblings only without children_only
  EXPECT_EQ(xml_find(a, "c", 0, 0), c);
  EXPECT_STREQ(id(xml_find(b, "x", 0, 0)), "2");
  EXPECT_EQ(xml_find(c, "x", 0, 1), nullptr);           // nothing after c
  EXPECT_EQ(xml_find(a, "y", 0, 0), nullptr);           // y is a grandchild
  EXPECT_EQ(xml_find(a, nullptr, 0, 1), nullptr);
  EXPECT_EQ(xml_find(nullptr, "a", 0, 1), nullptr);
}

TEST_F(XmlTree, AppendCountsOnlyWholePieces) {
  char buffer[8];
  // remaining counts room for the zero byte: abc needs 4 bytes but takes 3 off remaining, since
  // the next piece overwrites that zero.
  size_t remaining = 4;
  size_t position = 0;
  EXPECT_EQ(xml_append(buffer, &remaining, &position, "%s", "abc"), 1);  // 3 bytes and the zero byte
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(xml_append(buffer, &remaining, &position, "%s", "d"), 0);
  EXPECT_EQ(xml_append(buffer, &remaining, &position, "%s", ""), 1);  // only the zero byte
  EXPECT_EQ(position, 3u);
  // Position 3 in a buffer of 8 leaves 5 bytes. The escaped ampersand needs 6 and must leave
  // position unchanged; the escaped less-than sign needs 5 and just fits.
  remaining = 5;
  EXPECT_EQ(xml_append_escaped(buffer, &remaining, &position, "&"), 0);  // "&amp;" needs 6 with its zero
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(xml_append_escaped(buffer, &remaining, &position, "<"), 1);
  EXPECT_STREQ(buffer, "abc&lt;");
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(remaining, 1u);

  Tree root = parse("<a>" + std::string(40000, 'x') + "</a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->first_child->text_length, 40000);
  EXPECT_EQ(xml_to_text(root.get()), nullptr);  // beyond the 32768-byte buffer
  std::vector<char> big(50000);
  remaining = big.size();
  position = 0;
  EXPECT_EQ(xml_serialize(root.get(), big.data(), &remaining, &position), big.data());
  EXPECT_EQ(position, 40000u + std::strlen("<root><a></a></root>"));
}

TEST_F(XmlTree, LongNamesAreCutAndFreeingASubtreeKeepsTheRestSound) {
  const std::string long_name(300, 'n');
  Tree root = parse("<r><" + long_name + "/><b><i/></b><c/></r>");
  ASSERT_TRUE(root);
  xml_node* r = root->first_child;
  EXPECT_EQ(std::strlen(r->first_child->name), 255u);

  // With 0 just this node and its subtree go, and its neighbours are linked to each other. A stale
  // link would lead the later walks and the final free into freed memory.
  xml_tree_free(r->first_child->next, 0);  // b and its child
  EXPECT_EQ(to_text(r), "<r><" + long_name.substr(0, 255) + "></" + long_name.substr(0, 255) + "><c></c></r>");
  EXPECT_EQ(r->first_child->next->previous, r->first_child);
  // With 1 the siblings after it go too, and the parent's first_child has to become null.
  xml_tree_free(r->first_child, 1);  // every child of r
  EXPECT_EQ(r->first_child, nullptr);
  EXPECT_EQ(to_text(root.get()), "<root><r></r></root>");
}

TEST_F(XmlTree, DeepNestingNeedsNoStack) {
  // A recursive walk would need 200000 nested calls at this depth and could run out of stack;
  // parsing, searching, writing and the final free all go through this tree.
  const int depth = 200000;
  std::string doc;
  doc.reserve(depth * 7);
  for (int i = 0; i < depth; ++i) doc += "<a>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  Tree root = parse(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(xml_find(root.get(), "missing", 0, 1), nullptr);
  std::vector<char> out(doc.size() + 64);
  size_t remaining = out.size();
  size_t position = 0;
  ASSERT_NE(xml_serialize(root->first_child, out.data(), &remaining, &position), nullptr);
  EXPECT_EQ(std::string(out.data(), position), doc);
}

TEST_F(XmlTree, ParsesFromSeveralThreadsAtOnce) {
  std::vector<int32_t> slots;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the thread may run after the loop has moved on. Exit code 1 means
    // a failed parse, 2 a wrong or missing text.
    slots.push_back(engine_test::start_thread([t]() -> int32_t {
      const std::string want = "v" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        char error[64];
        xml_node* root = xml_parse(("<a><b>" + want + "</b></a>").c_str(), error, sizeof error);
        if (root == nullptr) return 1;
        const xml_node* b = xml_find(root, "b", 0, 1);
        const bool ok = b != nullptr && b->text != nullptr && want == b->text;
        xml_tree_free(root, 1);
        if (!ok) return 2;
      }
      return 0;
    }));
    ASSERT_GE(slots.back(), 0);
  }
  for (int32_t slot : slots) {
    // Starts at -1 so that a join that stores nothing cannot pass for the success code 0.
    int32_t code = -1;
    EXPECT_EQ(sys_thread_join(slot, &code, SYS_INFINITE), SYS_WAIT_OBTAINED);
    EXPECT_EQ(code, 0);
  }
}
