// The built-in message catalog: its size, code ranges, categories, the designed texts and the index.
#include "engine/platform/msg_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Compares the built-in message table with codes, category counts and texts written out by hand,
// and checks the hash index behind lookups by code. The fixture builds that index before each test
// and frees it afterwards, because msg_catalog_find returns null once the index is freed. Tests
// read the table by position through msg_catalog_entries and by code through msg_catalog_find,
// whose result also leads along the next links of its bucket's chain. Adding or removing a code
// means changing the ranges, the total and the category counts together.
class MessageCatalogTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test does lookups on an index that was not
  // built; TearDown still runs.
  void SetUp() override { ASSERT_EQ(msg_catalog_init(), 1); }
  void TearDown() override { msg_catalog_free(); }

  // Gives the first variant's text only. An absent code yields a marker string instead of a null
  // dereference, so the comparison fails with a readable message.
  static std::string text(int32_t code) {
    const msg_catalog_entry* e = msg_catalog_find(code);
    return e ? e->variants[0].text : "<missing>";
  }
};

// The designed ranges, written out once: the table must hold exactly these codes in this order.
std::vector<int32_t> designedCodes() {
  // Both ends are inclusive: {140, 147} stands for eight codes and {300, 300} for one. The pairs
  // must stay ascending and must not overlap, because the expanded list is compared with the table
  // position by position.
  const int ranges[][2] = {
      {140, 147},     {300, 300},     {400, 404},     {500, 507},     {510, 518},     {520, 534},
      {540, 542},     {544, 553},     {560, 564},     {570, 572},     {580, 586},     {600, 607},
      {700, 700},     {702, 705},     {710, 712},     {720, 722},     {750, 752},     {1001, 1029},
      {1031, 1038},   {1040, 1041},   {1043, 1046},   {1048, 1054},   {1060, 1061},   {2000, 2007},
      {2010, 2036},   {3000, 3081},   {6000, 6156},   {6158, 6236},   {6238, 6253},   {9000, 9024},
      {9028, 9028},   {9036, 9037},   {9044, 9046},   {9055, 9055},   {9057, 9059},   {9063, 9069},
      {9071, 9073},   {9078, 9136},   {9138, 9147},   {9149, 9156},   {9158, 9194},   {10000, 10014},
      {10016, 10016}, {10027, 10027}, {10031, 10031}, {10048, 10050}, {10054, 10056}, {20001, 20017},
      {20019, 20026}, {20028, 20036}, {20044, 20044}, {20072, 20072}, {20078, 20078}, {30000, 30015},
      {30017, 30024}, {30027, 30048}, {30050, 30055}, {30058, 30079}, {30081, 30086}, {30088, 30105},
      {30108, 30109}, {30111, 30117}, {30119, 30119}, {30121, 30122}, {30125, 30146}, {30149, 30151},
      {30153, 30154}, {30156, 30161}, {30163, 30164}, {30166, 30171}, {30173, 30194}, {30198, 30199},
      {30201, 30279}, {30282, 30288}, {30500, 30513}, {30600, 30624}, {30700, 30712}, {31000, 31018},
      {40001, 40018}, {40028, 40030}, {40034, 40039}, {40044, 40113}, {40116, 40182}, {41000, 41023},
      {41025, 41029}, {41100, 41147}, {41200, 41207}, {41300, 41303}, {41400, 41405}, {41500, 41508},
      {42000, 42000}, {50000, 50115}, {50117, 50320}, {50500, 50501}, {52000, 52006}, {52011, 52015},
      {52017, 52027}, {52500, 52543}, {52545, 52592}, {54000, 54037}, {54100, 54100}, {54300, 54311},
      {55000, 55143}, {55500, 55507}, {56000, 56072}, {57000, 57002}, {58000, 58007}, {59000, 59015},
      {60000, 60076}, {60078, 60083}, {60085, 60093}, {60095, 60095}, {60100, 60104}, {60109, 60109},
      {60112, 60112}, {60114, 60114}, {60116, 60122}, {60125, 60125}, {60128, 60128}, {60131, 60134},
      {60136, 60138}, {60140, 60146}, {60148, 60158}, {60160, 60160},
  };
  std::vector<int32_t> codes;
  for (const auto& r : ranges)
    for (int c = r[0]; c <= r[1]; ++c)
      codes.push_back(c);
  return codes;
}

