#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/cmdline.h"
#include "base/mutex.h"
#include "platform/process.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace encoder::platform {

namespace {

using win::Handle;

// Held from the moment a child's pipe ends are made inheritable until our
// copies of them are closed. The handle list alone should keep them from any
// other child; a child started at the same moment by another thread while the
// list was not honoured (seen once under Wine, under load: a reader then
// never saw the end of its pipe) would hold them for its whole life.
Mutex startMu;

// Both ends start non-inheritable; the child's end is marked inheritable only
// under startMu, just before the start, and reaches no child but ours.
DWORD makePipe(Handle* readEnd, Handle* writeEnd) {
  HANDLE r = nullptr, w = nullptr;
  // 64 KiB, as a Linux pipe holds: a reader that takes its input in batches
  // (the meter) must never make the child wait on a full pipe.
  if (!CreatePipe(&r, &w, nullptr, 64 * 1024)) return GetLastError();
  *readEnd = Handle(r);
  *writeEnd = Handle(w);
  return 0;
}

DWORD inheritable(const Handle& h) {
  if (h && !SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return GetLastError();
  return 0;
}

class AttributeList {
 public:
  // Passes exactly `handles` to the child, however many other inheritable
  // handles the process holds at that moment.
  DWORD init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return GetLastError();
    return 0;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool isBareName(const std::string& program) {
  return program.find_first_of("/\\:") == std::string::npos;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The full path a bare name stands for: the system folder, then the absolute
// folders of PATH, ".exe" added to a name without an extension. Left to
// itself, CreateProcessW would look in our own folder and in the current
// folder first, where anyone who can write there could plant a reg.exe or an
// ffmpeg.exe of their own.
std::wstring findProgram(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  std::vector<std::wstring> folders;
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders.emplace_back(system, n);
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
  std::wstring folder;
  bool quoted = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    wchar_t c = i < path.size() ? path[i] : L';';
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      folders.push_back(std::move(folder));
      folder.clear();
    } else {
      folder += c;
    }
  }
  for (std::wstring& dir : folders) {
    // Only "C:\..." and "\\server\..." are absolute; "tools" or "\tools"
    // would be taken relative to the current folder or drive.
    bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    dir.rfind(L"\\\\", 0) == 0;
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + name;
    if (isFile(candidate)) return candidate;
  }
  return {};
}

// The C runtime's block of inherited descriptors (STARTUPINFO's lpReserved2),
// as the runtime's own spawn writes it and every Microsoft C runtime (and
// Wine's) reads it at start: the descriptor count, one flag byte per
// descriptor, then one handle per descriptor, packed. Descriptors 0-2 are left
// open-less with no handle, so the child's runtime takes its standard handles
// as usual; descriptor 3 is the given pipe end, open, a pipe, in binary mode.
std::vector<unsigned char> runtimeBlock(HANDLE three) {
  constexpr unsigned char kOpen = 0x01, kPipe = 0x08;
  constexpr unsigned count = 4;
  std::vector<unsigned char> block(sizeof(unsigned) + count + count * sizeof(HANDLE));
  std::memcpy(block.data(), &count, sizeof count);
  unsigned char* flags = block.data() + sizeof(unsigned);
  unsigned char* handles = flags + count;
  for (unsigned fd = 0; fd < count; ++fd) {
    HANDLE h = fd == 3 ? three : INVALID_HANDLE_VALUE;
    flags[fd] = fd == 3 ? kOpen | kPipe : 0;
    std::memcpy(handles + fd * sizeof(HANDLE), &h, sizeof h);
  }
  return block;
}

std::size_t readHandle(HANDLE h, char* buf, std::size_t n) {
  if (!h) return 0;
  DWORD got = 0;
  DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
  // ERROR_BROKEN_PIPE is the end: every writer has closed its end.
  if (!ReadFile(h, buf, want, &got, nullptr)) return 0;
  return got;
}

}  // namespace

struct ChildProcess::Impl {
  Handle process;  // closed only by the destructor, so TerminateProcess always has it
  DWORD pid = 0;
  Handle out;
  Handle err;
  Handle extra;

  Mutex mu;  // guards waited and exitError
  bool waited GUARDED_BY(mu) = false;
  Error exitError GUARDED_BY(mu);

