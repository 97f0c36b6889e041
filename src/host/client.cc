#include "host/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>

#include "base/fd.h"

namespace gate::host {
namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::size_t kChunk = 65536;

std::string errno_text(int err) { return std::strerror(err); }

ClientError unreachable(const Endpoint& gate, const std::string& why) {
  return ClientError{Failure::Unreachable, "cannot reach the gate at " + gate.text() + ": " + why};
}

void set_timeouts(int fd, std::chrono::seconds timeout) {
  const timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  // Without them a dead gate is noticed only by TCP itself; nothing else is lost.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket, trying each address of the host in turn.
ClientResult<UniqueFd> connect_to(const Endpoint& gate) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(gate.port);
  if (const int rc = ::getaddrinfo(gate.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(unreachable(gate, ::gai_strerror(rc)));
  }
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      why = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
      if (rc == 0) {
        why = "no answer within " + std::to_string(kConnectTimeout.count()) + " s";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (rc < 0)
        err = errno;
      else
        (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why = errno_text(err);
        continue;
      }
      rc = 0;
    }
    if (rc != 0) {
      why = errno_text(errno);
      continue;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return std::unexpected(unreachable(gate, why));
}

ClientResult<void> send_all(const Endpoint& gate, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreachable(gate, errno_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads from the socket, handing SIGINT to the caller; 0 at the end.
ClientResult<std::size_t> receive(const Endpoint& gate, int fd, char* buffer, std::size_t size,
                                  const RequestOptions& options) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      if (!options.on_interrupt || options.on_interrupt()) continue;
      return std::unexpected(ClientError{Failure::Interrupted, "interrupted"});
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(
          unreachable(gate, "no answer within " + std::to_string(options.timeout.count()) + " s"));
    }
    return std::unexpected(unreachable(gate, errno_text(errno)));
  }
}

std::string boundary() {
  std::random_device rd;
  return "----vantic-gate-host-" + std::to_string(rd()) + std::to_string(rd());
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part's file name, with the characters that would end the header quoted
// string replaced.
std::string safe_name(std::string name) {
  for (char& c : name) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\\') c = '_';
  }
  return name;
}

}  // namespace

std::string Endpoint::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint e;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      e.host = std::string(text);  // a bare IPv6 address
    } else {
      e.host = std::string(text.substr(0, colon));
      if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (port.empty()) return std::nullopt;
      }
    }
  }
  if (e.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    e.port = static_cast<std::uint16_t>(value);
  }
  return e;
}

std::string HttpResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

