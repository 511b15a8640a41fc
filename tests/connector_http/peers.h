// Test peers for the HTTP connector: a moto S3 server run out of process,
// and a scripted loopback HTTP server whose answers each test writes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::testing_http {

// A child process with a pipe on its standard input and output. Closing its
// input tells it to stop; the destructor also sends SIGTERM to its PID.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    close(stdin_);
    close(stdout_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // One line of output; empty after `timeout` or at its end.
  std::string read_line(std::chrono::seconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// moto on 127.0.0.1, one per test program and mode.
class MotoPeer {
 public:
  static MotoPeer& get(bool auth) {
    static std::unique_ptr<MotoPeer> peers[2];
    static std::mutex m;
    std::lock_guard lock(m);
    auto& p = peers[auth ? 1 : 0];
    if (!p) p.reset(new MotoPeer(auth));
    return *p;
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& key_id() const { return key_id_; }
  const std::string& secret() const { return secret_; }
  const std::string& bucket() const { return bucket_; }
  std::string base_url(const std::string& key_prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + bucket_ + "/" + key_prefix;
  }

 private:
  explicit MotoPeer(bool auth)
      : child_({KELVORA_PEER_PYTHON, std::string(KELVORA_HTTP_FIXTURES) + "/moto_peer.py", auth ? "auth" : "noauth"}) {
    std::istringstream line(child_.read_line(std::chrono::seconds(90)));
    line >> port_ >> key_id_ >> secret_ >> bucket_;
  }
  ChildProcess child_;
  int port_ = 0;
  std::string key_id_, secret_, bucket_;
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The server side of one connection, for a handler to answer on.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // A complete response with Content-Length.
  void respond(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send(out);
  }
  void close_now() { closed_ = true; }
  // Stalls until the client gives up and closes the connection (or `guard`
  // passes), then closes it here too: a stall exactly as long as the client
  // waits, however slow the machine.
  void stall_until_client_closes(std::chrono::seconds guard = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + guard;
    char scratch[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd_, scratch, sizeof scratch, 0) <= 0) break;
    }
    closed_ = true;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

// A loopback HTTP/1.1 server: every request goes to `handler`, which
// answers on the connection (or closes it). Requests are recorded.
class ScriptedServer {
 public:
  using Handler = std::function<void(const Request&, Conn&, int index)>;
  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Room for every connection of a wide fan-out, so none waits on a SYN retry.
    listen(listen_fd_, SOMAXCONN);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) close(fd);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/bucket/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(m_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    while (!stop_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      Request r;
      std::istringstream head(buf.substr(0, end));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> r.method >> r.target;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      buf.erase(0, end + 4);
      size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (buf.size() < want) {
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, want);
      buf.erase(0, std::min(want, buf.size()));
      int index;
      {
        std::lock_guard lock(m_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(r);
      }
      Conn conn(fd);
      handler_(r, conn, index);
      if (conn.closed()) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
};

}  // namespace kelvora::testing_http
