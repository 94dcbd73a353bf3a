// The host's string-table service: reads the descriptor an effect hands over, serves each
// entry's text (a translation when one was loaded, else the default after the key's "="),
// and checks that tables are opened, read and closed as they should be.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/string_table_records.h"

namespace kvhost {

struct StringTable {
  std::string tag;
  std::vector<std::string> keys;   // entry n's key, without "=" and default
  std::vector<std::string> texts;  // what GetString serves for entry n
  int32_t closingEntries = 0;      // entries with a null key (the array's end)
  bool open = true;
};

class StringTables {
 public:
  // Reads a translations file: lines "index=text" or "$$$/key=text"; blank lines and lines
  // starting with '#' are skipped; "\n" in a text is a line break. Returns "" or an error line.
  std::string LoadTranslations(const std::string& path);
  void SetTranslation(const std::string& indexOrKey, const std::string& text);

  // Opens the table of `descriptor`. Returns the table or null with a reason in *error.
  StringTable* Open(const kv::StringTableDescriptor* descriptor, std::string* error);
  // The table behind a handle the effect passes back, or null when it is not one of ours.
  StringTable* Find(const void* handle);
  // The text of `index`, or null (with *error) when the table or index is not valid.
  const char* Get(const void* handle, int32_t index, std::string* error);
  // Returns "" or why the handle could not be closed.
  std::string Close(const void* handle);
  int32_t OpenCount() const;
  const StringTable* Last() const { return tables_.empty() ? nullptr : tables_.back().get(); }

 private:
  std::map<std::string, std::string> translations_;
  // Closed tables stay allocated so a stale handle is recognised and texts never dangle.
  std::vector<std::unique_ptr<StringTable>> tables_;
};

}  // namespace kvhost
