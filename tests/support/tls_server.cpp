// The certificate authority, the TLS server and its HTTP/2 side.
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server_internal.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {

namespace {

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* extension) const {
    X509_EXTENSION_free(extension);
  }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;

struct Http2SessionFree {
  void operator()(nghttp2_session* session) const {
    nghttp2_session_del(session);
  }
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};
using Http2SessionPtr = std::unique_ptr<nghttp2_session, Http2SessionFree>;
using Http2CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, Http2SessionFree>;
using Http2OptionPtr = std::unique_ptr<nghttp2_option, Http2SessionFree>;

constexpr int kHttp2Window = 1 << 24;
// How much of the body a kMidBody server reads before it answers.
constexpr std::size_t kMidBodyAnswer = 256 * 1024;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const ExtensionPtr extension(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` as
// `issuer` (itself when null), with `extensions` as (nid, value) pairs.
CertPtr makeCertificate(
    EVP_PKEY* key, const std::string& commonName, X509* issuer,
    EVP_PKEY* issuerKey, long serial,
    const std::vector<std::pair<int, std::string>>& extensions,
    Validity validity = Validity::kCurrent) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  constexpr long kDay = 24L * 3600;
  const bool expired = validity == Validity::kExpired;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                  expired ? -30 * kDay : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -kDay : 30 * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("pictitle tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key,
                EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

std::string certPem(X509* cert) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                           nullptr);
  return bioText(bio.get());
}

// ---- TLS stream

class TlsStream final : public Stream {
 public:
  TlsStream(SSL* ssl, int fd, int wakeFd)
      : ssl_(ssl), fd_(fd), wakeFd_(wakeFd) {}

  long readSome(char* data, std::size_t size) override {
    for (;;) {
      ERR_clear_error();
      const int got = SSL_read(
          ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (got > 0) return got;
      const int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (!waitFor(error)) return -1;
    }
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      const int sent = SSL_write(
          ssl_, data.data(),
          static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (!waitFor(SSL_get_error(ssl_, sent))) return false;
    }
    return true;
  }

  void closeGracefully() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    shutdown(fd_, SHUT_WR);
    drainUntilClosed();
  }

  // Waits for what the failed call `error` needs; false when it cannot go on.
  bool waitFor(int error) {
    if (error == SSL_ERROR_WANT_READ) return waitReady(fd_, POLLIN, wakeFd_);
    if (error == SSL_ERROR_WANT_WRITE) return waitReady(fd_, POLLOUT, wakeFd_);
    return false;
  }

 private:
  SSL* ssl_;
  int fd_;
  int wakeFd_;
};

// ---- HTTP/2

class Http2Connection {
 public:
  Http2Connection(Stream& stream, LoopbackServer::Impl& server,
                  const ConnectionInfo& info, Http2Answer answerAt)
      : stream_(stream), server_(server), info_(info), answerAt_(answerAt) {}

  void run() {
    nghttp2_session_callbacks* rawCallbacks = nullptr;
    if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return;
    const Http2CallbacksPtr callbacks(rawCallbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                            onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                              onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(),
                                                         onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                           onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(),
                                                         onFrameSent);
    nghttp2_option* rawOption = nullptr;
    if (nghttp2_option_new(&rawOption) != 0) return;
    const Http2OptionPtr option(rawOption);
    const bool readsBody = answerAt_ != Http2Answer::kOnHeadUnread;
    // A server that answers on the head never reads the body, so it never
    // opens the windows either; one that answers mid-body opens a stream's
    // window only until it answered (onDataChunk).
    if (answerAt_ != Http2Answer::kAfterBody) {
      nghttp2_option_set_no_auto_window_update(option.get(), 1);
    }
    nghttp2_session* rawSession = nullptr;
    if (nghttp2_session_server_new2(&rawSession, callbacks.get(), this,
                                    option.get()) != 0)
      return;
    const Http2SessionPtr session(rawSession);

    // Large windows, so that big request bodies are not throttled; a
    // stream's window stays at the initial 65,535 bytes mid-body, so that
    // the client cannot have sent the whole body before it reads the reset.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2Window},
    };
    const std::size_t entries = answerAt_ == Http2Answer::kAfterBody ? 2 : 1;
    if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings,
                                entries) != 0 ||
        (readsBody &&
         nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE,
                                               0, kHttp2Window) != 0)) {
      return;
    }
    for (;;) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(session.get(), &data);
        if (size < 0) return;
        if (size == 0) break;
        if (!stream_.writeAll(
                std::string_view(reinterpret_cast<const char*>(data),
                                 static_cast<std::size_t>(size)))) {
          return;
        }
      }
      if (goneAway_) {
        stream_.closeGracefully();
        return;
      }
      if (nghttp2_session_want_read(session.get()) == 0 &&
          nghttp2_session_want_write(session.get()) == 0) {
        return;
      }
      char chunk[1 << 16];
      const long got = stream_.readSome(chunk, sizeof chunk);
      if (got <= 0) return;
      const ssize_t used = nghttp2_session_mem_recv(
          session.get(), reinterpret_cast<const std::uint8_t*>(chunk),
          static_cast<std::size_t>(got));
      if (used < 0) return;
      if (closeNow_) {
        stream_.closeGracefully();
        return;
      }
    }
  }

 private:
  struct StreamState {
    RecordedRequest request;
    std::string responseBody;
    std::size_t sent = 0;
    bool answered = false;
    std::optional<std::uint32_t> resetAfterReply;
    std::optional<std::uint32_t> resetAfterHead;
  };

  static Http2Connection& self(void* userData) {
    return *static_cast<Http2Connection*>(userData);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                            void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    Http2Connection& connection = self(userData);
    StreamState& state = connection.streams_[frame->hd.stream_id];
    state.request.protocol = "HTTP/2";
    state.request.serverName = connection.info_.serverName;
    state.request.connection = connection.info_.id;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* userData) {
    const auto found = self(userData).streams_.find(frame->hd.stream_id);
    if (found == self(userData).streams_.end()) return 0;
    RecordedRequest& request = found->second.request;
    std::string headerName(reinterpret_cast<const char*>(name), nameLength);
    std::string headerValue(reinterpret_cast<const char*>(value), valueLength);
    if (headerName == ":method") {
      request.method = std::move(headerValue);
    } else if (headerName == ":path") {
      request.target = std::move(headerValue);
    } else if (headerName == ":authority") {
      request.authority = std::move(headerValue);
    } else if (headerName == ":scheme") {
      request.scheme = std::move(headerValue);
    } else {
      request.headers.emplace_back(std::move(headerName),
                                   std::move(headerValue));
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t,
                         std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* userData) {
    Http2Connection& connection = self(userData);
    const auto found = connection.streams_.find(streamId);
    const bool reading =
        found != connection.streams_.end() && !found->second.answered;
    if (connection.answerAt_ == Http2Answer::kMidBody) {
      // The connection's window stays open; the stream's closes once it
      // was answered.
      if (reading) {
        nghttp2_session_consume(session, streamId, length);
      } else {
        nghttp2_session_consume_connection(session, length);
      }
    }
    if (!reading) return 0;
    std::string& body = found->second.request.body;
    body.append(reinterpret_cast<const char*>(data), length);
    if (connection.answerAt_ == Http2Answer::kMidBody &&
        body.size() >= kMidBodyAnswer) {
      connection.answer(session, streamId);
    }
    return 0;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame,
                     void* userData) {
    Http2Connection& connection = self(userData);
    const bool requestHead = frame->hd.type == NGHTTP2_HEADERS &&
                             frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    const bool requestEnd =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (connection.answerAt_ == Http2Answer::kOnHeadUnread ? requestHead
                                                           : requestEnd) {
      connection.answer(session, frame->hd.stream_id);
    }
    return 0;
  }

  // The reply's head or its last frame went out: reset the stream now if
  // asked to.
  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame,
                         void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    const auto found = self(userData).streams_.find(frame->hd.stream_id);
    if (found == self(userData).streams_.end()) return 0;
    const bool last = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    const std::optional<std::uint32_t> reset =
        last                                ? found->second.resetAfterReply
        : frame->hd.type == NGHTTP2_HEADERS ? found->second.resetAfterHead
                                            : std::nullopt;
    if (reset) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                *reset);
    }
    return 0;
  }

  // The body of a reply reset after its head never goes out.
  static ssize_t deferBody(nghttp2_session*, std::int32_t, std::uint8_t*,
                           std::size_t, std::uint32_t*, nghttp2_data_source*,
                           void*) {
    return NGHTTP2_ERR_DEFERRED;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t streamId,
                           std::uint32_t, void* userData) {
    self(userData).streams_.erase(streamId);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* dataFlags,
                          nghttp2_data_source* source, void*) {
    StreamState& state = *static_cast<StreamState*>(source->ptr);
    const std::size_t count =
        std::min(length, state.responseBody.size() - state.sent);
    std::memcpy(buffer, state.responseBody.data() + state.sent, count);
    state.sent += count;
    if (state.sent == state.responseBody.size())
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  void answer(nghttp2_session* session, std::int32_t streamId) {
    const auto found = streams_.find(streamId);
    if (found == streams_.end()) return;
    StreamState& state = found->second;
    if (state.answered) return;
    state.answered = true;
    const Reply reply = server_.handle(state.request);
    if (reply.hang) return;
    if (reply.closeWithoutReply) {
      closeNow_ = true;
      return;
    }
    if (reply.goAwayInstead) {
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, *reply.goAwayInstead,
                            nullptr, 0);
      goneAway_ = true;
      return;
    }
    if (reply.raw || reply.resetInstead) {
      nghttp2_submit_rst_stream(
          session, NGHTTP2_FLAG_NONE, streamId,
          reply.resetInstead.value_or(NGHTTP2_INTERNAL_ERROR));
      return;
    }
    state.resetAfterReply = reply.resetAfterReply;
    state.resetAfterHead = reply.resetAfterHead;
    char digits[16];
    const std::string status(
        digits,
        std::to_chars(digits, digits + sizeof digits, reply.status).ptr);
    HeaderList headers;
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hasLength = hasLength || lower == "content-length";
      headers.emplace_back(std::move(lower), value);
    }
    const bool bodiless = reply.status == 204 || reply.status == 304;
    if (!hasLength && !bodiless) {
      const std::size_t size = reply.body.size();
      headers.emplace_back(
          "content-length",
          std::string(digits,
                      std::to_chars(digits, digits + sizeof digits, size).ptr));
    }
    std::vector<nghttp2_nv> nv;
    const auto add = [&nv](const std::string& name, const std::string& value) {
      nv.push_back(
          {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string statusName = ":status";
    add(statusName, status);
    for (const auto& [name, value] : headers) add(name, value);
    state.responseBody = reply.body;
    nghttp2_data_provider provider{};
    provider.source.ptr = &state;
    provider.read_callback = state.resetAfterHead ? deferBody : readBody;
    // nghttp2 copies the header block; the body is read from `state`, which
    // lives until the stream closes.
    nghttp2_submit_response(
        session, streamId, nv.data(), nv.size(),
        reply.body.empty() && !state.resetAfterHead ? nullptr : &provider);
  }

  Stream& stream_;
  LoopbackServer::Impl& server_;
  const ConnectionInfo& info_;
  Http2Answer answerAt_;
  std::map<std::int32_t, StreamState> streams_;
  bool closeNow_ = false;
  bool goneAway_ = false;  // the GOAWAY is to go out, then the connection ends
};

// ---- TLS connections

bool acceptTls(SSL* ssl, TlsStream& stream) {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl);
    if (result == 1) return true;
    if (!stream.waitFor(SSL_get_error(ssl, result))) return false;
  }
}

// ALPN lists in wire form, in the server's order of preference.
constexpr unsigned char kH2AndHttp11[] = "\x02h2\x08http/1.1";
constexpr unsigned char kHttp11[] = "\x08http/1.1";

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void* arg) {
  const auto* ours = static_cast<const unsigned char*>(arg);
  const unsigned int oursLength =
      ours == kHttp11 ? sizeof kHttp11 - 1 : sizeof kH2AndHttp11 - 1;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, ours, oursLength, in,
                            inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<SSL_CTX> makeServerContext(const TestCertificateAuthority& ca,
                                           Alpn alpn) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const BioPtr certBio(BIO_new_mem_buf(
      ca.serverCertPem().data(), static_cast<int>(ca.serverCertPem().size())));
  const BioPtr keyBio(BIO_new_mem_buf(
      ca.serverKeyPem().data(), static_cast<int>(ca.serverKeyPem().size())));
  const CertPtr cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  const KeyPtr key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return nullptr;
  }
  if (alpn != Alpn::kNone) {
    SSL_CTX_set_alpn_select_cb(
        ctx.get(), selectAlpn,
        const_cast<unsigned char*>(alpn == Alpn::kHttp11Only ? kHttp11
                                                             : kH2AndHttp11));
  }
  return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
}

void serveTlsConnection(SSL_CTX* ctx, LoopbackServer::Impl& server, Fd fd,
                        const ConnectionInfo& accepted, Http2Answer answerAt,
                        Http1Answer http1Answer) {
  const SslPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return;
  TlsStream stream(ssl.get(), fd.get(), server.wakeFd());
  if (!acceptTls(ssl.get(), stream)) return;
  ConnectionInfo info = accepted;
  if (const char* name =
          SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
    info.serverName = name;
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocolLength = 0;
  SSL_get0_alpn_selected(ssl.get(), &protocol, &protocolLength);
  if (protocolLength == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    Http2Connection(stream, server, info, answerAt).run();
  } else {
    serveHttp1(stream, server, info, false, http1Answer);
  }
}

// Relays bytes both ways between a TLS client and a plain upstream socket
// (both non-blocking) until one side ends or the server stops;
// `toUpstream` holds bytes already read from the client.
void relayTls(SSL* ssl, int client, int upstream, std::string toUpstream,
              int wakeFd) {
  std::string toClient;
  char chunk[1 << 16];
  for (;;) {
    bool moved = false;
    while (toUpstream.size() < kMaxTunnelBuffer) {
      ERR_clear_error();
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got > 0) {
        toUpstream.append(chunk, static_cast<std::size_t>(got));
        moved = true;
        continue;
      }
      const int error = SSL_get_error(ssl, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      PlainStream(upstream, wakeFd).writeAll(toUpstream);  // the client ended
      return;
    }
    while (toClient.size() < kMaxTunnelBuffer) {
      const ssize_t got = recv(upstream, chunk, sizeof chunk, 0);
      if (got > 0) {
        toClient.append(chunk, static_cast<std::size_t>(got));
        moved = true;
        continue;
      }
      if (got < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        break;
      TlsStream(ssl, client, wakeFd).writeAll(toClient);  // upstream ended
      return;
    }
    if (!toClient.empty()) {
      ERR_clear_error();
      const int sent = SSL_write(
          ssl, toClient.data(),
          static_cast<int>(std::min<std::size_t>(toClient.size(), 1 << 30)));
      if (sent > 0) {
        toClient.erase(0, static_cast<std::size_t>(sent));
        moved = true;
      } else if (const int error = SSL_get_error(ssl, sent);
                 error != SSL_ERROR_WANT_READ &&
                 error != SSL_ERROR_WANT_WRITE) {
        return;
      }
    }
    if (!toUpstream.empty()) {
      const ssize_t sent =
          send(upstream, toUpstream.data(), toUpstream.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        toUpstream.erase(0, static_cast<std::size_t>(sent));
        moved = true;
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                 errno != EINTR) {
        return;
      }
    }
    if (moved) continue;
    pollfd fds[3] = {{client, 0, 0}, {upstream, 0, 0}, {wakeFd, POLLIN, 0}};
    if (toUpstream.size() < kMaxTunnelBuffer) fds[0].events |= POLLIN;
    if (!toClient.empty()) fds[0].events |= POLLOUT;
    if (toClient.size() < kMaxTunnelBuffer) fds[1].events |= POLLIN;
    if (!toUpstream.empty()) fds[1].events |= POLLOUT;
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
  }
}

void serveTlsProxyConnection(SSL_CTX* ctx, LoopbackServer::Impl& server, Fd fd,
                             const ConnectionInfo& info) {
  const SslPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return;
  TlsStream stream(ssl.get(), fd.get(), server.wakeFd());
  if (!acceptTls(ssl.get(), stream)) return;
  Http1Outcome outcome = serveHttp1(stream, server, info, true);
  if (!outcome.tunnelPort) return;
  const Fd upstream = connectLoopback(*outcome.tunnelPort);
  if (upstream.get() < 0) return;
  relayTls(ssl.get(), fd.get(), upstream.get(), std::move(outcome.leftover),
           server.wakeFd());
}

}  // namespace

// ---- Certificate authority

struct TestCertificateAuthority::Files {
  TempDir dir;
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

TestCertificateAuthority::TestCertificateAuthority(CertificateNames names,
                                                   const std::string& caName,
                                                   Validity validity)
    : files_(std::make_unique<Files>()) {
  const KeyPtr caKey(EVP_EC_gen("P-256"));
  const KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    ADD_FAILURE() << "cannot generate EC keys";
    return;
  }
  const CertPtr caCert =
      makeCertificate(caKey.get(), caName, nullptr, nullptr, 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  std::string alternativeNames;
  auto addName = [&](std::string_view kind, const std::string& name) {
    if (!alternativeNames.empty()) alternativeNames += ',';
    alternativeNames.append(kind).append(name);
  };
  for (const auto& dns : names.dns) addName("DNS:", dns);
  for (const auto& ip : names.ip) addName("IP:", ip);
  std::vector<std::pair<int, std::string>> serverExtensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"},
  };
  if (!alternativeNames.empty())
    serverExtensions.emplace_back(NID_subject_alt_name, alternativeNames);
  const std::string commonName =
      !names.dns.empty() ? names.dns.front() : "pictitle test server";
  const CertPtr serverCert =
      caCert ? makeCertificate(serverKey.get(), commonName, caCert.get(),
                               caKey.get(), 2, serverExtensions, validity)
             : nullptr;
  if (!caCert || !serverCert) {
    ADD_FAILURE() << "cannot make the test certificates";
    return;
  }
  files_->caPem = certPem(caCert.get());
  files_->serverCertPem = certPem(serverCert.get());
  files_->serverKeyPem = keyPem(serverKey.get());
  files_->dir.write("ca.pem", files_->caPem);
  files_->dir.write("server.pem", files_->serverCertPem);
  files_->dir.write("server-key.pem", files_->serverKeyPem);
  char hashName[32];
  std::snprintf(hashName, sizeof hashName, "%08lx.0",
                X509_subject_name_hash(caCert.get()));
  files_->dir.write(std::filesystem::path("ca-dir") / hashName, files_->caPem);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::filesystem::path TestCertificateAuthority::caFile() const {
  return files_->dir.path() / "ca.pem";
}
std::filesystem::path TestCertificateAuthority::caDir() const {
  return files_->dir.path() / "ca-dir";
}
std::filesystem::path TestCertificateAuthority::serverCertFile() const {
  return files_->dir.path() / "server.pem";
}
std::filesystem::path TestCertificateAuthority::serverKeyFile() const {
  return files_->dir.path() / "server-key.pem";
}
const std::string& TestCertificateAuthority::serverCertPem() const {
  return files_->serverCertPem;
}
const std::string& TestCertificateAuthority::serverKeyPem() const {
  return files_->serverKeyPem;
}

// ---- TLS server

TlsServer::TlsServer(const TestCertificateAuthority& ca, Handler handler,
                     Alpn alpn, Http2Answer answer, Http1Answer http1Answer)
    : LoopbackServer(nullptr) {
  std::shared_ptr<SSL_CTX> ctx = makeServerContext(ca, alpn);
  if (!ctx) ADD_FAILURE() << "cannot set up the TLS server context";
  impl_ = std::make_unique<Impl>(
      std::move(handler), "https",
      [ctx, answer, http1Answer](Impl& server, Fd fd,
                                 const ConnectionInfo& info) {
        if (ctx) {
          serveTlsConnection(ctx.get(), server, std::move(fd), info, answer,
                             http1Answer);
        }
      });
}

// ---- https proxy

ProxyServer::ProxyServer(const TestCertificateAuthority& ca, Handler handler)
    : LoopbackServer(nullptr) {
  std::shared_ptr<SSL_CTX> ctx = makeServerContext(ca, Alpn::kHttp11Only);
  if (!ctx) ADD_FAILURE() << "cannot set up the TLS proxy context";
  impl_ = std::make_unique<Impl>(
      std::move(handler), "https",
      [ctx](Impl& server, Fd fd, const ConnectionInfo& info) {
        if (ctx)
          serveTlsProxyConnection(ctx.get(), server, std::move(fd), info);
      });
}

}  // namespace pictitle::testing
