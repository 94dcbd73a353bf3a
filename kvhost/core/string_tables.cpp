// The string-table service behind OpenStringTable, GetString and CloseStringTable.
// Owns the tables and the loaded translations; knows nothing of the host's other services.
#include "kvhost/core/string_tables.h"

#include <cstring>
#include <fstream>

namespace kvhost {
namespace {

// Turns a plugin's array of "key=text" entries into a table of strings fetched by index, with
// translations laid over the built-in text. Translations are looked up while a table is being
// opened, so they must be loaded or set before Open; later ones don't reach tables already built.
// The table's address serves as its handle, and Get and Close check it against the stored tables
// before using it.
constexpr uint64_t MaxEntries = 4096;
constexpr size_t MaxKeyLength = 64 * 1024;

// Only a backslash followed by n is converted; any other backslash stays as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Stops at the first malformed line, but translations set from the lines before it stay in force.
std::string StringTables::LoadTranslations(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open translations file " + path;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
      return path + ":" + std::to_string(lineNo) + ": expected index=text or key=text";
    // Splits at the first '=', so the text may itself contain more of them.
    SetTranslation(line.substr(0, eq), Unescape(line.substr(eq + 1)));
  }
  return {};
}

// Indices and keys share one map, and a later setting replaces an earlier one.
void StringTables::SetTranslation(const std::string& indexOrKey, const std::string& text) {
  translations_[indexOrKey] = text;
}

StringTable* StringTables::Open(const kv::StringTableDescriptor* d, std::string* error) {
  if (d == nullptr || d->entries == nullptr || d->tag == nullptr) {
    *error = "OpenStringTable: descriptor, tag or entries missing";
    return nullptr;
  }
  if (d->count == 0 || d->count > MaxEntries) {
    *error = "OpenStringTable: implausible entry count " + std::to_string(d->count);
    return nullptr;
  }
  auto table = std::make_unique<StringTable>();
  // The tag is read up to 16 bytes, so it needs no terminator within them.
  table->tag = std::string(d->tag, ::strnlen(d->tag, 16));
  for (uint64_t i = 0; i < d->count; ++i) {
    const kv::StringEntry& e = d->entries[i];
    if (e.key == nullptr) {
      ++table->closingEntries;
      continue;
    }
    // Null keys may only trail, which keeps i equal to the entry's position in texts.
    if (table->closingEntries > 0) {
      *error = "OpenStringTable: a keyed entry follows the closing entry";
      return nullptr;
    }
    const std::string entry(e.key, ::strnlen(e.key, MaxKeyLength));
    const size_t eq = entry.find('=');
    // Without '=', eq is npos and the whole entry becomes the key, with empty text.
    std::string key = entry.substr(0, eq);
    std::string text = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    const auto byIndex = translations_.find(std::to_string(i));
    const auto byKey = translations_.find(key);
    if (byKey != translations_.end()) text = byKey->second;
    // Applied last, so an index translation beats a key one: for entry 2, "2=Blur" wins.
    if (byIndex != translations_.end()) text = byIndex->second;
    table->keys.push_back(std::move(key));
    table->texts.push_back(std::move(text));
  }
  tables_.push_back(std::move(table));
  return tables_.back().get();
}

StringTable* StringTables::Find(const void* handle) {
  for (auto& t : tables_)
    if (t.get() == handle) return t.get();
  return nullptr;
}

const char* StringTables::Get(const void* handle, int32_t index, std::string* error) {
  StringTable* t = Find(handle);
  if (t == nullptr || !t->open) {
    *error = t == nullptr ? "GetString: not a string table handle" : "GetString: table is closed";
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= t->texts.size()) {
    *error = "GetString: no entry " + std::to_string(index);
    return nullptr;
  }
  return t->texts[static_cast<size_t>(index)].c_str();
}

std::string StringTables::Close(const void* handle) {
  StringTable* t = Find(handle);
  if (t == nullptr) return "CloseStringTable: not a string table handle";
  if (!t->open) return "CloseStringTable: table closed twice";
  // The table stays stored, so text pointers from Get remain valid and a second close can be told
  // from an unknown handle.
  t->open = false;
  return {};
}

int32_t StringTables::OpenCount() const {
  int32_t n = 0;
  for (const auto& t : tables_) n += t->open ? 1 : 0;
  return n;
}

}  // namespace kvhost
