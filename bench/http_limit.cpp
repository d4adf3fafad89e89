// The fastest keep-alive HTTP answerer this machine allows, for
// bench/bench_http: one thread per connection, a blocking receive, and the
// same 1 KiB answer sent in one write for every request that ends with an
// empty line. No parsing, no routing, no header of the request read. What it
// reaches at one connection bounds what any server reaches there, since the
// time goes to the loopback round trip and the sleep and wake-up of the
// receive.
//
//   http_limit      (prints "http <port>" once it listens on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

void Answer(int connection, const std::string& answer) {
  std::string pending;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, end + 4);
      if (::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(connection);
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("http_limit");
    return 1;
  }
  std::printf("http %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: 1024\r\nConnection: keep-alive\r\n\r\n" +
      std::string(1024, 'x');
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Answer, connection, std::cref(answer)).detach();
  }
}
