// A threaded moto S3 server with SigV4 checks, run out of process for the
// benchmarks that talk to S3; stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace kelvora::bench {

struct Moto {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  std::string key, secret, bucket;
  Moto() {
    // Close-on-exec pipes: the server must hold no write end of its own
    // standard input, or it never sees the end of it when this process
    // exits without running the destructor (fixtures kept to the end).
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string script = std::string(KELVORA_SOURCE_DIR) + "/tests/connector_http/moto_peer.py";
      execlp("python3", "python3", script.c_str(), "auth", "threaded", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    std::string line;
    char c;
    while (read(b[0], &c, 1) == 1 && c != '\n') line += c;
    std::istringstream(line) >> port >> key >> secret >> bucket;
  }
  ~Moto() {
    close(in);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/" + bucket + "/"; }
};

}  // namespace kelvora::bench
