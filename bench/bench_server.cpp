// A minimal chat-completions endpoint for the benchmark. Listens on
// 127.0.0.1 only, on an ephemeral port that it prints as the first line of
// standard output; serves one connection at a time; reads each request whole
// (counting its body, never keeping it), answers at once with a fixed reply
// and ends the connection. Appends "METHOD TARGET BODY_BYTES PROTOCOL"
// (PROTOCOL is http/1.1 or h2) for every request read whole to the log file
// named by its first argument.
//
// With a certificate and key (PEM) it speaks TLS and offers h2 and
// http/1.1 by ALPN, h2 first, or http/1.1 alone when the fourth argument
// says "http/1.1". Over HTTP/2 it grants the largest flow-control windows at
// once, so that the server never holds a client back.
//
// Usage: bench_server LOGFILE [CERT_PEM KEY_PEM [http/1.1]]
// Build: g++ -O2 -std=c++20 -o bench_server bench_server.cpp -lssl -lcrypto -lnghttp2
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

constexpr std::string_view kReplyBody = R"({"choices":[{"message":{"content":"bench"}}]})";
constexpr std::size_t kMaxHead = 1 << 20;

// One accepted connection, plain or TLS.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t read(char* data, std::size_t size) const {
    if (ssl != nullptr) {
      const int got = SSL_read(ssl, data, static_cast<int>(size));
      return got > 0 ? got : (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t got = recv(fd, data, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  bool write(std::string_view data) const {
    while (!data.empty()) {
      ssize_t sent;
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        sent = n > 0 ? n : -1;
      } else {
        sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
      }
      if (sent < 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void reply(const Connection& connection, int status, const char* reason,
           std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  head += body;
  connection.write(head);
}

// Serves the one HTTP/1.1 request on `connection`; returns the log line, or
// "" when the request did not arrive whole.
std::string serveHttp1(const Connection& connection, std::vector<char>& scratch) {
  std::string head;
  std::size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return "";
    const ssize_t got = connection.read(scratch.data(), scratch.size());
    if (got <= 0) return "";
    head.append(scratch.data(), static_cast<std::size_t>(got));
  }
  std::size_t received = head.size() - (headEnd + 4);
  const std::string lowered = lower(std::string_view(head).substr(0, headEnd + 2));
  const std::size_t lengthAt = lowered.find("\r\ncontent-length:");
  if (lengthAt == std::string::npos) {
    reply(connection, 411, "Length Required", R"({"error":"no Content-Length"})");
    return "";
  }
  const unsigned long long length =
      std::strtoull(lowered.c_str() + lengthAt + std::strlen("\r\ncontent-length:"), nullptr, 10);
  if (lowered.find("\r\nexpect: 100-continue") != std::string::npos) {
    connection.write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (received < length) {
    const ssize_t got = connection.read(scratch.data(), scratch.size());
    if (got <= 0) return "";
    received += static_cast<std::size_t>(got);
  }
  reply(connection, 200, "OK", kReplyBody);
  const std::size_t firstSpace = head.find(' ');
  const std::size_t secondSpace = head.find(' ', firstSpace + 1);
  return head.substr(0, secondSpace) + " " + std::to_string(received) + " http/1.1\n";
}

// ---------------------------------------------------------------------------
// HTTP/2: one stream per connection is all the benchmark sends.

struct Http2Stream {
  const Connection* connection = nullptr;
  std::int32_t id = 0;
  std::string method, path;
  unsigned long long received = 0;
  bool complete = false;  // END_STREAM seen
  std::size_t replySent = 0;
  bool done = false;  // the reply's stream closed
};

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
             size_t nameLength, const uint8_t* value, size_t valueLength,
             uint8_t, void* user) {
  auto& stream = *static_cast<Http2Stream*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  stream.id = frame->hd.stream_id;
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
  if (n == ":method") stream.method = v;
  if (n == ":path") stream.path = v;
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t length,
           void* user) {
  static_cast<Http2Stream*>(user)->received += length;
  return 0;
}

ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                  uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& stream = *static_cast<Http2Stream*>(user);
  const std::size_t count = std::min(length, kReplyBody.size() - stream.replySent);
  std::memcpy(buffer, kReplyBody.data() + stream.replySent, count);
  stream.replySent += count;
  if (stream.replySent == kReplyBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& stream = *static_cast<Http2Stream*>(user);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream.complete) {
    stream.complete = true;
    const std::string length = std::to_string(kReplyBody.size());
    nghttp2_nv headers[] = {
        {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)"application/json", 12, 16, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-length", (uint8_t*)length.data(), 14, length.size(),
         NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider provider{};
    provider.read_callback = readReply;
    nghttp2_submit_response(session, frame->hd.stream_id, headers, 3, &provider);
  }
  return 0;
}

int onClose(nghttp2_session*, int32_t, uint32_t, void* user) {
  static_cast<Http2Stream*>(user)->done = true;
  return 0;
}

std::string serveHttp2(const Connection& connection, std::vector<char>& scratch) {
  Http2Stream stream;
  stream.connection = &connection;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, callbacks, &stream);
  nghttp2_session_callbacks_del(callbacks);

  constexpr std::int32_t kLargestWindow = (1U << 31) - 1;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kLargestWindow},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kLargestWindow);

  bool ok = true;
  while (ok && !stream.done) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session, &data);
      if (size <= 0) break;
      ok = connection.write({reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)});
    }
    if (!ok || stream.done) break;
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;
    const ssize_t got = connection.read(scratch.data(), scratch.size());
    if (got <= 0) break;
    ok = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(scratch.data()),
                                  static_cast<std::size_t>(got)) >= 0;
  }
  // Flush what is left (the reply's last frames, GOAWAY) before closing.
  nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session, &data);
    if (size <= 0) break;
    if (!connection.write({reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)})) break;
  }
  nghttp2_session_del(session);
  if (!stream.complete || !stream.done) return "";
  return stream.method + " " + stream.path + " " + std::to_string(stream.received) + " h2\n";
}

