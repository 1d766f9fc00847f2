// The event records and user commands through the built library: one table of cases, each a few calls
// whose outcome is read back as a short text, with the reports they must make (none, for most). Every
// null argument's report and neutral result is also checked, export by export, by NullArgumentTest;
// here the null texts are spelled out once more by hand, so that a record's name misspelt in the
// export table shows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "sdk/TransferProgressStats.h"
#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

// The deleter is the library's own export, so the object is released by the side that made it.
// Used as a temporary, the identifier lives until the end of the full expression, long enough to
// be passed to one call.
Owned transferId(const char* id) {
  return Owned(ABI(CSharp_new_TransferId__SWIG_0)(id), ABI(CSharp_delete_TransferId));
}
// The identifier passed to the constructor is a temporary that dies once this return is done. The
// cases that read the id back later, such as "t-1", therefore rely on the event having kept its
// own copy of it.
Owned transferEvent(const char* id, std::int32_t category) {
  return Owned(ABI(CSharp_new_AppTransferEvent__SWIG_0)(transferId(id).get(), category),
               ABI(CSharp_delete_AppTransferEvent));
}
// There is no category argument here, unlike transferEvent: these events report category 0 by
// themselves, which one of the cases below checks.
Owned progressEvent(const char* id) {
  return Owned(ABI(CSharp_new_AppTransferProgressEvent__SWIG_0)(transferId(id).get()),
               ABI(CSharp_delete_AppTransferProgressEvent));
}
Owned command() { return Owned(ABI(CSharp_new_UserCommandMessage__SWIG_0)(), ABI(CSharp_delete_UserCommandMessage)); }

// The text of a string result, dropped from the recorder (the cases compare texts, not the callback's log).
std::string text(void* uiString) {
  // The text is taken into a string of its own before the log is emptied. The clear drops the
  // whole log, not just the entry for this string. Reports are left alone, so a case that reads
  // texts still fails on a report it did not expect.
  std::string value = textOf(uiString);
  recorder().strings.clear();
  return value;
}

// One row per text field, driven by both eventTexts and fillEvent. The name is also the value
// fillEvent writes, so names must differ: with two equal names, a getter that reads the other's
// field would go unnoticed. The members are plain function pointers, so a lambda used here cannot
// capture anything.
struct TextField {
  const char* name;
  void* (*get)(void*);
  void (*set)(void*, const char*);
};

// The event's text fields, the identifier's monitor id last (through the upcast).
const std::vector<TextField>& eventTextFields() {
  // Built on the first call and kept for the rest of the run. The row order is the order of the
  // words in the texts of eventTexts and fillEvent, which agree because both walk this one list.
  static const std::vector<TextField> fields = {
      {"errorPropertyName", ABI(CSharp_AppTransferEvent_getErrorPropertyName), ABI(CSharp_AppTransferEvent_setErrorPropertyName)},
      {"status", ABI(CSharp_AppTransferEvent_getStatus), ABI(CSharp_AppTransferEvent_setStatus)},
      {"bytesTransferred", ABI(CSharp_AppTransferEvent_getBytesTransferred), ABI(CSharp_AppTransferEvent_setBytesTransferred)},
      {"destination", ABI(CSharp_AppTransferEvent_getDestination), ABI(CSharp_AppTransferEvent_setDestination)},
      {"logFile", ABI(CSharp_AppTransferEvent_getLogFile), ABI(CSharp_AppTransferEvent_setLogFile)},
      {"manifestPath", ABI(CSharp_AppTransferEvent_getManifestPath), ABI(CSharp_AppTransferEvent_setManifestPath)},
      {"currentRetry", ABI(CSharp_AppTransferEvent_getCurrentRetry), ABI(CSharp_AppTransferEvent_setCurrentRetry)},
      {"maxRetries", ABI(CSharp_AppTransferEvent_getMaxRetries), ABI(CSharp_AppTransferEvent_setMaxRetries)},
      {"etaTime", ABI(CSharp_AppTransferEvent_getEtaTime), ABI(CSharp_AppTransferEvent_setEtaTime)},
      {"connectedServer", ABI(CSharp_AppTransferEvent_getConnectedServer), ABI(CSharp_AppTransferEvent_setConnectedServer)},
      {"usedRelay", ABI(CSharp_AppTransferEvent_getUsedRelay), ABI(CSharp_AppTransferEvent_setUsedRelay)},
      {"transferType", ABI(CSharp_AppTransferEvent_getTransferType), ABI(CSharp_AppTransferEvent_setTransferType)},
      {"codeMessage", ABI(CSharp_AppTransferEvent_getCodeMessage), ABI(CSharp_AppTransferEvent_setCodeMessage)},
      {"monitorId",
       [](void* event) { return ABI(CSharp_AppTransferEventIdentifier_getMonitorId)(ABI(CSharp_AppTransferEvent_SWIGUpcast)(event)); },
       [](void* event, const char* value) {
         // The identifier's exports take an identifier handle, so the event's handle goes through
         // the upcast first; a base object need not sit at the address of the derived one.
         ABI(CSharp_AppTransferEventIdentifier_setMonitorId)(ABI(CSharp_AppTransferEvent_SWIGUpcast)(event), value);
       }},
  };
  return fields;
}

