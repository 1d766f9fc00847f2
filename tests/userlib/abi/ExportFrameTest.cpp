// The frame of the exported functions through the built library: the callback registrations, text
// results and deleting null handles. The reports of each container refusal are in
// StringContainersTest, the null-argument reports of every export in NullArgumentTest.

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

int otherReports = 0;
void countArgumentReport(const char*, const char*) { ++otherReports; }

TEST_F(AbiTest, TextResultReachesTheStringCallbackAsTheSameBytes) {
  const std::string text = "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9t\xC3\xA9";
  Map map = makeMap({{"k", text.c_str()}});
  recorder().clear();
  void* result = ABI(CSharp_StringMap_getitem)(map.get(), "k");
  ASSERT_EQ(recorder().strings.size(), 1u);
  EXPECT_EQ(recorder().strings.front(), text);
  EXPECT_EQ(result, recorder().strings.front().c_str()) << "the export returns the callback's result unchanged";
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, DeletingNullHandlesDoesNothing) {
  for (auto* remove : {ABI(CSharp_delete_StringMap), ABI(CSharp_delete_StringVec),
                       ABI(CSharp_delete_ProcessControllerClientWin), ABI(CSharp_delete_ProcessControllerClient),
                       ABI(CSharp_delete_ProcessControllerBase), ABI(CSharp_delete_IProcessModule),
                       ABI(CSharp_delete_IEventHandler), ABI(CSharp_delete_IProgressEventHandler),
                       ABI(CSharp_delete_LogDelegate), ABI(CSharp_delete_LogDelegateWindows),
                       ABI(CSharp_delete_ContainerRegistrationWindows)})
    remove(nullptr);
  Map map = makeMap({});
  ABI(CSharp_StringMap_destroy_iterator)(map.get(), nullptr);
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, ALaterRegistrationReplacesTheEarlierOne) {
  ABI(SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib)
  (countArgumentReport, countArgumentReport, countArgumentReport);
  otherReports = 0;
  Map map = makeMap({});
  ABI(CSharp_StringMap_getitem)(map.get(), "absent");
  ABI(CSharp_StringMap_getitem)(map.get(), nullptr);
  EXPECT_EQ(otherReports, 2);
  EXPECT_TRUE(reports().empty()) << "the earlier callbacks were called";

  UserLibrary::get().registerRecorder();
  ABI(CSharp_StringMap_getitem)(map.get(), "absent");
  EXPECT_EQ(otherReports, 2);
  EXPECT_EQ(reports(), std::vector<Report>{Report::outOfRange("key not found")});
}

TEST_F(AbiTest, TheWideStringRegistrationKeepsNothing) {
  // The recorder's wide-string callback records a "WideString" report if it is ever called.
  Map map = makeMap({{"k", "v"}});
  ABI(SWIGRegisterWStringCallback_TessarinUserLib)(nullptr);
  EXPECT_EQ(textOf(ABI(CSharp_StringMap_getitem)(map.get(), "k")), "v") << "the string callback was replaced";
  UserLibrary::get().registerRecorder();
  EXPECT_EQ(textOf(ABI(CSharp_StringMap_getitem)(map.get(), "k")), "v");
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, CallbacksNeverRegisteredAreSkipped) {
  Map map = makeMap({{"k", "v"}});
  UserLibrary::get().registerNothing();
  // Each call would report or hand back a string; with nothing registered each returns its neutral
  // result and calls nothing.
  EXPECT_EQ(ABI(CSharp_StringMap_getitem)(map.get(), "absent"), nullptr);
  EXPECT_EQ(ABI(CSharp_StringMap_getitem)(map.get(), nullptr), nullptr);
  EXPECT_EQ(ABI(CSharp_StringMap_getitem)(map.get(), "k"), nullptr);
  EXPECT_EQ(ABI(CSharp_StringMap_ContainsKey)(map.get(), nullptr), 0);
  ABI(CSharp_StringMap_Add)(map.get(), "k", "w");
  UserLibrary::get().registerRecorder();
  EXPECT_EQ(textOf(ABI(CSharp_StringMap_getitem)(map.get(), "k")), "v");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(recorder().strings.size(), 1u);
}

}  // namespace
}  // namespace userlib_test
