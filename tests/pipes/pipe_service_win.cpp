// zrv_pipe_service: a pipe server that runs as a Windows service, so that the tests can meet a
// server of LocalSystem (the account the RunAs server runs under) with the security a real server
// might give its pipes. Installed and removed by the test (NeedsAdminPipes, pipes_win_test.cpp):
//   start arguments: <pipe name> <security>
//   <security>: "default" (no descriptor: the system's default for the service's token), "null"
//   (a descriptor with no DACL), or SDDL text for the whole descriptor.
// It serves instances of \\.\pipe\<pipe name> until the service is stopped; every client is kept
// connected until then, and nothing is read or written.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <string>
#include <vector>

namespace {

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStop = nullptr;

void Report(DWORD state) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = 2000;
  SetServiceStatus(gStatusHandle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    SetEvent(gStop);
  }
  return NO_ERROR;
}

// Serves instances with `attributes` until gStop is set.
void Serve(const std::string& path, SECURITY_ATTRIBUTES* attributes) {
  std::vector<HANDLE> connected;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    HANDLE pipe = CreateNamedPipeA(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, attributes);
    if (pipe == INVALID_HANDLE_VALUE) break;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    ResetEvent(event);
    const DWORD error = ConnectNamedPipe(pipe, &overlapped) ? NO_ERROR : GetLastError();
    if (error == ERROR_IO_PENDING) {
      HANDLE waits[] = {event, gStop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        CloseHandle(pipe);
        break;
      }
    }
    if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);  // the client went before it was connected: the next instance
      continue;
    }
    connected.push_back(pipe);
  }
  for (HANDLE pipe : connected) CloseHandle(pipe);
  CloseHandle(event);
}

void WINAPI ServiceMain(DWORD argc, char** argv) {
  gStatusHandle = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", Control, nullptr);
  if (gStatusHandle == nullptr) return;
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_RUNNING);
  if (argc >= 3) {
    const std::string path = std::string("\\\\.\\pipe\\") + argv[1];
    const std::string security = argv[2];
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
    SECURITY_DESCRIPTOR nullDacl;
    PSECURITY_DESCRIPTOR parsed = nullptr;
    if (security == "null") {
      InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE);
      attributes.lpSecurityDescriptor = &nullDacl;
    } else if (security != "default" && ConvertStringSecurityDescriptorToSecurityDescriptorA(
                                            security.c_str(), SDDL_REVISION_1, &parsed, nullptr)) {
      attributes.lpSecurityDescriptor = parsed;
    }
    if (security == "default" || attributes.lpSecurityDescriptor != nullptr) {
      Serve(path, security == "default" ? nullptr : &attributes);
    }
    LocalFree(parsed);
  }
  WaitForSingleObject(gStop, INFINITE);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  char name[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
