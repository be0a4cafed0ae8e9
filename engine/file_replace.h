// Publishing new files safely: unique temporary names and rename-then-sync.
//
// Every new segment file is written completely under a temp_name() and moved onto its final
// name by atomic_rename(), so a reader opening the final name gets the old or the new file,
// never a mixture. All functions may be called from any thread.
#pragma once

#include <string>

namespace ghnsw_mgr {

// base + suffix + "." + pid + "." + nanoseconds since the epoch (system clock). Uniqueness rests
// on the pid and the clock; the name is not checked for existence.
std::string temp_name(const std::string& base, const std::string& suffix);

// `name` in the directory of `path`: path up to and including its last '/', then name (name
// alone when path has no '/'). Builds put their spill files beside the collection this way.
std::string beside(const std::string& path, const std::string& name);

// rename(from, to), then fsync of to's directory. Throws std::runtime_error
// "atomic_rename failed: <from> -> <to> (errno <e>: <strerror>)" when the rename fails, and the
// error of fsync_parent_dir when the sync fails (the file is in place then).
void atomic_rename(const std::string& from, const std::string& to);
// The rename alone, with the same error: a caller that must tell a rename that did not happen
// from one whose directory sync failed syncs afterwards itself.
void rename_file(const std::string& from, const std::string& to);

}  // namespace ghnsw_mgr
