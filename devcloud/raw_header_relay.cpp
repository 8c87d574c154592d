/*
 * A TCP relay takes clients on a listening socket and gives each one a loopback connection to the
 * target port. Two threads serve each pair: upstream reads each HTTP request's header block, drops
 * client-sent X-Devcloud-Raw- lines, holds back Range, appends escaped copies of selected headers,
 * then copies the body by Content-Length or chunk framing, while downstream copies server bytes
 * back unchanged. accept_loop waits on the listening socket and a wake pipe; stop writes to the
 * pipe, joins the acceptor, shuts every connection's sockets and destroys them, which joins their
 * threads. The free functions read the relayed copies back out of an httplib request, falling back
 * to httplib's own values.
 */
#include "raw_header_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace devcloud {
namespace {

// Caps the request line plus all header lines of one request; read_line also gets it as the limit
// for chunk-size and trailer lines.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
const std::string kRawPrefix = "X-Devcloud-Raw-";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a peer that has closed
// return an error instead of raising SIGPIPE. Returns false on an error or a zero-byte send.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Buffered reads from the client socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Appends up to `max` buffered-or-read bytes to out; false at end of stream.
  bool read_some(std::string& out, size_t max) {
    // fill replaces buf_ outright, so it may run only once every buffered byte has been handed
    // out; refilling earlier would lose the rest.
    if (pos_ == buf_.size() && !fill()) return false;
    // A call returns at most what one recv delivered, so callers that need an exact count loop.
    size_t n = std::min(max, buf_.size() - pos_);
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }
  // Reads through the next "\r\n" (included); false at end of stream or past `limit`.
  bool read_line(std::string& out, size_t limit) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.append(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return true;
      }
      // No newline buffered yet: take everything, then refill. The limit is checked only after
      // appending, so out can pass the limit by up to one read before false is returned, and it
      // then still holds the partial line.
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (out.size() > limit || !fill()) return false;
    }
  }

 private:
  // Receives into a 64 KiB stack buffer and retries on EINTR. End of stream and errors both return
  // false.
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.assign(tmp, static_cast<size_t>(n));
      pos_ = 0;
      return true;
    }
  }
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Copies exactly `len` bytes from the reader to fd.
bool copy_exact(Reader& in, int fd, unsigned long long len) {
  // Reads at most 64 KiB per step and subtracts only what actually arrived. It fails if the
  // client's stream ends first or a write to fd fails.
  std::string chunk;
  while (len > 0) {
    chunk.clear();
    if (!in.read_some(chunk, static_cast<size_t>(std::min<unsigned long long>(len, 65536))))
      return false;
    if (!write_all(fd, chunk.data(), chunk.size())) return false;
    len -= chunk.size();
  }
  return true;
}

}  // namespace

// Owns both descriptors and the two threads that pump between them.
struct RawHeaderRelay::Connection {
  int client = -1;
  int server = -1;
  std::thread up, down;
  // Each thread adds one as it ends, so reap_finished removes a connection only at 2, when joining
  // cannot block.
  std::atomic<int> finished{0};

