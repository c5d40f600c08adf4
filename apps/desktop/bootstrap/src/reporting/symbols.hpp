#pragma once
// Frame names of code addresses, read from the symbol tables of the loaded objects.

#include <span>
#include <string>
#include <vector>

namespace orvane::reporting {

// For each address, the demangled name of the function or object whose symbol covers it, or an
// empty text. Each call reads the tables afresh and keeps nothing: the loader's lock is held only
// to list the loaded objects, and the files are mapped for the lookup and let go of at once. A
// table is read only from the file the process has mapped (the same device and inode); an object
// whose path now names another file, or something other than a regular file, gives no names.
// The call never waits on what stands at a path.
std::vector<std::string> symbol_names(std::span<const void* const> addresses);

}  // namespace orvane::reporting