// "name=value" of every text field that is not empty, then the code.
std::string eventTexts(void* event) {
  std::string out;
  for (const TextField& f : eventTextFields()) {
    const std::string value = text(f.get(event));
    // The parentheses make the first addition one of a std::string; f.name + "=" would add two
    // char pointers and not compile. Empty fields are skipped, so a new event's text names just
    // bytesTransferred, the one field that starts as "0".
    if (!value.empty()) out += f.name + ("=" + value) + " ";
  }
  // The code is printed even when it is 0, so the text is never empty and always ends without a
  // space.
  return out + "code=" + std::to_string(ABI(CSharp_AppTransferEvent_getCode)(event));
}

// Every field set to its own name and a code: what eventTexts reads from such an event.
std::string fillEvent(void* event) {
  // The expected text is built in the same loop and the same format as eventTexts, including the
  // space after each field. A change to the format in one of the two must be made in the other.
  std::string expected;
  for (const TextField& f : eventTextFields()) {
    f.set(event, f.name);
    expected += f.name + ("=" + std::string(f.name)) + " ";
  }
  // 4000000000 is above the largest signed 32-bit value, 2147483647. If the code crossed as a
  // signed number it would read back as -294967296 and the texts would differ.
  ABI(CSharp_AppTransferEvent_setCode)(event, 4000000000u);
  return expected + "code=4000000000";
}

// Treats the struct as 27 consecutive 64-bit counters, 216 bytes, and gives counter i the value
// base + i. As all values differ, a counter copied to the wrong place is noticed. If the struct
// gains or loses counters, the 27 here and in equalCounters must change with it.
transfer_progress_stats numberedStats(std::uint64_t base) {
  transfer_progress_stats stats{};
  auto* counters = reinterpret_cast<std::uint64_t*>(&stats);
  for (std::uint64_t i = 0; i < 27; ++i) counters[i] = base + i;
  return stats;
}

// How many of the 27 counters of a copy handed out by getOtherStats equal those of `stats`; the copy
// is freed here (no export frees it).
int equalCounters(void* progress, const transfer_progress_stats& stats) {
  // Each call hands out a new copy that the caller has to free, so it is fetched once and deleted
  // after the comparison. A null copy gives -1, which cannot be mistaken for 0 equal counters.
  auto* copy = static_cast<transfer_progress_stats*>(ABI(CSharp_AppTransferProgressEvent_getOtherStats)(progress));
  if (copy == nullptr) return -1;
  int equal = 0;
  for (int i = 0; i < 27; ++i) {
    // The comparison adds 1 for an equal pair and 0 otherwise, so 27 means that every counter
    // matched.
    equal += reinterpret_cast<const std::uint64_t*>(copy)[i] == reinterpret_cast<const std::uint64_t*>(&stats)[i];
  }
  delete copy;
  return equal;
}

// Accepts the lower-case form with dashes, 8-4-4-4-12. Index 14 opens the third group and holds
// the version, 4; index 19 opens the fourth and holds the variant, one of 8, 9, a or b. The length
// is tested first, so neither index can be out of range. Upper-case digits are refused.
bool isVersion4Uuid(const std::string& id) {
  if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
  }
  return true;
}

