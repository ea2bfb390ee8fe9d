// A minimal Windows service for the back-end's tests under Wine: it
// registers with the service control dispatcher, reports RUNNING and stops
// on SERVICE_CONTROL_STOP. Built with NIMBREL_TEST_SERVICE_STAYS_PENDING it
// never gets past START_PENDING, for the start timeout; it still honours the
// stop control, and gives up on its own after a while so that nothing lingers.
// Given --ignore-stop on its command line, it answers the stop control with
// STOP_PENDING and goes on running, for the stop timeout, until the test
// sets the event "Global\nimbrel-test-release-<service name>" (or, again, a
// while passes). Killing it would not do: Wine's manager does not notice a
// service process that ends without reporting STOPPED.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_requested = nullptr;
bool ignore_stop = false;

void report(DWORD state, DWORD wait_hint = 0) {
  static DWORD checkpoint = 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = (state == SERVICE_START_PENDING) ? ++checkpoint : 0;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    if (!ignore_stop) SetEvent(stop_requested);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR* argv) {
  status_handle = RegisterServiceCtrlHandlerExW(argv[0], on_control, nullptr);
  if (status_handle == nullptr) return;
  stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#ifdef NIMBREL_TEST_SERVICE_STAYS_PENDING
  report(SERVICE_START_PENDING, 60000);
  WaitForSingleObject(stop_requested, 30000);
#else
  if (ignore_stop) {
    // Made before RUNNING is reported, so it is there once a start succeeds.
    const std::wstring name = std::wstring(L"Global\\nimbrel-test-release-") + argv[0];
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    report(SERVICE_RUNNING);
    WaitForSingleObject(released, 60000);
  } else {
    report(SERVICE_RUNNING);
    WaitForSingleObject(stop_requested, INFINITE);
  }
#endif
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-stop") == 0) ignore_stop = true;
  }
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
