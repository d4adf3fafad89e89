/*
 * Plays the far side of DICOM connections for client tests. One peer is a real storescp process
 * that is waited for until it listens; the other is a thread that accepts a single connection and
 * runs a test's script on it. A script is put together from the free functions, normally
 * AcceptAssociation first, then ReadMessage or PDataPdu with Send, then AnswerRelease. They all
 * read through ReadPdu, whose type stays -1 after a failed read, and they stop there instead of
 * throwing. The TLS files are made with the openssl command and shared by the whole test program.
 */
#include "ClientPeers.h"

#include <dirent.h>

#include <cstdlib>
#include <stdexcept>

#include "DimseTestSupport.h"
#include "dicom/network/DicomMessage.h"
#include "platform/Stream.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"

namespace clienttest {

// `dir` must end with a slash, because file names are appended to it directly. The constructor
// returns only once storescp listens and throws otherwise, so a test can connect at once.
TStoreSCP::TStoreSCP(const std::string& dir, const std::vector<std::string>& extraArgs)
    : dir_(dir), port_(0) {
  // The lambda reads port_ when it runs, not when it is made, so it uses the number StartListening
  // has put there. Its result says whether this start worked.
  const bool up = testsupport::StartListening({&port_}, [&] {
    std::vector<std::string> argv = {"storescp", "-aet", "SINK", "-od", dir};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The port is storescp's positional argument, so it goes last, after the options in extraArgs.
    argv.push_back(std::to_string(port_));
    process_ = testsupport::StartProgram(argv, dir + "storescp.log");
    // The wait also ends when the process has exited, so a storescp that fails at once does not
    // cost the full 20 seconds. The wait can thus end for three reasons, and the return below
    // checks again which one it was.
    testsupport::WaitUntil(
        [&] { return !process_->Running() || testsupport::GroupListensOn(process_->Pid(), port_); },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    return process_->Running() && testsupport::GroupListensOn(process_->Pid(), port_);
  });
  if (!up) throw std::runtime_error("storescp does not listen");
}

// Gives full paths in the order readdir yields them, which is not sorted. The log lies in the same
// directory and is left out, and a directory that can't be opened gives an empty list.
std::vector<std::string> TStoreSCP::Files() const {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "storescp.log") files.push_back(dir_ + name);
    }
    ::closedir(d);
  }
  return files;
}

const TClientTlsMaterial& TClientTlsMaterial::Get() {
  // A function-local static is built on the first call, also when several threads call at once. If
  // the constructor throws, the next call tries again.
  static TClientTlsMaterial material;
  return material;
}

TClientTlsMaterial::TClientTlsMaterial() {
  const std::string d = dir_.Path();
  // The order matters: san.ext and each CA must exist before the certificate signed with them.
  // Both server certificates carry the same name and alternative names and differ in their issuer,
  // so a client that trusts ca.pem has the issuer as its reason to refuse other.pem.
  const std::vector<std::string> steps = {
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ClientTestCA",
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost",
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout otherca.key -out otherca.pem -days 2 -subj "
      "/CN=OtherCA",
      "openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj /CN=localhost",
      "openssl x509 -req -in other.csr -CA otherca.pem -CAkey otherca.key -CAcreateserial -out other.pem "
      "-days 2 -extfile san.ext",
  };
  for (const std::string& step : steps) {
    // Each step gets a shell of its own, so the change of directory has to be repeated.
    dimsetest::TRun run = dimsetest::Shell("cd " + d + " && " + step);
    if (run.status != 0) throw std::runtime_error("TLS material: " + step + ": " + run.output);
  }
}

TScriptedPeer::TScriptedPeer(TScript script) {
  // Port 0 lets the system pick a free port, which is read back before the thread starts. As the
  // socket already listens when the constructor returns, a client may connect before the thread
  // reaches Accept.
  listen_.Bind("127.0.0.1", "0");
  listen_.Listen();
  port_ = listen_.GetLocalSinPort();
  thread_ = std::thread([this, script = std::move(script)] {
    int handle = listen_.Accept();
    if (handle < 0) return;
    TTCPBlockSocket socket;
    socket.SetSocket(handle);
    script(socket);
  });
}

// Waits for the script to end, so a script may refer to test variables declared before the peer.
TScriptedPeer::~TScriptedPeer() { thread_.join(); }

TRawPdu ReadPdu(TTCPBlockSocket& socket) {
  TRawPdu pdu;
  std::uint8_t header[6];
  // The header is the type, a reserved byte and a 4-byte big-endian length that does not count the
  // header: 05 00 00 00 00 04 announces 4 more bytes.
  if (socket.RecvBufferEx(header, 6, 10000) != 6) return pdu;
  const std::uint32_t length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
                               (std::uint32_t{header[4]} << 8) | header[5];
  pdu.body.resize(length);
  if (length > 0 &&
      socket.RecvBufferEx(pdu.body.data(), static_cast<int>(length), 10000) != static_cast<int>(length))
    return pdu;
  // Set last, so a PDU whose body was cut short still reports type -1.
  pdu.type = header[0];
  return pdu;
}