  // Joins before closing, so no thread is still using a descriptor number that could already be
  // reused.
  ~Connection() {
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Client to server: requests one by one, header blocks rewritten, bodies copied.
  void upstream() {
    // One pass per request. out gathers the rewritten header block so it reaches the server in a
    // single write.
    Reader in(client);
    for (;;) {
      std::string out;
      bool chunked = false;
      unsigned long long length = 0;
      std::string line;
      // End of stream before a request line is the normal way out.
      if (!in.read_line(line, kMaxHeaderBlock)) break;  // request line
      out += line;
      size_t total = line.size();
      bool ok = true;
      for (;;) {
        line.clear();
        // total counts the request line and every header line, the blank one included. A request
        // whose block passes 64 KiB has nothing of it forwarded, and the loop ends.
        if (!in.read_line(line, kMaxHeaderBlock) || (total += line.size()) > kMaxHeaderBlock) {
          ok = false;
          break;
        }
        // The blank line goes in last, after any copies added for earlier headers.
        if (line == "\r\n" || line == "\n") {
          out += line;
          break;
        }
        size_t colon = line.find(':');
        // A line without a colon gets an empty name and value, so it is forwarded unchanged with
        // no copy.
        std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        std::string lname = lower(name);
        // The prefix is compared case-insensitively. Matching lines are neither forwarded nor
        // copied.
        if (lname.rfind(lower(kRawPrefix), 0) == 0) continue;  // never trust a client's copy
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b);
        // Range goes to the server only as a copy: httplib would otherwise answer 416 for a
        // malformed range and promise bytes past the end, where the storage services
        // answer 200 and cut the range to the object.
        const bool hidden = lname == "range";
        if (!hidden) out += line;
        // strtoull turns a non-numeric value into 0, which means no body. When the header repeats,
        // the last one wins.
        if (lname == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
        // Chunked framing is tested first below, so it takes precedence over Content-Length.
        if (lname == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
          chunked = true;
        }
        // The copy keeps the client's spelling of the name. Example: the value a%2Bb becomes
        // a%252Bb, and one percent-decoding of that gives back a%2Bb.
        if (hidden || lname.rfind("x-bz-", 0) == 0 || lname.rfind("x-amz-", 0) == 0 ||
            value.find('%') != std::string::npos) {
          std::string escaped;
          for (char c : value) escaped += c == '%' ? std::string("%25") : std::string(1, c);
          out += kRawPrefix + name + ": " + escaped + "\r\n";
        }
      }
      // The header block is written only once it has been read completely within the limit.
      if (!ok || !write_all(server, out.data(), out.size())) break;
      if (chunked) {
        bool done = false;
        while (ok && !done) {
          line.clear();
          if (!(ok = in.read_line(line, kMaxHeaderBlock))) break;
          ok = write_all(server, line.data(), line.size());
          // The size line is forwarded verbatim and parsed as hex up to its first non-hex
          // character. For example, 1a;x=y gives 26. A line with no hex digits parses as 0 and is
          // taken as the last chunk.
          unsigned long long size = std::strtoull(line.c_str(), nullptr, 16);
          if (size == 0) {
            // Trailer lines up to the empty one end the body.
            for (;;) {
              line.clear();
              if (!(ok = ok && in.read_line(line, kMaxHeaderBlock))) break;
              ok = write_all(server, line.data(), line.size());
              if (line == "\r\n" || line == "\n") break;
            }
            done = true;
          } else {
            // The two bytes after the data are copied without checking that they are CRLF.
            ok = ok && copy_exact(in, server, size + 2);  // data and its CRLF
          }
        }
        if (!ok) break;
      } else if (length > 0 && !copy_exact(in, server, length)) {
        break;
      }
    }
    ::shutdown(server, SHUT_WR);
    // Counted after the half-close above, which ends the server's input but leaves its replies
    // free to flow back through downstream.
    ++finished;
  }

  // Server to client: a plain copy; when the server ends the connection, so does the relay.
  void downstream() {
    // Reads until the server closes or fails. Shutting both sockets afterwards also ends
    // upstream's pending read on the client.
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(client, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ++finished;
  }
};

RawHeaderRelay::RawHeaderRelay() = default;
RawHeaderRelay::~RawHeaderRelay() { stop(); }

int RawHeaderRelay::start(const std::string& host, int port, int target_port) {
  target_port_ = target_port;
  // Port 0 lets the kernel pick a port, and getsockname later reads the one chosen. host must be a
  // dotted IPv4 literal, since inet_pton rejects names.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    // errno is taken before close, which may overwrite it.
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // accept_loop polls the pipe's read end, and stop writes one byte to it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread holds this, so the relay must outlive it. stop, which the destructor also runs,
  // joins it.
  acceptor_ = std::thread([this] { accept_loop(); });
  return ntohs(addr.sin_port);
}

void RawHeaderRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even if a client is waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(target_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Finished connections are reaped only here, when a new client arrives.
    reap_finished();
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->server = server;
    // The Connection object stays where it is when its unique_ptr moves into the list, so the
    // threads' pointer stays valid until the destructor joins them.
    Connection* raw = c.get();
    c->up = std::thread([raw] { raw->upstream(); });
    c->down = std::thread([raw] { raw->downstream(); });
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(c));
  }
}

void RawHeaderRelay::reap_finished() {
  std::lock_guard lock(mu_);
  connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished == 2; });
}

void RawHeaderRelay::stop() {
  // A negative listen_fd_ means the relay was never started or was already stopped, so a second
  // stop, such as the destructor's after an explicit one, does nothing.
  if (listen_fd_ < 0) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  // The join comes before closing the listening socket and pipe, so accept_loop never polls a
  // closed descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::lock_guard lock(mu_);
  // Shutting both sockets wakes each thread's blocking recv, so the joins in ~Connection return.
  for (auto& c : connections_) {
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->server, SHUT_RDWR);
  }
  connections_.clear();  // joins each connection's threads
}

// Range exists only as the copy when a request comes through the relay. Without the relay,
// httplib's value is used.
std::string raw_header(const httplib::Request& req, const std::string& name) {
  const std::string copy = kRawPrefix + name;
  return req.has_header(copy) ? req.get_header_value(copy) : req.get_header_value(name);
}

std::vector<std::string> raw_header_values(const httplib::Request& req, const std::string& name) {
  const std::string copy = kRawPrefix + name;
  // All values come from one source, the copies or the originals, never a mix.
  const std::string& from = req.has_header(copy) ? copy : name;
  std::vector<std::string> out;
  const size_t n = req.get_header_value_count(from);
  for (size_t i = 0; i < n; ++i) out.push_back(req.get_header_value(from, i));
  return out;
}

// A first pass checks whether any relayed info copy exists. If one does, only copies are used;
// otherwise the plain headers are. For example, X-Devcloud-Raw-X-Bz-Info-Author: a%2Bb yields the
// pair author and a%2Bb.
std::vector<std::pair<std::string, std::string>> raw_info_headers(const httplib::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string info = "x-bz-info-";
  const std::string raw_info = lower(kRawPrefix) + info;
  bool relayed = false;
  for (const auto& [k, v] : req.headers) {
    if (lower(k).rfind(raw_info, 0) == 0) relayed = true;
  }
  for (const auto& [k, v] : req.headers) {
    std::string lk = lower(k);
    if (relayed && lk.rfind(raw_info, 0) == 0) out.emplace_back(lk.substr(raw_info.size()), v);
    if (!relayed && lk.rfind(info, 0) == 0) out.emplace_back(lk.substr(info.size()), v);
  }
  return out;
}

}  // namespace devcloud
