#include "server/LogSetup.h"

#include "host/Config.h"
#include "host/Log.h"
#include "platform/Text.h"

void ConfigureLogFromSettings(TSendingEventLog& log, TSettings& settings, const std::string& logFileName) {
  // Exactly "file": any other spelling keeps the target the log was made with.
  if (settings.GetLoggingType() == "file") {
    log.SetActive(false);
    log.SetLogType(ltFile);
    log.SetAppendContent(true);
    log.SetFileName(logFileName);
    log.SetRotateCount(settings.GetLogRotateCount());
    log.SetActive(true);
  }
  // SQL statements and other detail go to Debug lines: a site that logs
  // at "Info" keeps its log small.
  log.SetLogDebug(platform::UpperAscii(settings.GetLogLevel()) == "DEBUG");
  if (settings.GetSMTPOnError()) {
    log.SetMailFrom(settings.GetSMTPMailFrom());
    log.SetMailTo(settings.GetSMTPMailTo());
    log.SetConnectionSecurity(settings.GetSMTPConnectionSecurity());
    log.SetPassword(settings.GetSMTPPassword());
    log.SetPort(settings.GetSMTPPort());
    log.SetServer(settings.GetSMTPServer());
    log.SetUsername(settings.GetSMTPUsername());
    log.SetSubject(settings.GetSMTPSubject());
    log.StartMailer();
  }
}
