#include "output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace icvconv {

namespace {

// The temporary file a signal handler must remove. Only one exists at a
// time; the name is written before 'armed' is set.
char pending_temp[4096];
volatile std::sig_atomic_t armed = 0;

// The signals whose default action ends the process, less SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which icvconv ignores so
// that a write past the file-size limit fails and is reported as such. The
// real-time signals end it too.
const int fatal_signals[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

extern "C" void remove_temp_and_reraise(int sig) {
  if (armed) {
    ::unlink(pending_temp);
    armed = 0;
  }
  // Blocked until the handler returns; then the default action ends the
  // process as the signal would have (a fault that recurs does the same).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Handles sig from now on unless the caller had it ignored or a handler of
// this process (a sanitizer run-time's) already takes it.
void take_over(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 ||
      (old.sa_handler != SIG_DFL &&
       old.sa_handler != remove_temp_and_reraise)) {
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = remove_temp_and_reraise;
  sigfillset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void arm(const std::string &temp) {
  if (temp.size() >= sizeof pending_temp) {
    return;
  }
  std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
  armed = 1;
  for (const int sig : fatal_signals) {
    take_over(sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    take_over(sig);
  }
}

void disarm() { armed = 0; }

bool write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte *data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

bool fd_sink::write(std::span<const std::byte> bytes) {
  return write_all(fd_, bytes);
}

replacing_file::~replacing_file() { abandon(); }

replacing_file::open_error replacing_file::open(const std::string &target) {
  target_ = target;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const int stat_error = exists ? 0 : errno;
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return open_error::target;
    }
    fd_ = fd;
    direct_ = true;
    return open_error::none;
  }
  // Renaming a file over one its user may not write would replace it all
  // the same (the directory's rights decide a rename): refused, as cp does.
  if (exists && ::access(target.c_str(), W_OK) != 0) {
    return open_error::target;
  }
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Renaming onto the link would replace the link itself. Creating the
    // file a dangling link names is refused: the link may point anywhere.
    if (!exists) {
      errno = stat_error; // ENOENT, or a loop of links (ELOOP)
      return stat_error == ENOENT ? open_error::dangling_link
                                  : open_error::target;
    }
    char *resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) {
      return open_error::target;
    }
    target_ = resolved;
    std::free(resolved);
  }
  const auto slash = target_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // "." + base + suffix, with base cut short where that would pass the
  // directory's limit on a name: the target's name fits, so the temporary's
  // must, and the letters mkostemp fills in keep it unique.
  const std::string_view suffix = ".icvconv-XXXXXX";
  long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) {
    name_max = NAME_MAX;
  }
  const auto limit = static_cast<std::size_t>(name_max);
  const std::size_t room =
      limit > 1 + suffix.size() ? limit - 1 - suffix.size() : 0;
  std::string tmpl = dir + "." + base.substr(0, room) + std::string(suffix);
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return exists ? open_error::temporary : open_error::target;
  }
  fd_ = fd;
  temp_ = tmpl;
  arm(temp_);
  return open_error::none;
}

bool replacing_file::write(std::span<const std::byte> bytes) {
  return write_all(fd_, bytes);
}

bool replacing_file::commit() {
  if (direct_) {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }
  // The replacement keeps the target's owner, group and mode; a new file
  // gets what the umask allows. The owner is given first, since a change
  // of owner clears the set-ID bits.
  struct stat st {};
  mode_t mode;
  if (::stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away: it stays the caller's, in the
      // target's group where the caller belongs to it. Set-ID bits would
      // now grant the caller's rights instead of the target owner's.
      if (::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The caller's group stays as well.
      }
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    }
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd_, mode) == 0 && ::fsync(fd_) == 0;
  int err = errno;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) {
    disarm();
    temp_.clear();
    return true;
  }
  abandon();
  errno = err;
  return false;
}

void replacing_file::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    disarm();
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

} // namespace icvconv