TEST_F(MessageCatalogTest, HoldsExactlyTheDesignedCodesInAscendingOrder) {
  const auto codes = designedCodes();
  // Both sizes must be proven before the loop below, which indexes codes by table position and
  // would read past its end if the table were longer.
  ASSERT_EQ(codes.size(), 2214u);
  ASSERT_EQ(msg_catalog_entry_count, 2214);
  for (int32_t i = 0; i < msg_catalog_entry_count; ++i)
    ASSERT_EQ(msg_catalog_entries[i].code, codes[i]) << "entry " << i;
  // The second pass goes through the index instead of the array, so an entry that is in the table
  // but not linked into its chain fails here.
  for (int32_t code : codes) {
    const msg_catalog_entry* e = msg_catalog_find(code);
    ASSERT_NE(e, nullptr) << code;
    EXPECT_EQ(e->code, code);
  }
}

TEST_F(MessageCatalogTest, CategoryCountsAsDesigned) {
  std::map<int32_t, int> counts;
  for (int32_t i = 0; i < msg_catalog_entry_count; ++i)
    ++counts[msg_catalog_entries[i].category];
  // The counts add up to 2214, the size of the table. Comparing whole maps also catches a category
  // that is not listed here, which separate checks per category would miss.
  const std::map<int32_t, int> expected = {
      {MSG_CATEGORY_NETWORK, 11},         {MSG_CATEGORY_SECURITY, 249},      {MSG_CATEGORY_APPLICATION, 1464},
      {MSG_CATEGORY_COMMAND, 16},         {MSG_CATEGORY_CONFIGURATION, 447}, {MSG_CATEGORY_OS, 4},
      {MSG_CATEGORY_TLS_INFORMATION, 20}, {MSG_CATEGORY_PROCESS_MESSAGE, 2}, {MSG_CATEGORY_PROCESS_ERROR, 1},
  };
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(msg_catalog_find(140)->category, MSG_CATEGORY_APPLICATION);
  EXPECT_EQ(msg_catalog_find(9023)->category, MSG_CATEGORY_CONFIGURATION);
  EXPECT_EQ(msg_catalog_find(60149)->category, MSG_CATEGORY_PROCESS_MESSAGE);
  EXPECT_EQ(msg_catalog_find(60150)->category, MSG_CATEGORY_PROCESS_ERROR);
}

TEST_F(MessageCatalogTest, OnlyTheTwoProcessMessagesHaveASecondVariant) {
  for (int32_t i = 0; i < msg_catalog_entry_count; ++i) {
    const msg_catalog_entry& e = msg_catalog_entries[i];
    ASSERT_EQ(e.variants[0].level, 1) << e.code;
    // Must come before the strlen below, which needs a non-null pointer; the fatal assertion
    // leaves the test first.
    ASSERT_NE(e.variants[0].text, nullptr);
    ASSERT_GT(std::strlen(e.variants[0].text), 0u) << e.code;
    if (e.code == 60149 || e.code == 60150) {
      // Fatal because variants[1] is read next and exists only when the count is 2.
      ASSERT_EQ(e.variant_count, 2) << e.code;
      EXPECT_STREQ(e.variants[0].text, "%msg%");
      EXPECT_EQ(e.variants[1].level, 2);
      EXPECT_STREQ(e.variants[1].text, "Message from the %_si%:\n    %msg%");
    } else {
      EXPECT_EQ(e.variant_count, 1) << e.code;
    }
  }
}