ClientResult<HttpResponse> request(const Endpoint& gate, std::string_view method,
                                   std::string_view path, const RequestOptions& options) {
  ClientResult<UniqueFd> conn = connect_to(gate);
  if (!conn) return std::unexpected(conn.error());
  const int fd = conn->get();
  set_timeouts(fd, options.timeout);

  // The head, then the body: the bytes in memory, or the multipart frame
  // around the file, which is streamed and never held whole.
  std::string head = std::string(method) + " " + std::string(path) +
                     " HTTP/1.1\r\nHost: " + gate.text() + "\r\nConnection: close\r\n";
  std::string preamble;
  std::string epilogue;
  UniqueFd file;
  std::uint64_t file_size = 0;
  if (!options.upload_path.empty()) {
    file = UniqueFd(::open(options.upload_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
      return std::unexpected(ClientError{
          Failure::Local, "cannot read " + options.upload_path + ": " + errno_text(errno)});
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          ClientError{Failure::Local, "cannot read " + options.upload_path + ": not a file"});
    }
    file_size = static_cast<std::uint64_t>(st.st_size);
    const std::string b = boundary();
    preamble = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               safe_name(base_name(options.upload_path)) +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    epilogue = "\r\n--" + b + "--\r\n";
    head += "Content-Type: multipart/form-data; boundary=" + b + "\r\n";
    head +=
        "Content-Length: " + std::to_string(preamble.size() + file_size + epilogue.size()) + "\r\n";
  } else if (!options.body.empty() || method == "POST") {
    if (!options.content_type.empty()) head += "Content-Type: " + options.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (file) {
    if (auto s = send_all(gate, fd, head + preamble); !s) return std::unexpected(s.error());
    std::vector<char> chunk(kChunk);
    std::uint64_t done = 0;
    while (done < file_size) {
      const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return std::unexpected(ClientError{
            Failure::Local, "cannot read " + options.upload_path + ": " +
                                (n < 0 ? errno_text(errno) : std::string("it became shorter"))});
      }
      const std::size_t got = static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(n), file_size - done));
      if (auto s = send_all(gate, fd, std::string_view(chunk.data(), got)); !s) {
        return std::unexpected(s.error());
      }
      done += got;
      if (options.upload_progress) options.upload_progress(done, file_size);
    }
    if (auto s = send_all(gate, fd, epilogue); !s) return std::unexpected(s.error());
  } else if (auto s = send_all(gate, fd, head + options.body); !s) {
    return std::unexpected(s.error());
  }

  // The answer's head.
  HttpResponse response;
  std::string buffer;
  std::vector<char> chunk(kChunk);
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ClientResult<std::size_t> n = receive(gate, fd, chunk.data(), chunk.size(), options);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(unreachable(gate, "the connection closed before an answer"));
    buffer.append(chunk.data(), *n);
  }
  std::string_view head_text(buffer.data(), head_end);
  const std::size_t line_end = head_text.find("\r\n");
  const std::string_view status_line = head_text.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return std::unexpected(unreachable(gate, "the answer is not HTTP"));
  }
  (void)std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers[lower(trim(line.substr(0, colon)))] =
        std::string(trim(line.substr(colon + 1)));
  }
  std::optional<std::uint64_t> length;
  if (const std::string cl = response.header("content-length"); !cl.empty()) {
    std::uint64_t value = 0;
    if (std::from_chars(cl.data(), cl.data() + cl.size(), value).ec == std::errc()) length = value;
  }

  // The body: to the sink for a 200 answer that has one, else into memory.
  const bool to_sink = options.sink && response.status == 200;
  if (to_sink && options.on_head && !options.on_head(response)) return response;
  std::uint64_t received = 0;
  bool more = true;
  auto take = [&](std::string_view bytes) {
    if (length)
      bytes = bytes.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *length - received)));
    received += bytes.size();
    if (to_sink) {
      if (!bytes.empty()) more = options.sink(bytes);
    } else {
      response.body.append(bytes);
    }
    if (options.download_progress && length) options.download_progress(received, *length);
  };
  take(std::string_view(buffer).substr(head_end + 4));
  while (more && (!length || received < *length)) {
    ClientResult<std::size_t> n = receive(gate, fd, chunk.data(), chunk.size(), options);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (length) return std::unexpected(unreachable(gate, "the answer was cut short"));
      break;
    }
    take(std::string_view(chunk.data(), *n));
  }
  return response;
}

ClientResult<std::vector<Discovered>> discover(const std::string& host, std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
  const Endpoint where{.host = host, .port = port};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(unreachable(where, ::gai_strerror(rc)));
  }
  sockaddr_storage target{};
  const socklen_t target_len = found->ai_addrlen;
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(unreachable(where, errno_text(errno)));
  const int on = 1;
  const bool broadcast = host == "255.255.255.255";
  if (broadcast) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const proto::RequestDatagram req = proto::discovery_request();
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               target_len) < 0) {
    return std::unexpected(unreachable(where, errno_text(errno)));
  }
  std::vector<Discovered> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) break;
    if (rc <= 0) break;
    std::array<std::uint8_t, 1500> buffer;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A unicast query to a closed port reports the ICMP refusal here.
      if (errno == ECONNREFUSED && !broadcast) break;
      continue;
    }
    std::optional<proto::DiscoveryAnswer> answer =
        proto::decode_discovery_answer(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!answer) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
    (void)::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    out.push_back(Discovered{.address = text.data(), .answer = std::move(*answer)});
    if (!broadcast) break;
  }
  return out;
}

}  // namespace gate::host
