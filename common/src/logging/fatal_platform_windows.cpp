#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fatal_platform.hpp"

namespace nimbrel::common::fatal_platform {

namespace {

constexpr std::size_t kMaxFrames = 128;
// What the overflowing thread may still use to hand the report on: enough
// for the exception dispatch and one CreateThread call.
constexpr ULONG kOverflowStackGuarantee = 64 * 1024;
constexpr SIZE_T kReportThreadStack = 512 * 1024;

FaultReporter reporter = nullptr;
bool symbols_ready = false;
// Only the symbol look-up is serialised; one thread reports at a time anyway.
CRITICAL_SECTION symbol_lock;

struct Watchdog {
  DWORD milliseconds;
  UINT exit_code;
};
Watchdog watchdog{};

std::string_view exception_payload(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "fatal exception EXCEPTION_ACCESS_VIOLATION (invalid memory access)";
    case EXCEPTION_STACK_OVERFLOW:
      return "fatal exception EXCEPTION_STACK_OVERFLOW (stack overflow)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "fatal exception EXCEPTION_INT_DIVIDE_BY_ZERO (arithmetic error)";
    case EXCEPTION_INT_OVERFLOW:
      return "fatal exception EXCEPTION_INT_OVERFLOW (arithmetic error)";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "fatal exception (floating-point error)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "fatal exception EXCEPTION_ILLEGAL_INSTRUCTION (illegal instruction)";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "fatal exception EXCEPTION_PRIV_INSTRUCTION (illegal instruction)";
    case EXCEPTION_IN_PAGE_ERROR:
      return "fatal exception EXCEPTION_IN_PAGE_ERROR (bus error)";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "fatal exception EXCEPTION_DATATYPE_MISALIGNMENT (bus error)";
    default:
      return {};
  }
}

std::string unknown_exception_payload(DWORD code) {
  char text[64];
  std::snprintf(text, sizeof text, "fatal exception 0x%08lX", static_cast<unsigned long>(code));
  return text;
}

DWORD WINAPI report_stack_overflow(LPVOID) {
  reporter(exception_payload(EXCEPTION_STACK_OVERFLOW));
  return 0;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_STACK_OVERFLOW) {
    // This thread's stack is spent: a fresh thread writes the report, and
    // ends the process, while this one waits.
    HANDLE reporting = CreateThread(nullptr, kReportThreadStack, report_stack_overflow, nullptr,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (reporting != nullptr) wait_forever();
    // No thread to be had: try on what is left of this stack.
  }
  const std::string_view known = exception_payload(code);
  if (!known.empty()) reporter(known);
  reporter(unknown_exception_payload(code));
  return EXCEPTION_EXECUTE_HANDLER;  // not reached
}

extern "C" void on_abort_signal(int) {
  reporter("fatal signal SIGABRT (aborted)");
}

DWORD WINAPI end_after_wait(LPVOID) {
  Sleep(watchdog.milliseconds);
  TerminateProcess(GetCurrentProcess(), watchdog.exit_code);
  return 0;
}

std::string demangled(const char* name) {
#if defined(__GNUC__)
  int status = -1;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && readable != nullptr) {
    std::string text = readable;
    std::free(readable);
    return text;
  }
#endif
  return name;
}

// "module.exe(function+0x39) [0x7ff6...]", or "module.exe(+0x1a2b) [...]"
// with the offset from the module's start when no name is known: the same
// shape as glibc's frames, so one reader serves both.
std::string frame_text(void* address) {
  const auto at = reinterpret_cast<DWORD64>(address);
  std::string module_name = "?";
  DWORD64 module_base = 0;
  HMODULE module = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view name(path, length);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
      name.remove_prefix(slash + 1);
    }
    char utf8[MAX_PATH * 3];
    const int written = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                            utf8, sizeof utf8, nullptr, nullptr);
    if (written > 0) module_name.assign(utf8, static_cast<std::size_t>(written));
    module_base = reinterpret_cast<DWORD64>(module);
  }

  std::string function;
  DWORD64 offset = at - module_base;
  if (symbols_ready) {
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 512];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 512;
    DWORD64 displacement = 0;
    EnterCriticalSection(&symbol_lock);
    if (SymFromAddr(GetCurrentProcess(), at, &displacement, symbol)) {
      function = demangled(symbol->Name);
      offset = displacement;
    }
    LeaveCriticalSection(&symbol_lock);
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, "+0x%llx) [0x%llx]", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(at));
  return module_name + "(" + function + tail;
}

}  // namespace

void install_fault_handlers(FaultReporter report) noexcept {
  reporter = report;
  ULONG guarantee = kOverflowStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  // abort() raises SIGABRT before it ends the process.
  std::signal(SIGABRT, on_abort_signal);
  // No error dialog box waiting for a click on an unattended machine, and
  // no crash dialog of the system: the report is the log.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void prepare_backtrace() noexcept {
  InitializeCriticalSection(&symbol_lock);
  SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  symbols_ready = SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != 0;
}

std::string backtrace_text() {
  std::array<void*, kMaxFrames> frames{};
  const USHORT count =
      CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::string text;
  // Past the thread's first function the walk finds nothing of use.
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    text += "\n  ";
    text += std::to_string(i);
    text += ": ";
    text += frame_text(frames[i]);
  }
  return text;
}

void start_watchdog(unsigned seconds, int exit_code) noexcept {
  watchdog = {static_cast<DWORD>(seconds) * 1000, static_cast<UINT>(exit_code)};
  HANDLE thread = CreateThread(nullptr, 64 * 1024, end_after_wait, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

void write_stderr(std::string_view text) noexcept {
  const HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(standard_error, text.data(), static_cast<DWORD>(text.size()), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void end_process(int exit_code) noexcept {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
  for (;;) Sleep(INFINITE);
}

void wait_forever() noexcept {
  for (;;) Sleep(INFINITE);
}

}  // namespace nimbrel::common::fatal_platform
