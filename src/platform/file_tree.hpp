#pragma once
// Removal of a folder's whole content without ever following a link out of it.

namespace orbin::platform {

// Removes everything inside the open folder `fd` (taken over and closed). Links are unlinked,
// never followed, and a folder is entered only through a descriptor opened without following
// one, so a folder swapped for a link part-way cannot lead the removal elsewhere. Answers 0
// or the errno of the first failure.
int remove_contents(int fd);

}  // namespace orbin::platform
