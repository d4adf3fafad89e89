// The fastest durable store this machine allows, for bench/bench_ingest: a
// receiver on the project's acceptor that writes each object as a Part 10
// file into one folder, flushes the file and the folder, and only then
// answers Success. No database, no digest, no parsing of the data set.
//
//   durable_limit <folder> <port>      (called AE title DURABLE; SIGTERM ends it)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DicomServer.h"
#include "host/HugeStream.h"
#include "platform/FileSync.h"
#include "platform/Stream.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: durable_limit <folder> <port>\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  CreateDicomRegistries();

  TDicomServer server;
  server.SetBindAddress("127.0.0.1");
  server.SetPort(argv[2]);
  server.SetAETitle("DURABLE");
  server.SetOnStore([&](TDicomThrd& sender, THugeStream& data) -> TDimseStatus {
    const std::string uid = sender.Message().AffectedSOPInstanceUID();
    TMemoryStream head;
    TFileDicomDataset header;
    header.SaveFileToStreamAs(head, sender.AbstractSyntax(), uid, sender.TransferSyntax());
    const std::string body = data.ReadRest();
    const std::string path = folder + uid + ".dcm";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return DSFailureOutOfResources;
    const std::string_view headBytes = head.View();
    const bool ok = WriteAllToFile(fd, headBytes.data(), headBytes.size()) &&
                    WriteAllToFile(fd, body.data(), body.size()) && platform::SyncFileData(fd);
    ::close(fd);
    return ok && platform::SyncFolder(folder) ? DSSuccess : DSFailureOutOfResources;
  });
  if (!server.Start()) {
    std::fprintf(stderr, "durable_limit: cannot listen on port %s\n", argv[2]);
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
