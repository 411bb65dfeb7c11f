#pragma once
// Listing an open folder, and removal of a folder's whole content without ever following a
// link out of it.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbin::platform {

struct FolderEntry {
  std::string name;
  unsigned char type;  // dirent's d_type: DT_UNKNOWN where the file system does not say
};

// The entries of the open folder `fd` (left open: it is read through a duplicate) in the
// system's order, without "." and "..". A read failing part-way keeps what was read.
Result<std::vector<FolderEntry>> list_entries(int fd);

// Removes everything inside the open folder `fd` (taken over and closed). Links are unlinked,
// never followed, and a folder is entered only through a descriptor opened without following
// one, so a folder swapped for a link part-way cannot lead the removal elsewhere. Answers 0
// or the errno of the first failure.
int remove_contents(int fd);

}  // namespace orbin::platform