void Send(TTCPBlockSocket& socket, const std::string& bytes) {
  socket.SendBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

TRQPresantationContextList AcceptAssociation(TTCPBlockSocket& socket, std::uint32_t maxLength, bool rejectAll,
                                             bool noContexts) {
  TRQPresantationContextList request;
  TRawPdu rq = ReadPdu(socket);
  // Anything but a request is left unanswered, and the caller gets an empty list.
  if (rq.type != ptAssociateRQ) return request;
  TDULCommon codec;
  TMemoryStream body(rq.body);
  TUserInfo userInfo;
  std::string called, calling;
  codec.ReadAssociateRQ(body, request, userInfo, called, calling);
  TACPresantationContextList answer;
  // `noContexts` wins over `rejectAll`: the answer then has no context items, whichever way the
  // other flag is set.
  if (!noContexts) {
    for (std::size_t i = 0; i < request.GetCount(); ++i) {
      const TRQPresantationContext& c = request.GetItem(i);
      if (rejectAll) {
        answer.Add(std::make_unique<TACPresantationContext>(c.ID, pcrAbstractSyntaxNotSupported, ""));
      } else {
        // at(0) throws for a context proposed without a transfer syntax; in a scripted peer that
        // would end the program, since nothing catches it in the thread.
        answer.Add(std::make_unique<TACPresantationContext>(c.ID, pcrAcceptance, c.TransferSyntaxes.at(0)));
      }
    }
  }
  TUserInfo own;
  own.MaxLength = maxLength;
  TMemoryStream ac;
  codec.WriteAssociateAC(called, calling, answer, own, ac);
  Send(socket, std::string(ac.View()));
  return request;
}

TRawMessage ReadMessage(TTCPBlockSocket& socket) {
  TRawMessage message;
  bool commandDone = false;
  bool datasetDone = false;
  // Assumed until the command is whole and can be decoded; only then is it known whether a data
  // set follows.
  bool expectDataset = true;
  while (!(commandDone && (datasetDone || !expectDataset))) {
    TRawPdu pdu = ReadPdu(socket);
    // A closed connection or another PDU type ends the loop, and the caller gets what was
    // collected so far.
    if (pdu.type != ptPDataTF) break;
    message.pduSizes.push_back(pdu.body.size() + 6);
    std::size_t at = 0;
    while (at + 6 <= pdu.body.size()) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(pdu.body.data() + at);
      const std::uint32_t length =
          (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      message.contextID = b[4];
      const std::uint8_t control = b[5];
      // The PDV length counts the context ID and the control byte but not itself. With length 6
      // the fragment is 4 bytes, and the next PDV starts 10 bytes further on.
      std::string fragment = pdu.body.substr(at + 6, length - 2);
      // Bit 0 marks a command fragment, bit 1 the last fragment of its kind.
      if (control & 1) {
        message.command += fragment;
        if (control & 2) {
          commandDone = true;
          TMemoryStream stream(message.command);
          TDicomMessage decoded;
          decoded.LoadFromStream(stream);
          expectDataset = !decoded.NoDataSet();
        }
      } else {
        message.dataset += fragment;
        if (control & 2) datasetDone = true;
      }
      at += 4 + length;
    }
  }
  return message;
}

// Bytes go out as given, without padding or a check against a maximum length. "ABCD" gives a PDV
// length of 6 and a PDU length of 10.
std::string PDataPdu(std::uint8_t contextID, const std::vector<std::pair<std::uint8_t, std::string>>& pdvs) {
  std::string body;
  for (const auto& [control, bytes] : pdvs) {
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size() + 2);
    body += static_cast<char>(length >> 24);
    body += static_cast<char>(length >> 16);
    body += static_cast<char>(length >> 8);
    body += static_cast<char>(length);
    body += static_cast<char>(contextID);
    body += static_cast<char>(control);
    body += bytes;
  }
  std::string pdu = {static_cast<char>(ptPDataTF), 0};
  const std::uint32_t length = static_cast<std::uint32_t>(body.size());
  pdu += static_cast<char>(length >> 24);
  pdu += static_cast<char>(length >> 16);
  pdu += static_cast<char>(length >> 8);
  pdu += static_cast<char>(length);
  return pdu + body;
}

void AnswerRelease(TTCPBlockSocket& socket) {
  TRawPdu pdu = ReadPdu(socket);
  // Another PDU, or a closed connection, is swallowed without an answer.
  if (pdu.type != ptReleaseRQ) return;
  TMemoryStream rp;
  TDULCommon::WriteReleaseRP(rp);
  Send(socket, std::string(rp.View()));
}

}  // namespace clienttest
