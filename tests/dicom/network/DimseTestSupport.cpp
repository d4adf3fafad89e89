/*
 * Makes CT test files with an external tool and speaks raw DICOM upper-layer PDUs over a loopback
 * socket, so that a test decides which bytes a server gets and when. A client connects in its
 * constructor, then usually associates, sends messages and reads replies through one descriptor,
 * which is -1 once closed. Outgoing requests and messages are encoded by the library's codec and
 * go out through Send, while PData frames a single fragment by hand. Replies pass through Read,
 * which reports failure in the PDU's type instead of throwing, and ReceiveMessage reassembles
 * fragments from them.
 */
#include "DimseTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "platform/Stream.h"
#include "support/TempDir.h"

namespace dimsetest {

std::string MakeCTFile(const std::string& dir, const std::string& name, const std::string& instanceUID,
                       std::size_t pixelBytes) {
  const std::size_t frameBytes = 64 * 64 * 2;
  // Rounds up to whole frames of 8192 bytes, since the frame count below is a plain division:
  // 10000 becomes 16384, two frames.
  pixelBytes = (pixelBytes + frameBytes - 1) / frameBytes * frameBytes;
  std::string pixels(pixelBytes, '\0');
  // Seeding with the size makes the content repeatable: the same size gives the same pixels on
  // every run.
  std::mt19937 random(static_cast<unsigned>(pixelBytes));
  for (char& c : pixels) c = static_cast<char>(random() & 0xFF);
  const std::string raw = dir + name + ".raw";
  testsupport::WriteFile(raw, pixels);
  const std::string dump =
      "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]\n"
      "(0008,0018) UI [" +
      instanceUID +
      "]\n"
      "(0008,0060) CS [CT]\n"
      "(0010,0010) PN [Doe^John]\n"
      "(0010,0020) LO [ID42]\n"
      "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.9.1]\n"
      "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.9.2]\n"
      "(0028,0002) US 1\n"
      "(0028,0004) CS [MONOCHROME2]\n"
      "(0028,0008) IS [" +
      std::to_string(pixelBytes / frameBytes) +
      "]\n"
      "(0028,0010) US 64\n"
      "(0028,0011) US 64\n"
      "(0028,0100) US 16\n"
      "(0028,0101) US 12\n"
      "(0028,0102) US 11\n"
      "(0028,0103) US 0\n"
      "(7fe0,0010) OW =" +
      raw + "\n";
  testsupport::WriteFile(dir + name + ".txt", dump);
  const std::string path = dir + name + ".dcm";
  // The dump names the raw file after "=", so that file has to stay in place until the tool has
  // finished.
  TRun run = Shell("dump2dcm +te " + dir + name + ".txt " + path);
  // An empty path tells the caller that the conversion failed.
  if (run.status != 0) return {};
  ::unlink(raw.c_str());
  return path;
}

std::string DatasetBytes(const std::string& fileBytes) {
  // Preamble, "DICM", then (0002,0000) UL with the meta group's length.
  if (fileBytes.size() < 144) return {};
  // The value sits at offset 140: 128 bytes of preamble, 4 of "DICM", 4 of tag, 2 of VR and 2 of
  // length. It is little endian, so the loop starts at its highest byte.
  std::uint32_t groupLength = 0;
  for (int i = 3; i >= 0; --i)
    groupLength = groupLength << 8 | static_cast<unsigned char>(fileBytes[140 + static_cast<std::size_t>(i)]);
  // The group length counts from the end of its own value, at 144: with a length of 200 the data
  // set starts at 344. A length pointing past the end makes substr throw.
  return fileBytes.substr(144 + groupLength);
}

// ---------------------------------------------------------------------------
// TRawClient

TRawClient::TRawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    // With -1 here Connected() is false, Send does nothing, and Read reports an ended connection.
    fd_ = -1;
    return;
  }
  // Each Send leaves at once: tests that cut a stream into small pieces
  // would otherwise wait on Nagle for every piece.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TRawClient::~TRawClient() { Close(); }

// May be called repeatedly: resetting the handle keeps the destructor from closing a descriptor
// number that has since been reused.
void TRawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TRawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return, where SIGPIPE would end the test process. A failure is not
    // reported.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

