#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/posix_error.h"
#include "platform/process.h"

extern char** environ;

namespace encoder::platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a child started by another thread at the same
// moment never inherits them; our own child gets its end only through dup2,
// which clears the flag on the copy. An end that landed on 0-3 (the process
// closed its own standard streams) is moved up, or the file actions that fill
// 0-3 would clobber it (and a dup2 onto itself would keep close-on-exec).
int makePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd r(fds[0]), w(fds[1]);
  for (Fd* end : {&r, &w}) {
    if (end->get() > 3) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return errno;
    *end = Fd(moved);
  }
  *readEnd = std::move(r);
  *writeEnd = std::move(w);
  return 0;
}

Error exitResult(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error::failure("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return Error::failure("signal: killed");
    return Error::failure("signal: " + std::to_string(sig));
  }
  return Error::failure("exit status unknown");
}

std::size_t readFd(int fd, char* buf, std::size_t n) {
  if (fd < 0) return 0;
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
}

// The first executable file of the name in an absolute folder of PATH (or of
// the system's default search path when PATH is unset). Empty and relative
// entries are skipped: posix_spawnp would search the current folder for
// them, which is not ours to trust.
std::string findProgram(const std::string& name) {
  const char* value = std::getenv("PATH");
  std::string path;
  if (value) {
    path = value;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!path.empty()) path.resize(::confstr(_CS_PATH, path.data(), path.size()) - 1);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (okAttr_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each step returns 0 or an errno value; the first failure sticks.
  void nullDevice(int target, int flags) {
    step(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }
  void dup(int fd, int target) { step(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void closeFrom(int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that some library opened without O_CLOEXEC stay ours too.
    step(::posix_spawn_file_actions_addclosefrom_np(&actions_, first));
#else
    (void)first;
#endif
  }
  void cleanSignals() {
    // The agent ignores SIGPIPE, and an ignored signal survives exec: ffmpeg
    // would go on writing into a closed pipe instead of ending. A thread's
    // blocked signals would be inherited as well.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    step(::posix_spawnattr_setsigmask(&attr_, &none));
    step(::posix_spawnattr_setsigdefault(&attr_, &pipe));
    step(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  int spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
    if (!okActions_ || !okAttr_) return ENOMEM;
    if (error_) return error_;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string path = program.find('/') == std::string::npos ? findProgram(program) : program;
    if (path.empty()) return ENOENT;
    // An exec failure in the child comes back as posix_spawn's result.
    return ::posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  void step(int rc) {
    if (!error_) error_ = rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool okActions_ = false;
  bool okAttr_ = false;
  int error_ = 0;
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  Fd out;
  Fd err;
  Fd extra;

  // `reaped` turns true, under `mu`, in the same hold that collects the child:
  // until then the pid stays a zombie at worst, so kill() under `mu` can never
  // reach a process that took over the number.
  Mutex mu;
  bool reaped GUARDED_BY(mu) = false;
  Error exitError GUARDED_BY(mu);

  Mutex waitMu;  // a second waiter blocks here until the first has the outcome
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  // Nobody else holds this object any more, so nobody is inside wait().
  if (impl_->reaped) return;
  pid_t pid = impl_->pid;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;  // collected now, or not ours
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until we exit; nothing worse.
  }
}

std::shared_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const StartOptions& options, Error* error) {
  auto fail = [&](int code) {
    if (error) *error = posixError("start " + program, code);
    return std::shared_ptr<ChildProcess>();
  };
  auto impl = std::make_unique<Impl>();
  bool pipeOut = options.pipeStdout || options.mergeOutput;
  bool pipeErr = options.pipeStderr && !options.mergeOutput;
  Fd outChild, errChild, extraChild;  // our copies of the child's ends, closed when start returns
  if (pipeOut) {
    if (int rc = makePipe(&impl->out, &outChild)) return fail(rc);
  }
  if (pipeErr) {
    if (int rc = makePipe(&impl->err, &errChild)) return fail(rc);
  }
  if (options.pipeExtra) {
    if (int rc = makePipe(&impl->extra, &extraChild)) return fail(rc);
  }

  SpawnSetup setup;
  setup.nullDevice(0, O_RDONLY);
  if (pipeOut)
    setup.dup(outChild.get(), 1);
  else
    setup.nullDevice(1, O_WRONLY);
  if (options.mergeOutput)
    setup.dup(outChild.get(), 2);
  else if (pipeErr)
    setup.dup(errChild.get(), 2);
  else
    setup.nullDevice(2, O_WRONLY);
  if (options.pipeExtra) setup.dup(extraChild.get(), 3);
  setup.closeFrom(options.pipeExtra ? 4 : 3);
  setup.cleanSignals();

  if (int rc = setup.spawn(program, args, &impl->pid)) return fail(rc);
  if (error) *error = Error();
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::size_t ChildProcess::readStdout(char* buf, std::size_t n) {
  return readFd(impl_->out.get(), buf, n);
}

std::size_t ChildProcess::readStderr(char* buf, std::size_t n) {
  return readFd(impl_->err.get(), buf, n);
}

std::size_t ChildProcess::readExtra(char* buf, std::size_t n) {
  return readFd(impl_->extra.get(), buf, n);
}

void ChildProcess::kill() {
  MutexLock lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

Error ChildProcess::wait() {
  MutexLock waiting(impl_->waitMu);
  {
    MutexLock lock(impl_->mu);
    if (impl_->reaped) return impl_->exitError;
  }
  // Wait without collecting, so the pid stays taken while kill() may still
  // use it; collect only under the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int waitErrno = rc != 0 ? errno : 0;

  MutexLock lock(impl_->mu);
  impl_->reaped = true;  // also after a failure: the pid may no longer be ours
  if (waitErrno) {
    impl_->exitError = posixError("wait", waitErrno);
    return impl_->exitError;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(impl_->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  impl_->exitError = got < 0 ? posixError("wait", errno) : exitResult(status);
  return impl_->exitError;
}

int ChildProcess::pid() const { return static_cast<int>(impl_->pid); }

Error startDetached(const std::string& program, const std::vector<std::string>& args, bool) {
  Error error;
  // The destructor hands the child to a background reaper.
  ChildProcess::start(program, args, StartOptions{}, &error);
  return error;
}

}  // namespace encoder::platform
