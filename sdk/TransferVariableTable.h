#pragma once
// The engine property table of one transfer: every engine property of the transfer, under its full
// key ("com.tessarin.interactivetransfer.engine." + suffix), as the engine reads it.
//
// The table lives as long as the transfer and keeps every value written into it: setting the same
// key again replaces the value, and nothing here removes a key. set, setAll and setServers ignore an
// empty key or an empty value, so an empty text never wipes a value written before.
//
// Files travel as one text: each name followed by the three characters '\', '\', 'n' (the last name
// too). splitFiles is the exact inverse and reads the text with the engine's own reader of the files
// property (prop_next_files_entry): an entry ends at the first three-character separator after its
// first character, else at a two-character "\n", else at a line feed; empty entries are skipped.
// Because every name is followed by a three-character separator, a name holding "\n" (a folder
// "\new") is never cut at it, and a separator at the start of an entry belongs to the name, so a UNC
// path ("\\nas01\share") comes back whole. A name that holds "\\n" after its first character, or a line
// feed (neither occurs in a Windows path), cannot be carried.
//
// Locking: the engine table takes its own lock for every operation; the caller's thread must be an
// engine thread or registered with the engine (sys_thread_register), else nothing is stored or found.

#include <map>
#include <string>
#include <vector>

struct prop_table;

namespace Plx {

class VariableTable {
 public:
  virtual ~VariableTable() = default;
};

class TransferVariableTable : public VariableTable {
 public:
  // std::bad_alloc when the engine cannot make a table.
  TransferVariableTable();
  TransferVariableTable(const TransferVariableTable&) = delete;
  TransferVariableTable& operator=(const TransferVariableTable&) = delete;
  ~TransferVariableTable() override;

  void set(const std::string& key, const std::string& value);
  // Sets the value, or removes the property when the value is empty.
  void replace(const std::string& key, const std::string& value);
  // The empty text when the property does not exist.
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const;
  void setAll(const std::map<std::string, std::string>& properties);
  // Property servers, when the text is not empty.
  void setServers(const std::string& json);
  // Property mode: "RECEIVE" for a download, "SEND" for an upload.
  void setMode(bool download);
  // Property files, joined as above, only when it does not exist yet and the list is not empty.
  void setFiles(const std::vector<std::string>& files);

  // A new table for the engine (prop_table_copy: no servers or file_crypt_config, line breaks of
  // multi-line values escaped); the engine frees it.
  prop_table* copyTable() const;
  // The table itself, lent to the engine session.
  prop_table* table() const { return table_; }

  static std::string joinFiles(const std::vector<std::string>& files);
  static std::vector<std::string> splitFiles(const std::string& text);

 private:
  prop_table* table_;
};

}  // namespace Plx
