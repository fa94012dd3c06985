// Programs run by the tests in processes of their own: standard input fed
// from bytes or a descriptor, output and errors collected, the environment
// changed; and temporary directories and files for them to work in.
#ifndef ICV_TEST_SUBPROCESS_H
#define ICV_TEST_SUBPROCESS_H

#include "icv_bytes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace icv_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path &p, const bytes &b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char *>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

inline bytes read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// A fresh directory under the system's temporary directory, its name
// starting with `prefix`, removed with all it holds at scope end.
class temp_dir {
public:
  explicit temp_dir(const std::string &prefix = "icv-test") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX"));
    if (mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    }
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const fs::path &path() const { return path_; }
  // Writes `content` to the file `name` in it; returns the file's path.
  std::string file(const std::string &name, const bytes &content) const {
    const fs::path p = path_ / name;
    write_file(p, content);
    return p.string();
  }
  std::string operator/(const std::string &name) const {
    return (path_ / name).string();
  }
  std::vector<std::string> entries() const { return names(path_); }
  // The names in `dir`, sorted.
  static std::vector<std::string> names(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path path_;
};

struct run_result {
  int status = -1; // exit status, or 128 + signal
  int signal = 0;  // the signal that ended it, else 0
  bytes out;
  std::string err;
  long peak_rss_kib = 0; // the child's VmHWM when its input was all sent
};

struct run_options {
  bytes input;              // fed to standard input through a pipe
  std::size_t repeat = 1;   // ... this many times over
  std::size_t piece = 0;    // > 0: the pipe delivers at most this much a read
  bool discard_out = false; // standard output to /dev/null
  int piece_delay_ms = 0;   // pause after each piece
  int stdin_fd = -1;        // >= 0: standard input instead of input
  bool measure_memory = false;  // sample the child's peak resident memory
  bool stderr_tty = false;      // standard error is a terminal (a pty)
  std::vector<std::string> env; // NAME=value sets, NAME alone removes
  int stdout_fd = -1;           // >= 0: standard output instead of a pipe
  std::vector<int> closed;      // standard descriptors closed at the start
  int as_user = -1;          // >= 0 (the test runs as root): this uid and gid
  std::vector<gid_t> groups; // ... with these supplementary groups
};

inline void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Runs argv (argv[0] the program's path) with its standard streams as
// opts says and the test's environment changed by opts.env; returns once it
// has ended.
inline run_result run(const std::vector<std::string> &args,
                      const run_options &opts = {}) {
  signal(SIGPIPE, SIG_IGN); // a child that stops early closes its input
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  std::string pty_name;
  if (opts.stderr_tty) {
    // The terminal's master side replaces the read end of the stderr pipe.
    close(err[0]);
    err[0] = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(err[0], 0);
    EXPECT_EQ(grantpt(err[0]), 0);
    EXPECT_EQ(unlockpt(err[0]), 0);
    pty_name = ptsname(err[0]);
  }
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  for (const std::string &change : opts.env) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string &e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (change.find('=') != std::string::npos) {
      env.push_back(change);
    }
  }
  std::vector<char *> argv, envp;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (const auto &e : env) {
    envp.push_back(const_cast<char *>(e.c_str()));
  }
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(opts.stdin_fd >= 0 ? opts.stdin_fd : in[0], 0);
    if (opts.discard_out) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    } else if (opts.stdout_fd >= 0) {
      dup2(opts.stdout_fd, 1);
    } else {
      dup2(out[1], 1);
    }
    if (!pty_name.empty()) {
      close(err[1]);
      err[1] = open(pty_name.c_str(), O_RDWR | O_NOCTTY);
    }
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], opts.stdin_fd,
                   opts.stdout_fd}) {
      if (fd > 2) {
        close(fd);
      }
    }
    for (int fd : opts.closed) {
      close(fd);
    }
    if (opts.as_user >= 0) {
      const auto id = static_cast<uid_t>(opts.as_user);
      if (setgroups(opts.groups.size(), opts.groups.data()) != 0 ||
          setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        _exit(126);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  set_nonblocking(in[1]);
  run_result r;
  const std::size_t total =
      opts.stdin_fd >= 0 ? 0 : opts.input.size() * opts.repeat;
  std::size_t sent = 0;
  int win = in[1];
  bool out_open = true, err_open = true;
  std::vector<unsigned char> buf(65536);
  while (out_open || err_open) {
    if (win >= 0 && sent < total) {
      int queued = 0;
      if (opts.piece == 0 ||
          (ioctl(win, FIONREAD, &queued) == 0 && queued == 0)) {
        const std::size_t at = sent % opts.input.size();
        const std::size_t n = std::min(opts.input.size() - at,
                                       opts.piece ? opts.piece : 1u << 20);
        const ssize_t w = write(win, opts.input.data() + at, n);
        if (w > 0) {
          sent += static_cast<std::size_t>(w);
          if (opts.piece_delay_ms > 0) {
            usleep(static_cast<useconds_t>(opts.piece_delay_ms) * 1000);
          }
        } else if (w < 0 && errno == EPIPE) {
          sent = total; // the reader is gone
        }
      }
    }
    if (opts.measure_memory) {
      // Sampled while the child runs (a finished one has no memory left
      // to report); the buffers it needs are all in place from the start.
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
          r.peak_rss_kib = std::max(r.peak_rss_kib, std::stol(line.substr(6)));
        }
      }
    }
    if (win >= 0 && sent == total) {
      close(win);
      win = -1;
    }
    pollfd fds[3] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {win, POLLOUT, 0}};
    const bool waiting_drain = win >= 0 && opts.piece != 0;
    poll(fds, 3, waiting_drain ? 0 : 100);
    if (waiting_drain) {
      const timespec ts{0, 20000};
      nanosleep(&ts, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
      bool &open_flag = i == 0 ? out_open : err_open;
      if (!open_flag || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        open_flag = false;
      } else if (i == 0) {
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + n);
      } else {
        r.err.append(reinterpret_cast<char *>(buf.data()),
                     static_cast<std::size_t>(n));
      }
    }
  }
  if (win >= 0) {
    close(win);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

} // namespace icv_test

#endif
