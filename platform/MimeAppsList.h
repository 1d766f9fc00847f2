#pragma once
// Editing the text of a "mimeapps.list" file (the desktop's choice of the application for each MIME
// type and URL scheme), so that the application can name itself the default handler of its URL scheme
// and take that back again, without touching anything else in the user's file.
//
// The file is a desktop-entry style key file: "[Group]" header lines, "key=value" lines (blanks around
// "=" allowed), comments ("#") and blank lines. The defaults are the entries of the group
// "[Default Applications]"; a value is a list of desktop entry ids, each followed by ";" (the last one
// may lack it). Both functions change only the entries of `mimeType` in that group (in every copy of
// the group, should the file hold several) and give every other line back byte for byte, in its order;
// lines may end with "\n" or "\r\n". Neither throws.

#include <string>

namespace platform {

// `text` with `desktopId` as the one default of `mimeType`: the first entry of the type becomes
// "<mimeType>=<desktopId>;" and further ones go; without an entry the line follows the group's header,
// and without the group, the group is added at the end.
std::string withDefaultApplication(const std::string& text, const std::string& mimeType, const std::string& desktopId);

// `text` with `desktopId` taken out of the defaults of `mimeType`; an entry left without ids goes.
// The same text when no entry names it.
std::string withoutDefaultApplication(const std::string& text, const std::string& mimeType,
                                      const std::string& desktopId);

}  // namespace platform
