/*
 * Checks two text transformations on the content of a mimeapps.list file: one makes an application
 * the default for a type, the other takes it away again. Both get the whole text and return the
 * whole new text, so a table of before and after texts covers them without touching a disk.
 * Everything outside the entry concerned has to come back byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/MimeAppsList.h"

namespace {

const char* const kType = "x-scheme-handler/tesclient";
const char* const kId = "tessarin-tesclient.desktop";

TEST(MimeAppsList, ChangesOnlyTheDefaultOfTheType) {
  // Both results start from the same input; the removal is not run on the output of the setting.
  struct Case {
    const char* name;
    std::string before;
    std::string withDefault;
    std::string withoutDefault;  // of `before`
  };
  // Setting and removing differ in reach. Setting replaces the whole handler list and drops the
  // entry from later copies of the group, so b.desktop goes too. Removing takes out only the given
  // id: "tessarin-tesclient.desktop;b.desktop;" becomes "b.desktop;", and an entry naming only
  // other.desktop stays as it was, blanks included.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n", ""},
      {"no defaults group, no final line feed", "[Added Associations]\ntext/plain=a.desktop;",
       "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/tesclient=tessarin-tesclient.desktop;\n",
       "[Added Associations]\ntext/plain=a.desktop;"},
      {"entry follows the header; other groups and look-alike types untouched",
       "# mine\n[Default Applications]\ntext/html=f.desktop;\nx-scheme-handler/tesclientx=x.desktop;\n\n"
       "[Added Associations]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n",
       "# mine\n[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\ntext/html=f.desktop;\n"
       "x-scheme-handler/tesclientx=x.desktop;\n\n"
       "[Added Associations]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=f.desktop;\nx-scheme-handler/tesclientx=x.desktop;\n\n"
       "[Added Associations]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n"},
      {"another handler is replaced in place; CRLF lines, blanks around '='",
       "[Default Applications]\r\nx-scheme-handler/tesclient = other.desktop;\r\ntext/html=f.desktop;\r\n",
       "[Default Applications]\r\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\r\ntext/html=f.desktop;\r\n",
       "[Default Applications]\r\nx-scheme-handler/tesclient = other.desktop;\r\ntext/html=f.desktop;\r\n"},
      {"every copy of the group: the first keeps the entry",
       "[Default Applications]\nx-scheme-handler/tesclient=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/tesclient=tessarin-tesclient.desktop;b.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n[Default Applications]\n",
       "[Default Applications]\nx-scheme-handler/tesclient=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/tesclient=b.desktop;\n"},
      {"ours alone, unterminated last line", "[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop",
       "[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\n", "[Default Applications]\n"},
  };
  for (const Case& c : cases) {
    const std::string set = platform::withDefaultApplication(c.before, kType, kId);
    EXPECT_EQ(set, c.withDefault) << c.name;
    // Setting the default a second time must change nothing, or repeated registration would keep
    // altering the file.
    EXPECT_EQ(platform::withDefaultApplication(set, kType, kId), set) << c.name;
    EXPECT_EQ(platform::withoutDefaultApplication(c.before, kType, kId), c.withoutDefault) << c.name;
  }
}

}  // namespace