// The calls sit in a function because the table is built at program start, while they may run only
// inside the test. The result is compared as a whole text, so a case packs several outcomes into
// one string. The reports are compared in order as well as in number.
struct RecordCase {
  const char* name;
  std::function<std::string()> run;
  std::string result;
  std::vector<Report> reports;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes. It has to stay in the namespace of RecordCase to be found.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

// Must stay above the table: the last case copies this string into its expected report while the
// table is being initialised, and globals in one file are initialised from top to bottom.
const std::string kMapNull = "Attempt to dereference null std::map< std::string,std::string,std::less< std::string > >";

// The functions capture nothing and make their own objects, so cases share no state and can run
// alone or in any order. An empty last member means that the calls must make no report at all.
const RecordCase kRecordCases[] = {
    {"NewEventHasBytesTransferredZeroAndEveryOtherTextEmpty",
     [] { return eventTexts(transferEvent("t", 1).get()); }, "bytesTransferred=0 code=0", {}},
    {"EventFieldsAreEachTheirOwn",
     [] {
       Owned event = transferEvent("t", 1);
       const std::string expected = fillEvent(event.get());
       // On a mismatch the event's actual text is returned, so the failure message shows which
       // field came back wrong.
       return eventTexts(event.get()) == expected ? "all read back" : eventTexts(event.get());
     },
     "all read back", {}},
    {"EventCopiesAndAssignmentsTakeEveryField",
     [] {
       Owned source = transferEvent("t", 3);
       const std::string expected = fillEvent(source.get());
       Owned copy(ABI(CSharp_new_AppTransferEvent__SWIG_1)(source.get()), ABI(CSharp_delete_AppTransferEvent));
       // The target starts with another id and another category than the source. The "t" and "3"
       // at the end of the result can thus come only from the assignment, which has to cover the
       // identifier part as well as the event's own fields.
       Owned target = transferEvent("other", 1);
       void* assigned = ABI(CSharp_AppTransferEvent___assign__)(target.get(), source.get());
       void* id = ABI(CSharp_AppTransferEventIdentifier_getTransferId)(ABI(CSharp_AppTransferEvent_SWIGUpcast)(target.get()));
       return std::string(eventTexts(copy.get()) == expected ? "copy " : "copy differs ") +
              (eventTexts(target.get()) == expected ? "assigned " : "assigned differs ") +
              (assigned == target.get() ? "same handle " : "new handle ") +
              text(ABI(CSharp_TransferId_toString)(id)) + " " +
              std::to_string(ABI(CSharp_AppTransferEventIdentifier_getEventCategory)(ABI(CSharp_AppTransferEvent_SWIGUpcast)(target.get())));
     },
     "copy assigned same handle t 3", {}},
    {"CategoryNames",
     [] {
       std::string out;
       // 2 and 3 have names; 7 and -1 stand for values above and below them, which must yield the
       // fallback name and make no report.
       for (std::int32_t category : {2, 3, 7, -1}) {
         Owned event = transferEvent("t", category);
         void* identifier = ABI(CSharp_AppTransferEvent_SWIGUpcast)(event.get());
         out += std::to_string(category) + ":" + text(ABI(CSharp_AppTransferEventIdentifier_getEventCategoryAsString)(identifier)) + " ";
       }
       return out;
     },
     "2:event 3:error 7:unknown_category -1:unknown_category ", {}},
    {"ProgressEventsAreCategoryZeroWithoutReadingTheObject",
     [] {
       Owned progress = progressEvent("t");
       void* identifier = ABI(CSharp_AppTransferProgressEvent_SWIGUpcast)(progress.get());
       // The null handle is deliberate: the export must answer 0 without dereferencing it and
       // without reporting it. The same category is then read from a real event through the
       // identifier's exports.
       return std::to_string(ABI(CSharp_AppTransferProgressEvent_getEventCategory)(nullptr)) + " " +
              std::to_string(ABI(CSharp_AppTransferEventIdentifier_getEventCategory)(identifier)) + " " +
              text(ABI(CSharp_AppTransferEventIdentifier_getEventCategoryAsString)(identifier));
     },
     "0 0 progress", {}},
    {"NewIdentifierHasCategoryZeroAndNoMonitorId",
     [] {
       Owned identifier(ABI(CSharp_new_AppTransferEventIdentifier__SWIG_0)(transferId("t").get()),
                        ABI(CSharp_delete_AppTransferEventIdentifier));
       // The brackets make an empty monitor id visible in the result.
       return std::to_string(ABI(CSharp_AppTransferEventIdentifier_getEventCategory)(identifier.get())) + " [" +
              text(ABI(CSharp_AppTransferEventIdentifier_getMonitorId)(identifier.get())) + "]";
     },
     "0 []", {}},
    {"TransferIdEqualityIsExact",
     [] {
       const auto equal = [](const char* a, const char* b) {
         return std::to_string(ABI(CSharp_TransferId___eq__)(transferId(a).get(), transferId(b).get()));
       };
       // One digit for each pair: 0 as case matters, 1 for two empty ids, 1 for identical ids, 0
       // as a trailing space counts. That gives "0110".
       return equal("abc", "ABC") + equal("", "") + equal("abc", "abc") + equal("abc", "abc ");
     },
     "0110", {}},
    {"GetTransferIdIsTheSameHandleOnEveryCall",
     [] {
       Owned event = transferEvent("t-1", 1);
       void* identifier = ABI(CSharp_AppTransferEvent_SWIGUpcast)(event.get());
       // This handle points into the event and is not wrapped in Owned: the event keeps ownership,
       // and freeing it here would release it twice. It is valid only while the event lives.
       void* first = ABI(CSharp_AppTransferEventIdentifier_getTransferId)(identifier);
       void* second = ABI(CSharp_AppTransferEventIdentifier_getTransferId)(identifier);
       return std::string(first == second ? "same " : "different ") + text(ABI(CSharp_TransferId_toString)(first));
     },
     "same t-1", {}},
    {"PercentCompleteCrossesAsOneByte",
     [] {
       // The call inside decltype is never executed, only its type is examined, so the null
       // argument does no harm. A wider or signed return type stops the build.
       static_assert(std::is_same_v<decltype(CSharp_AppTransferProgressEvent_getPercentComplete(nullptr)), std::uint8_t>,
                     "one unsigned byte");
       Owned progress = progressEvent("t");
       // 255 is the largest value a byte holds. It has to come back unchanged, neither limited to
       // 100 nor turned into -1.
       ABI(CSharp_AppTransferProgressEvent_setPercentComplete)(progress.get(), 255);
       return std::to_string(ABI(CSharp_AppTransferProgressEvent_getPercentComplete)(progress.get()));
     },
     "255", {}},
    {"ProgressNumbersAreEachTheirOwnAndStartAtZero",
     [] {
       Owned progress = progressEvent("t");
       void* p = progress.get();
       // The five starting values are added up and printed as one number, the leading 0 of the
       // result.
       std::string out = std::to_string(ABI(CSharp_AppTransferProgressEvent_getBytesTransferred)(p) +
                                        ABI(CSharp_AppTransferProgressEvent_getTotalBytes)(p) +
                                        ABI(CSharp_AppTransferProgressEvent_getEstTimeRemaining)(p) +
                                        ABI(CSharp_AppTransferProgressEvent_getTransferRate)(p) +
                                        ABI(CSharp_AppTransferProgressEvent_getPercentComplete)(p));
       // The three values need more than 32 bits and differ from one another. Cut to 32 bits each
       // would be 0, and a getter reading its neighbour's field would print the wrong digit.
       // Shifted down by 40 again they read 1, 2 and 3.
       ABI(CSharp_AppTransferProgressEvent_setBytesTransferred)(p, 1ull << 40);
       ABI(CSharp_AppTransferProgressEvent_setTotalBytes)(p, 2ull << 40);
       ABI(CSharp_AppTransferProgressEvent_setEstTimeRemaining)(p, 3ull << 40);
       // The largest 64-bit value, printed unshifted, shows that no bit is lost and no sign
       // appears.
       ABI(CSharp_AppTransferProgressEvent_setTransferRate)(p, UINT64_MAX);
       return out + " " + std::to_string(ABI(CSharp_AppTransferProgressEvent_getBytesTransferred)(p) >> 40) + " " +
              std::to_string(ABI(CSharp_AppTransferProgressEvent_getTotalBytes)(p) >> 40) + " " +
              std::to_string(ABI(CSharp_AppTransferProgressEvent_getEstTimeRemaining)(p) >> 40) + " " +
              std::to_string(ABI(CSharp_AppTransferProgressEvent_getTransferRate)(p));
     },
     "0 1 2 3 18446744073709551615", {}},
    {"OtherStatsCopyAll27CountersBothWays",
     [] {
       // Counting from 2 to the power 33 puts every counter beyond 32 bits, so a copy that kept
       // only the low halves would match none of them.
       const transfer_progress_stats stats = numberedStats(1ull << 33);
       Owned progress = progressEvent("t");
       // The export takes a pointer to non-const, hence the cast; the numbers in stats are
       // compared again below and must not have changed.
       ABI(CSharp_AppTransferProgressEvent_setOtherStats)(progress.get(), const_cast<transfer_progress_stats*>(&stats));
       Owned copy(ABI(CSharp_new_AppTransferProgressEvent__SWIG_1)(progress.get()), ABI(CSharp_delete_AppTransferProgressEvent));
       Owned target = progressEvent("u");
       ABI(CSharp_AppTransferProgressEvent___assign__)(target.get(), progress.get());
       // The four counts are for the event that was set, its copy, the event assigned from it, and
       // a fresh event compared with all zeros. The last one shows that the counters start at 0
       // instead of holding leftover memory.
       return std::to_string(equalCounters(progress.get(), stats)) + " " + std::to_string(equalCounters(copy.get(), stats)) +
              " " + std::to_string(equalCounters(target.get(), stats)) + " " +
              std::to_string(equalCounters(progressEvent("v").get(), transfer_progress_stats{}));
     },
     "27 27 27 27", {}},
    {"SessionEvent",
     [] {
       Owned event(ABI(CSharp_new_SessionEvent__SWIG_1)(1, "s-1"), ABI(CSharp_delete_SessionEvent));
       Owned bare(ABI(CSharp_new_SessionEvent__SWIG_0)(0), ABI(CSharp_delete_SessionEvent));
       std::string out = std::to_string(ABI(CSharp_SessionEvent_getState)(event.get())) + " " +
                         text(ABI(CSharp_SessionEvent_getSessionId)(event.get())) + " [" +
                         text(ABI(CSharp_SessionEvent_getSessionId)(bare.get())) + "] ";
       // The new values travel from bare to its copy and then by assignment into event, so the
       // final "7 s-2" shows that setters, copy constructor and assignment all carry both fields.
       ABI(CSharp_SessionEvent_setState)(bare.get(), 7);
       ABI(CSharp_SessionEvent_setSessionId)(bare.get(), "s-2");
       Owned copy(ABI(CSharp_new_SessionEvent__SWIG_2)(bare.get()), ABI(CSharp_delete_SessionEvent));
       void* assigned = ABI(CSharp_SessionEvent___assign__)(event.get(), copy.get());
       return out + std::to_string(ABI(CSharp_SessionEvent_getState)(event.get())) + " " +
              text(ABI(CSharp_SessionEvent_getSessionId)(event.get())) + (assigned == event.get() ? " same handle" : " new handle");
     },
     "1 s-1 [] 7 s-2 same handle", {}},
    {"SystemStatusEvent",
     [] {
       Owned event(ABI(CSharp_new_SystemStatusEvent__SWIG_1)("paused"), ABI(CSharp_delete_SystemStatusEvent));
       Owned copy(ABI(CSharp_new_SystemStatusEvent__SWIG_0)(event.get()), ABI(CSharp_delete_SystemStatusEvent));
       ABI(CSharp_SystemStatusEvent_setStatus)(event.get(), "resumed");
       // The copy is read after its source changed to "resumed" and before the assignment
       // overwrites it. "paused" here proves that the copy holds its own text.
       const std::string copied = text(ABI(CSharp_SystemStatusEvent_getStatus)(copy.get()));
       void* assigned = ABI(CSharp_SystemStatusEvent___assign__)(copy.get(), event.get());
       return copied + " " + text(ABI(CSharp_SystemStatusEvent_getStatus)(copy.get())) +
              (assigned == copy.get() ? " same handle" : " new handle");
     },
     "paused resumed same handle", {}},
    {"BoolValuesAreTheWordTrueInAnyCase",
     [] {
       Owned message = command();
       const char* values[] = {"TRUE", "tRuE", "true", "1", "yes", "true ", ""};
       std::string out;
       for (const char* value : values) {
         // Each pass overwrites the same key, so the previous value must not linger. The three
         // spellings of true give 1; "1", "yes", "true " with its trailing space, and "" give 0,
         // hence "1110000".
         ABI(CSharp_UserCommandMessage_setValue)(message.get(), "key", value);
         out += std::to_string(ABI(CSharp_UserCommandMessage_getBoolValue)(message.get(), "key"));
       }
       return out + " absent:" + std::to_string(ABI(CSharp_UserCommandMessage_getBoolValue)(message.get(), "absent"));
     },
     "1110000 absent:0", {}},
    {"SetBoolValueWritesTheWord",
     [] {
       Owned message = command();
       ABI(CSharp_UserCommandMessage_setBoolValue)(message.get(), "off", 0);
       // 2 instead of 1, to show that any nonzero number is taken as true and stored as the word,
       // not as the digit.
       ABI(CSharp_UserCommandMessage_setBoolValue)(message.get(), "on", 2);
       return text(ABI(CSharp_UserCommandMessage_getValue)(message.get(), "off")) + " " +
              text(ABI(CSharp_UserCommandMessage_getValue)(message.get(), "on")) + " [" +
              text(ABI(CSharp_UserCommandMessage_getValue)(message.get(), "absent")) + "]";
     },
     "false true []", {}},
    {"NewCommandsGetDifferentVersion4Ids",
     [] {
       // The command is a temporary that is gone after this line; its id survives because text
       // returns a string of its own.
       const std::string first = text(ABI(CSharp_UserCommandMessage_getId)(command().get()));
       Owned typed(ABI(CSharp_new_UserCommandMessage__SWIG_1)(9), ABI(CSharp_delete_UserCommandMessage));
       const std::string second = text(ABI(CSharp_UserCommandMessage_getId)(command().get()));
       const std::string third = text(ABI(CSharp_UserCommandMessage_getId)(typed.get()));
       // All three pairs are compared, since first differing from second and second from third
       // says nothing about first and third.
       return std::string(isVersion4Uuid(first) && isVersion4Uuid(second) && isVersion4Uuid(third) ? "v4 " : "not v4 ") +
              (first != second && second != third && first != third ? "different" : "equal");
     },
     "v4 different", {}},
    {"AssignmentCopiesEveryFieldAndReturnsTheSameHandle",
     [] {
       Owned source(ABI(CSharp_new_UserCommandMessage__SWIG_1)(5), ABI(CSharp_delete_UserCommandMessage));
       ABI(CSharp_UserCommandMessage_setPayload)(source.get(), "{}");
       ABI(CSharp_UserCommandMessage_setStatus)(source.get(), "ok");
       ABI(CSharp_UserCommandMessage_setValue)(source.get(), "k", "v");
       Owned target = command();
       // An entry the source does not have. "entries:1" after the assignment means that the map
       // was replaced; a merge would leave 2.
       ABI(CSharp_UserCommandMessage_setValue)(target.get(), "gone", "x");
       void* assigned = ABI(CSharp_UserCommandMessage___assign__)(target.get(), source.get());
       // Assigning the message to itself must change nothing. An assignment that emptied the
       // target before copying would lose the fields checked below.
       ABI(CSharp_UserCommandMessage___assign__)(target.get(), target.get());
       void* t = target.get();
       Map map(ABI(CSharp_UserCommandMessage_getPayloadMap)(t));
       return std::string(assigned == t ? "same handle " : "new handle ") +
              (text(ABI(CSharp_UserCommandMessage_getId)(t)) == text(ABI(CSharp_UserCommandMessage_getId)(source.get()))
                   ? "same id "
                   : "other id ") +
              std::to_string(ABI(CSharp_UserCommandMessage_getUserCommandType)(t)) + " " +
              text(ABI(CSharp_UserCommandMessage_getPayload)(t)) + " " + text(ABI(CSharp_UserCommandMessage_getStatus)(t)) +
              " entries:" + std::to_string(ABI(CSharp_StringMap_size)(map.get())) + " k=" +
              text(ABI(CSharp_UserCommandMessage_getValue)(t, "k"));
     },
     "same handle same id 5 {} ok entries:1 k=v", {}},
    {"TypeNames",
     [] {
       Owned message = command();
       std::string out = std::to_string(ABI(CSharp_UserCommandMessage_getUserCommandType)(message.get())) + ":" +
                         text(ABI(CSharp_UserCommandMessage_getUserCmdTypeAsString)(message.get()));
       // Any number is stored as given, even a negative one, and only the name falls back: 4 and
       // -5 read back as themselves but are called "Unknown Type", while 9 is "Quit". A new
       // command starts at 43.
       for (std::int32_t type : {4, 9, -5}) {
         ABI(CSharp_UserCommandMessage_setUserCommandType)(message.get(), type);
         out += " " + std::to_string(ABI(CSharp_UserCommandMessage_getUserCommandType)(message.get())) + ":" +
                text(ABI(CSharp_UserCommandMessage_getUserCmdTypeAsString)(message.get()));
       }
       return out;
     },
     "43:UNDEFINED 4:Unknown Type 9:Quit -5:Unknown Type", {}},
    {"PayloadMapIsCopiedInAndOut",
     [] {
       Owned message = command();
       Map given = makeMap({{"a", "1"}, {"b", "2"}});
       ABI(CSharp_UserCommandMessage_setPayloadMap)(message.get(), given.get());
       // Changes the caller's map after it was handed over; the message must still answer "1" for
       // "a".
       ABI(CSharp_StringMap_setitem)(given.get(), "a", "changed");
       Map taken(ABI(CSharp_UserCommandMessage_getPayloadMap)(message.get()));
       // Empties the map that was handed out; the second fetch must still find 2 entries. The "12"
       // in the result is the values "1" and "2" side by side.
       ABI(CSharp_StringMap_Clear)(taken.get());
       Map again(ABI(CSharp_UserCommandMessage_getPayloadMap)(message.get()));
       return text(ABI(CSharp_UserCommandMessage_getValue)(message.get(), "a")) +
              text(ABI(CSharp_UserCommandMessage_getValue)(message.get(), "b")) + " entries:" +
              std::to_string(ABI(CSharp_StringMap_size)(again.get()));
     },
     "12 entries:2", {}},
    {"NullOthersAreReportedByTheRecordsName",
     [] {
       Owned id = transferId("t");
       Owned event = transferEvent("t", 1);
       Owned progress = progressEvent("t");
       Owned message = command();
       // A braced list is evaluated from left to right, so the reports come in the order written
       // here and can be compared with the expected list. Function arguments would give no such
       // guarantee. Pointers and the one numeric result are all held as integers, so each neutral
       // result prints as 0, nine in total.
       const std::uintptr_t results[] = {
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_TransferId__SWIG_1)(nullptr)),
           static_cast<std::uintptr_t>(ABI(CSharp_TransferId___eq__)(id.get(), nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_SessionEvent__SWIG_2)(nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_SystemStatusEvent__SWIG_0)(nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_AppTransferEventIdentifier__SWIG_1)(nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_AppTransferEvent___assign__)(event.get(), nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_AppTransferProgressEvent__SWIG_1)(nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_UserCommandMessage___assign__)(message.get(), nullptr)),
           reinterpret_cast<std::uintptr_t>(ABI(CSharp_new_AppTransferEvent__SWIG_0)(nullptr, 1)),
       };
       // These two setters return nothing, so they add no digit to the result, only the last two
       // of the eleven expected reports.
       ABI(CSharp_AppTransferProgressEvent_setOtherStats)(progress.get(), nullptr);
       ABI(CSharp_UserCommandMessage_setPayloadMap)(message.get(), nullptr);
       std::string out;
       for (std::uintptr_t result : results) out += std::to_string(result);
       // The event's text is read at the end to show that the refused assignment left its fields
       // as they were in a new event.
       return out + " " + eventTexts(event.get());
     },
     "000000000 bytesTransferred=0 code=0",
     {Report::argumentNull("TransferId const & type is null"), Report::argumentNull("TransferId const & type is null"),
      Report::argumentNull("SessionEvent const & type is null"),
      Report::argumentNull("SystemStatusEvent const & type is null"),
      Report::argumentNull("AppTransferEventIdentifier const & type is null"),
      Report::argumentNull("AppTransferEvent const & type is null"),
      Report::argumentNull("AppTransferProgressEvent const & type is null"),
      Report::argumentNull("UserCommandMessage const & type is null"),
      Report::argumentNull("TransferId const & type is null"),
      Report::argumentNull("transfer_progress_stats const & type is null"), Report::argumentNull(kMapNull)}},
};

class RecordsTest : public AbiTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordsTest, Case) {
  const RecordCase& c = GetParam();
  // The case has to run before the reports are read, as its calls make them. Both checks are
  // EXPECT, so a wrong text does not hide a wrong report.
  EXPECT_EQ(c.run(), c.result);
  EXPECT_EQ(reports(), c.reports);
}

// The case's name becomes part of the test's name, so it must be unique in the table and consist
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Records, RecordsTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace userlib_test
