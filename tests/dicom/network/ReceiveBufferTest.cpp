// The read-ahead under the PDU reader: PDUs cut anywhere by the transport
// or by the buffer's own capacity come out whole and in order, and a
// connection that ends or stays silent is reported as such.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dicom/network/detail/ReceiveBuffer.h"
#include "net/SslAndTCPBlockSocket.h"
#include "platform/Socket.h"
#include "platform/Stream.h"

namespace {

using dul::detail::TReceiveBuffer;

// A PDU header (type, reserved, 4-byte big-endian length) and a body whose
// bytes tell their PDU and offset apart.
std::string Pdu(std::uint8_t type, std::size_t length) {
  std::string bytes{static_cast<char>(type), '\0'};
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xFF);
  for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((type * 31 + i * 7) & 0xFF);
  return bytes;
}

// The reading end of a socket pair held by the connection socket class the
// server uses, and the writing end as a raw handle.
struct TPair {
  TPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.SetSocket(fds[0]);
    writer = fds[1];
  }
  ~TPair() { CloseWriter(); }
  void Write(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(writer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void CloseWriter() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  TSslAndTCPBlockSocket reader;
  int writer = -1;
};

// Reads PDUs the way the acceptor does (header, then the body appended to
// a reused stream) and answers them encoded again, one after the other.
std::string ReadPdus(TReceiveBuffer& input, TTCPBlockSocket& socket, std::size_t count) {
  std::string out;
  TMemoryStream body;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char header[6];
    if (!input.Read(socket, header, sizeof header, 5000)) break;
    std::size_t length =
        std::size_t{header[2]} << 24 | std::size_t{header[3]} << 16 | std::size_t{header[4]} << 8 | header[5];
    body.Clear();
    if (!input.ReadInto(socket, body, length, 5000)) break;
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += body.View();
  }
  return out;
}

TEST(ReceiveBufferTest, PdusCutAnywhereComeOutWhole) {
  // A header alone, an empty body, bodies smaller and larger than the
  // buffer, and the typical 16 KiB data PDUs back to back.
  const std::string stream =
      Pdu(1, 0) + Pdu(4, 5) + Pdu(4, 16384) + Pdu(4, 16384) + Pdu(5, 4) + Pdu(4, 70000) + Pdu(6, 1);
  const std::size_t pduCount = 7;
  struct TCase {
    std::string name;
    std::size_t capacity;
    std::size_t piece;  // writer's piece size; 0: everything before reading
  };
  const std::vector<TCase> cases = {
      {"everything in one read", TReceiveBuffer::kDefaultCapacity, 0},
      {"one byte at a time", TReceiveBuffer::kDefaultCapacity, 1},
      {"pieces cutting headers", TReceiveBuffer::kDefaultCapacity, 4},
      {"pieces cutting bodies", TReceiveBuffer::kDefaultCapacity, 1000},
      {"buffer of one byte", 1, 0},
      {"buffer shorter than a header", 5, 0},
      {"buffer of one header", 6, 0},
      {"buffer a byte over a header", 7, 3},
      {"buffer smaller than a body", 4096, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPair pair;
    TReceiveBuffer input(c.capacity);
    std::thread writer;
    if (c.piece == 0) {
      pair.Write(stream);
    } else {
      writer = std::thread([&] {
        for (std::size_t at = 0; at < stream.size(); at += c.piece) pair.Write(stream.substr(at, c.piece));
      });
    }
    std::string read = ReadPdus(input, pair.reader, pduCount);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(read.size(), stream.size());
    EXPECT_TRUE(read == stream);
    EXPECT_EQ(input.Buffered(), 0u);
  }
}

TEST(ReceiveBufferTest, EndAndSilenceAreReportedByTheSocket) {
  struct TCase {
    std::string name;
    std::string sent;
    bool closeAfter;
    int error;
  };
  const std::string pdu = Pdu(4, 100);
  const std::vector<TCase> cases = {
      {"closed inside a header", pdu.substr(0, 3), true, kSocketClosed},
      {"closed inside a body", pdu.substr(0, 50), true, kSocketClosed},
      {"silent inside a header", pdu.substr(0, 3), false, kSocketTimeout},
      {"silent inside a body", pdu.substr(0, 50), false, kSocketTimeout},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPair pair;
    TReceiveBuffer input;
    pair.Write(c.sent);
    if (c.closeAfter) pair.CloseWriter();
    unsigned char header[6];
    TMemoryStream body;
    bool whole =
        input.Read(pair.reader, header, sizeof header, 100) && input.ReadInto(pair.reader, body, 100, 100);
    EXPECT_FALSE(whole);
    EXPECT_EQ(pair.reader.GetLastError(), c.error);
  }
}

TEST(ReceiveBufferTest, ResetDropsWhatWasReadAhead) {
  TPair pair;
  TReceiveBuffer input;
  pair.Write(Pdu(4, 10) + Pdu(5, 4));
  unsigned char header[6];
  ASSERT_TRUE(input.Read(pair.reader, header, sizeof header, 1000));
  EXPECT_EQ(input.Buffered(), 10u + 10u);
  input.Reset();
  EXPECT_EQ(input.Buffered(), 0u);
  pair.Write(Pdu(7, 4));
  ASSERT_TRUE(input.Read(pair.reader, header, sizeof header, 1000));
  EXPECT_EQ(header[0], 7);
}

}  // namespace