  Mutex waitMu;  // a second waiter blocks here until the first has the outcome
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

std::shared_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const StartOptions& options, Error* error) {
  auto fail = [&](DWORD code) {
    if (error) *error = windowsError("start " + program, code);
    return std::shared_ptr<ChildProcess>();
  };
  auto impl = std::make_unique<Impl>();
  bool pipeOut = options.pipeStdout || options.mergeOutput;
  bool pipeErr = options.pipeStderr && !options.mergeOutput;
  Handle outChild, errChild, extraChild;  // our copies of the child's ends, closed on return
  if (pipeOut) {
    if (DWORD rc = makePipe(&impl->out, &outChild)) return fail(rc);
  }
  if (pipeErr) {
    if (DWORD rc = makePipe(&impl->err, &errChild)) return fail(rc);
  }
  if (options.pipeExtra) {
    if (DWORD rc = makePipe(&impl->extra, &extraChild)) return fail(rc);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null) return fail(GetLastError());

  HANDLE in = null.get();
  HANDLE out = pipeOut ? outChild.get() : null.get();
  HANDLE err = options.mergeOutput ? outChild.get() : pipeErr ? errChild.get() : null.get();
  // A handle listed twice makes the whole attribute invalid.
  std::vector<HANDLE> handles;
  for (HANDLE h : {in, out, err, extraChild.get()})
    if (h && std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  AttributeList attributes;
  if (DWORD rc = attributes.init(handles)) return fail(rc);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attributes.get();
  std::vector<unsigned char> runtime;
  if (options.pipeExtra) {
    runtime = runtimeBlock(extraChild.get());
    si.StartupInfo.cbReserved2 = static_cast<WORD>(runtime.size());
    si.StartupInfo.lpReserved2 = runtime.data();
  }
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (options.hidden) {
    // ffmpeg and rtl_fm are console programs: given a console of their own
    // each start would flash a window up. They need none (their standard
    // handles are set above), so they get none: CREATE_NO_WINDOW would still
    // start a console host per child, and under Wine a child ended while its
    // host starts leaves that host running for ever, holding our inherited
    // output handles.
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= DETACHED_PROCESS;
  }

  // Always an application name: without one CreateProcessW takes the program
  // from the command line's first word and searches for it, current folder
  // included.
  std::wstring application = isBareName(program) ? findProgram(program) : widen(program);
  if (application.empty()) return fail(ERROR_FILE_NOT_FOUND);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = widen(quoteCommandLine(argv));
  PROCESS_INFORMATION pi{};
  {
    MutexLock starting(startMu);
    if (DWORD rc = inheritable(outChild)) return fail(rc);
    if (DWORD rc = inheritable(errChild)) return fail(rc);
    if (DWORD rc = inheritable(extraChild)) return fail(rc);
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &si.StartupInfo, &pi))
      return fail(GetLastError());
    // The child has its own copies now; ours go before the next start.
    outChild.reset();
    errChild.reset();
    extraChild.reset();
  }
  Handle thread(pi.hThread);  // of no use to us: closed on return
  impl->process = Handle(pi.hProcess);
  impl->pid = pi.dwProcessId;
  if (error) *error = Error();
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::size_t ChildProcess::readStdout(char* buf, std::size_t n) {
  return readHandle(impl_->out.get(), buf, n);
}

std::size_t ChildProcess::readStderr(char* buf, std::size_t n) {
  return readHandle(impl_->err.get(), buf, n);
}

std::size_t ChildProcess::readExtra(char* buf, std::size_t n) {
  return readHandle(impl_->extra.get(), buf, n);
}

void ChildProcess::kill() {
  MutexLock lock(impl_->mu);
  if (!impl_->waited) TerminateProcess(impl_->process.get(), 1);
}

Error ChildProcess::wait() {
  MutexLock waiting(impl_->waitMu);
  {
    MutexLock lock(impl_->mu);
    if (impl_->waited) return impl_->exitError;
  }
  Error exitError;
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    exitError = windowsError("wait", GetLastError());
  } else {
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process.get(), &code))
      exitError = windowsError("wait", GetLastError());
    else if (code != 0)
      exitError = Error::failure("exit status " + std::to_string(code));
  }
  MutexLock lock(impl_->mu);
  impl_->waited = true;
  impl_->exitError = exitError;
  return exitError;
}

int ChildProcess::pid() const { return static_cast<int>(impl_->pid); }

Error startDetached(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  Error error;
  StartOptions options;
  options.hidden = hidden;
  ChildProcess::start(program, args, options, &error);
  return error;
}

}  // namespace encoder::platform