// Reads exactly `count` bytes; 1 done, 0 end of connection, -1 time-out.
int ReadExact(int fd, char* buffer, std::size_t count, int timeoutMs) {
  std::size_t got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    // The time-out covers each wait, not the whole read, so a peer that trickles bytes can stretch
    // it. A poll error counts as a time-out too.
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    ssize_t n = ::recv(fd, buffer + got, count - got, 0);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace

TPdu TRawClient::Read(int timeoutMs) {
  TPdu pdu;
  if (fd_ < 0) return pdu;
  char header[6];
  int rc = ReadExact(fd_, header, 6, timeoutMs);
  if (rc <= 0) {
    // Translates ReadExact's result: 0 (ended) becomes type -1, and -1 (time-out) becomes type -2.
    pdu.type = rc == 0 ? -1 : -2;
    return pdu;
  }
  std::uint32_t length = 0;
  for (int i = 2; i < 6; ++i) length = length << 8 | static_cast<unsigned char>(header[i]);
  // The body has its full size before its bytes arrive, so after a failed read only the type is
  // meaningful.
  pdu.body.resize(length);
  rc = length ? ReadExact(fd_, pdu.body.data(), length, timeoutMs) : 1;
  if (rc <= 0) {
    pdu.type = rc == 0 ? -1 : -2;
    return pdu;
  }
  // The unsigned cast keeps real types within 0 to 255, apart from the two negative markers.
  pdu.type = static_cast<unsigned char>(header[0]);
  return pdu;
}

// The time-out starts anew with each PDU read past. A client that is already closed answers true
// at once.
bool TRawClient::SeesEof(int timeoutMs) {
  for (;;) {
    TPdu pdu = Read(timeoutMs);
    if (pdu.type == -1) return true;
    if (pdu.type == -2) return false;
  }
}

int TRawClient::Waiting() {
  int count = 0;
  if (fd_ >= 0) ::ioctl(fd_, FIONREAD, &count);
  return count;
}

TPdu TRawClient::Associate(const TRQPresantationContextList& contexts, std::uint32_t maxLength,
                           const std::string& calledAE, const std::string& callingAE) {
  TUserInfo info;
  info.SetMaxLength(maxLength);
  TMemoryStream rq;
  codec_.WriteAssociateRQ(calledAE, callingAE, contexts, info, rq);
  Send(std::string(rq.View()));
  return Read();
}

TACPresantationContextList TRawClient::AnswerContexts(const std::string& acBody, TUserInfo* userInfo) {
  // A local codec, as a static method has no codec_ to use. The body is expected without its
  // 6-byte PDU header, the way Read returns it.
  TDULCommon codec;
  TMemoryStream body(acBody);
  TACPresantationContextList ac;
  TUserInfo peer;
  std::string called, calling;
  codec.ReadAssociateAC(body, ac, userInfo ? *userInfo : peer, called, calling);
  return ac;
}

void TRawClient::SendMessage(const TDicomMessage& command, const std::string& dataset,
                             std::uint8_t contextID) {
  TMemoryStream commandStream(CommandBytes(command));
  TMemoryStream datasetStream(dataset);
  TMemoryStream output;
  // An empty data set is passed as null, so only the command is written.
  codec_.WriteMessagePDUs(commandStream, dataset.empty() ? nullptr : &datasetStream, output, contextID);
  Send(std::string(output.View()));
}

bool TRawClient::ReceiveMessage(TDicomMessage& command, std::string& dataset, int* other) {
  TMemoryStream commandStream;
  TMemoryStream datasetStream;
  bool commandDone = false;
  for (;;) {
    TPdu pdu = Read();
    if (pdu.type != ptPDataTF) {
      if (other) *other = pdu.type;
      return false;
    }
    // PDV by PDV, so that a command's last fragment is seen before data.
    std::size_t at = 0;
    // Valid for the current PDU only, while commandDone lasts across PDUs: the command precedes
    // its data, so the data set's end comes in the same PDU or a later one.
    bool datasetDone = false;
    while (at + 6 <= pdu.body.size()) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(pdu.body[at + i]);
      std::uint8_t control = static_cast<std::uint8_t>(pdu.body[at + 5]);
      // The PDV length counts the context ID and control bytes but not itself: a length of 102
      // means 100 fragment bytes and a step of 106.
      std::string fragment = pdu.body.substr(at + 6, length - 2);
      at += 4 + length;
      // Bit 0 marks command bytes and bit 1 the last fragment: 3 ends the command, 2 ends the data
      // set, 0 is data with more to come.
      if (control & 1) {
        commandStream.WriteBuffer(fragment);
        if (control & 2) commandDone = true;
      } else {
        datasetStream.WriteBuffer(fragment);
        if (control & 2) datasetDone = true;
      }
    }
    if (commandDone) {
      commandStream.SetPosition(0);
      // Decoding is repeated for each PDU until the data set is complete, so the previous result
      // is cleared first.
      command.Clear();
      command.LoadFromStream(commandStream);
      commandStream.SetPosition(commandStream.GetSize());
      if (command.NoDataSet() || datasetDone) {
        dataset = std::string(datasetStream.View());
        return true;
      }
    }
  }
}

TRQPresantationContextList Contexts(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& proposals) {
  TRQPresantationContextList list;
  for (const auto& [abstractSyntax, syntaxes] : proposals) {
    auto context = std::make_unique<TRQPresantationContext>(abstractSyntax);
    context->TransferSyntaxes = syntaxes;
    list.AddContext(std::move(context));
  }
  return list;
}

std::string PData(std::uint8_t contextID, std::uint8_t control, const std::string& fragment) {
  // For a 10-byte fragment the PDV length is 12 and the PDU length 16, which adds the PDV's own
  // length field; 22 bytes go out in total.
  std::uint32_t pdvLength = static_cast<std::uint32_t>(fragment.size() + 2);
  std::uint32_t pduLength = pdvLength + 4;
  std::string pdu;
  pdu += static_cast<char>(ptPDataTF);
  pdu += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>(pduLength >> shift);
  for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>(pdvLength >> shift);
  pdu += static_cast<char>(contextID);
  pdu += static_cast<char>(control);
  pdu += fragment;
  return pdu;
}

std::string CommandBytes(const TDicomMessage& message) {
  TMemoryStream stream;
  message.SaveToStream(stream);
  return std::string(stream.View());
}

}  // namespace dimsetest