bool http11Only = false;

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  for (const std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (http11Only && wanted == "h2") continue;
    for (unsigned i = 0; i < inLength;) {
      const unsigned length = in[i];
      if (i + 1 + length > inLength) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

int main(int argc, char* argv[]) {
  if ((argc < 2 || argc > 5 || argc == 3) ||
      (argc == 5 && std::string_view(argv[4]) != "http/1.1")) {
    std::fprintf(stderr, "usage: bench_server LOGFILE [CERT_PEM KEY_PEM [http/1.1]]\n");
    return 2;
  }
  http11Only = argc == 5;
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* tls = nullptr;
  if (argc >= 4) {
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, argv[3], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    SSL_CTX_set_alpn_select_cb(tls, selectProtocol, nullptr);
  }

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
    Connection connection;
    connection.fd = accept(listener, nullptr, nullptr);
    if (connection.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_server: accept");
      return 1;
    }
    std::string line;
    if (tls == nullptr) {
      line = serveHttp1(connection, scratch);
    } else {
      connection.ssl = SSL_new(tls);
      SSL_set_fd(connection.ssl, connection.fd);
      if (SSL_accept(connection.ssl) == 1) {
        const unsigned char* protocol = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(connection.ssl, &protocol, &length);
        const bool h2 = std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
        line = h2 ? serveHttp2(connection, scratch) : serveHttp1(connection, scratch);
        SSL_shutdown(connection.ssl);
      }
      SSL_free(connection.ssl);
    }
    close(connection.fd);
    if (!line.empty()) {
      if (std::FILE* log = std::fopen(argv[1], "a")) {
        std::fputs(line.c_str(), log);
        std::fclose(log);
      }
    }
  }
}
