#include "platform/SqlBackup.h"

#include <ibase.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/detail/FirebirdEngine.h"

namespace {

std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buf[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof(buf), &p) > 0) {
    if (!text.empty()) text += ' ';
    text += buf;
  }
  return text.empty() ? "Unknown service error" : text;
}

bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// The attach block takes one-byte lengths, the action block two-byte ones.
bool AppendShort(std::string& pb, char tag, std::string_view value) {
  if (value.size() > 255) return false;
  pb += tag;
  pb += static_cast<char>(value.size());
  pb.append(value);
  return true;
}

bool AppendLong(std::string& pb, char tag, std::string_view value) {
  if (value.size() > 65535) return false;
  pb += tag;
  pb += static_cast<char>(value.size() & 0xFF);
  pb += static_cast<char>((value.size() >> 8) & 0xFF);
  pb.append(value);
  return true;
}

// Detaches on every way out.
struct TServiceHandle {
  isc_svc_handle handle = 0;
  ~TServiceHandle() {
    if (handle) {
      ISC_STATUS_ARRAY status{};
      isc_service_detach(status, &handle);
    }
  }
};

}  // namespace

bool BackupDatabase(const TSqlBackupRequest& request, const std::function<void(const std::string&)>& onLine,
                    std::string& error) {
  error.clear();
  std::string attach;
  attach += static_cast<char>(isc_spb_version);
  attach += static_cast<char>(isc_spb_current_version);
  bool fits = AppendShort(attach, isc_spb_user_name, request.UserName);
  if (!request.Password.empty()) fits = fits && AppendShort(attach, isc_spb_password, request.Password);
  // The engine in this process runs the backup with the settings the
  // server's own connections use.
  if (request.HostName.empty())
    fits = fits && AppendShort(attach, isc_spb_config, platform::detail::kEmbeddedEngineConfig);
  std::string action;
  action += static_cast<char>(isc_action_svc_backup);
  fits = fits && AppendLong(action, isc_spb_dbname, request.DatabaseName);
  fits = fits && AppendLong(action, isc_spb_bkp_file, request.BackupFile);
  action += static_cast<char>(isc_spb_verbose);
  if (!fits || attach.size() > 32767 || action.size() > 32767) {
    error = "A backup setting is too long.";
    return false;
  }

  const std::string service = request.HostName.empty() ? "service_mgr" : request.HostName + ":service_mgr";
  ISC_STATUS_ARRAY status{};
  TServiceHandle svc;
  isc_service_attach(status, 0, service.c_str(), &svc.handle, static_cast<unsigned short>(attach.size()),
                     attach.data());
  if (Failed(status)) {
    error = StatusText(status);
    return false;
  }
  isc_service_start(status, &svc.handle, nullptr, static_cast<unsigned short>(action.size()), action.data());
  if (Failed(status)) {
    error = StatusText(status);
    return false;
  }

  // One line per query until the service has no more; a service that ended
  // in failure reports it in the status of the query that meets its end.
  const char items[] = {isc_info_svc_line};
  // The length travels as 16 bits; one line is far shorter.
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    isc_service_query(status, &svc.handle, nullptr, 0, nullptr, sizeof items, items,
                      static_cast<unsigned short>(buffer.size()), buffer.data());
    if (Failed(status)) {
      error = StatusText(status);
      return false;
    }
    const char* p = buffer.data();
    if (*p != isc_info_svc_line) {
      error = "The service manager answered without output.";
      return false;
    }
    const auto length = static_cast<std::size_t>(isc_vax_integer(p + 1, 2));
    if (length == 0) break;
    if (length > buffer.size() - 3) {
      error = "The service manager's answer is malformed.";
      return false;
    }
    onLine(std::string(p + 3, length));
  }
  return true;
}
