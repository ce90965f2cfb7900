// Writing a file so that no reader ever sees it half written: the text goes to a new file beside
// the target, which a rename (or a link, for an exclusive create) then puts in place.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace mervane {

// Writes all of `text` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::string_view text);

// Creates a new, empty file beside `target` (exclusively, `mode` less the umask, close-on-exec)
// and returns its descriptor, or -errno. `created` receives its path.
int create_sibling(const std::filesystem::path& target, std::filesystem::path& created, unsigned mode = 0666);

}  // namespace mervane
