// Configuration and name files read whole, but only regular files and only
// up to a size: a FIFO would hang the reader and /dev/zero never end.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace manager {

class file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole of the regular file at `path`, at most `limit` bytes; anything
// else (missing, unreadable, a directory, FIFO, socket or device, larger)
// is a file_error whose message starts with the path.
std::string read_regular_file(const std::string& path, size_t limit);

// Throws the same file_error unless `path` names a regular file, for a
// file that another library opens.
void require_regular_file(const std::string& path);

}  // namespace manager
