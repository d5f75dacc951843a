#include "service/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

void WriteTextToFile(const std::string& file, const std::string& bytes, bool append) {
  // A link in the file's place is refused, never followed.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0640);
  if (fd < 0)
    throw std::runtime_error("Cannot open file \"" + file + "\". " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot write file \"" + file + "\". " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    throw std::runtime_error("Cannot write file \"" + file + "\". " + std::strerror(errno));
  }
}