TEST_F(MessageCatalogTest, DesignedTextsAreKeptExactly) {
  // A sample across the layers that post them, including the quirks that are part of the texts.
  const std::map<int32_t, std::string> texts = {
      {140, "complete"},
      {9023, "The URL '%currentUrl%' from the URL list has invalid syntax"},
      {41015,
       "The server '%server%' certificate  presented during the SSL handshake has been rejected: %err%"},
      {41302,
       "Insufficient memory available to initialize a TCP transport channel for communication with "
       "'%server%"},
      {41114, "Unable to start the '%server %' data element processing thread."},
      {41104, "Insufficient memory available to create the CTE session"},
      {41507,
       "Internal error: UDP channel %api% API call aborted because the UDP session is in an incorrect "
       "state."},
      {60148, "%msg%"},
      {60065,
       "No heart beats from the remote %type% agent on %host% for %sec% seconds: Assuming connection "
       "failure."},
  };
  for (const auto& [code, expected] : texts)
    EXPECT_EQ(text(code), expected) << code;
}

TEST_F(MessageCatalogTest, FindsNothingOutsideTheCatalog) {
  EXPECT_EQ(msg_catalog_find(MSG_CODE_RAW_TEXT), nullptr);
  // Falls in a one-code gap: the ranges end at 60158 and resume at 60160. The next check, 41509,
  // is one past the end of 41500 to 41508.
  EXPECT_EQ(msg_catalog_find(60159), nullptr);
  EXPECT_EQ(msg_catalog_find(41509), nullptr);
  EXPECT_EQ(msg_catalog_find(0), nullptr);
  EXPECT_EQ(msg_catalog_find(-1), nullptr);
  // Same low 16 bits as 140, so the same bucket, but a different code.
  EXPECT_EQ(msg_catalog_find(65536 + 140), nullptr);
}

TEST_F(MessageCatalogTest, IndexChainsFollowTheDesignedHashInTableOrder) {
  // Worked through: 140 * 0x9E37 is 5670420, its low 16 bits are 34324, and dropping 4 of them to
  // keep the top 12 gives bucket 2145.
  EXPECT_EQ(msg_catalog_bucket(140, 12), ((140u * 0x9E37u) & 0xFFFFu) >> 4);
  // Adding 65536 changes only bits above the low 16 of the product, which the mask removes, so
  // both codes share a bucket.
  EXPECT_EQ(msg_catalog_bucket(65536 + 140, 12), msg_catalog_bucket(140, 12));
  EXPECT_EQ(msg_catalog_bucket(140, 20), (140u * 0x9E37u) & 0xFFFFu);  // at most 16 bits are used
  // Every entry is reachable from its bucket, and a chain lists its entries in table order.
  std::map<uint32_t, std::vector<int32_t>> chains;
  // Buckets without entries never get a key, so codes.front() below is always valid. Walking the
  // table by position gives each list the order its chain must have.
  for (int32_t i = 0; i < msg_catalog_entry_count; ++i)
    chains[msg_catalog_bucket(msg_catalog_entries[i].code, 12)].push_back(msg_catalog_entries[i].code);
  for (const auto& [bucket, codes] : chains) {
    // Looking up the bucket's first code gives the chain's head only if chains are built in table
    // order. If new entries were put in front, this would return the last link and the walk would
    // come out too short.
    const msg_catalog_entry* head = msg_catalog_find(codes.front());
    ASSERT_NE(head, nullptr);
    std::vector<int32_t> walked;
    for (const msg_catalog_entry* e = head; e; e = e->next)
      walked.push_back(e->code);
    // Equality rules out missing entries, wrong order and entries that belong to another bucket.
    EXPECT_EQ(walked, codes) << "bucket " << bucket;
  }
}

TEST_F(MessageCatalogTest, RebuildingAndFreeingTheIndex) {
  // SetUp has already built the index, so this call runs on entries whose next links are set.
  ASSERT_EQ(msg_catalog_init(), 1);  // a second build starts from clean chains
  EXPECT_EQ(text(41300), "Unable to create a TCP socket for communication with '%server%': %err%");
  msg_catalog_free();
  EXPECT_EQ(msg_catalog_find(140), nullptr);
  // Shows that freeing is not final, and leaves a built index for TearDown to free.
  ASSERT_EQ(msg_catalog_init(), 1);
  EXPECT_EQ(text(140), "complete");
}

}  // namespace
