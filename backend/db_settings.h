#pragma once
// User preferences in the `settings` table: the two table operations and the extension list
// built on them. Workers and routes alike read settings through here.
#include <cstdint>
#include <string>
#include <vector>

namespace lr::settings {

// The stored value, or dflt when the key is absent. Creates the table when missing.
std::string get_setting(const std::string& key, const std::string& dflt = "0");
// Inserts or replaces the pair. Creates the table when missing.
void set_setting(const std::string& key, const std::string& value);
// Grows with every write through set_setting, so readers may cache what they derive from
// settings and still see a change at their very next use.
uint64_t generation();

// The 20 extensions backed up by default.
const std::vector<std::string>& default_exts();
// Trim Unicode white space, lower-case Unicode letters, drop empties, add the leading dot,
// drop entries over 16 characters (not bytes), drop repeats; first-seen order.
std::vector<std::string> normalize_exts(const std::vector<std::string>& entries);
// Splits a stored list at "," dropping empty pieces.
std::vector<std::string> split_exts(const std::string& stored);
// The current list; stores the normalised default list first when the stored one is empty.
std::vector<std::string> current_exts();

}  // namespace lr::settings
