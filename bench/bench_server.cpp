// A minimal chat-completions endpoint for the benchmark. Listens on
// 127.0.0.1 only, on an ephemeral port that it prints as the first line of
// standard output; serves one connection at a time; reads each request whole
// (its body framed by Content-Length), answers at once with a fixed reply and
// closes the connection. Appends "METHOD TARGET BODY_BYTES" for every
// request read whole to the log file named by its one argument.
//
// Build: g++ -O2 -std=c++20 -o bench_server bench_server.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kReplyBody = R"({"choices":[{"message":{"content":"bench"}}]})";
constexpr std::size_t kMaxHead = 1 << 20;

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void reply(int fd, int status, const char* reason, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  head += body;
  sendAll(fd, head);
}

// Serves the one request on `fd`; returns the log line, or "" when the
// request did not arrive whole.
std::string serve(int fd, std::vector<char>& scratch) {
  std::string head;
  std::size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return "";
    const ssize_t got = recv(fd, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    head.append(scratch.data(), static_cast<std::size_t>(got));
  }
  std::size_t received = head.size() - (headEnd + 4);
  const std::string lowered = lower(std::string_view(head).substr(0, headEnd + 2));
  const std::size_t lengthAt = lowered.find("\r\ncontent-length:");
  if (lengthAt == std::string::npos) {
    reply(fd, 411, "Length Required", R"({"error":"no Content-Length"})");
    return "";
  }
  const unsigned long long length =
      std::strtoull(lowered.c_str() + lengthAt + std::strlen("\r\ncontent-length:"), nullptr, 10);
  if (lowered.find("\r\nexpect: 100-continue") != std::string::npos) {
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (received < length) {
    const ssize_t got = recv(fd, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    received += static_cast<std::size_t>(got);
  }
  reply(fd, 200, "OK", kReplyBody);
  const std::size_t firstSpace = head.find(' ');
  const std::size_t secondSpace = head.find(' ', firstSpace + 1);
  return head.substr(0, secondSpace) + " " + std::to_string(received) + "\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_server LOGFILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("bench_server: listen on 127.0.0.1");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<char> scratch(1 << 20);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_server: accept");
      return 1;
    }
    const std::string line = serve(fd, scratch);
    close(fd);
    if (!line.empty()) {
      if (std::FILE* log = std::fopen(argv[1], "a")) {
        std::fputs(line.c_str(), log);
        std::fclose(log);
      }
    }
  }
}
