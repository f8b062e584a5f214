// POSIX process and socket calls, kept out of the product libraries.
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "testing/files.h"
#include "testing/tied_child.h"

namespace kvt::test {
namespace {

// A port that was free a moment ago: bind to port 0 and let it go again.
int FreePort() {
  // Returns 0 on failure, which StartOnce takes as no port. Close-on-exec keeps a child started
  // meanwhile from inheriting the socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the system choose; getsockname then overwrites addr with the port it
  // chose, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Tells only that something on the loopback address takes connections at port, not that it is
// nginx.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NginxServer::NginxServer(std::string root, std::string work)
    : root_(std::move(root)), work_(std::move(work)) {}

NginxServer::~NginxServer() { Kill(); }

std::string NginxServer::URL(const std::string& path) const {
  return (cert_file_.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
         std::to_string(port_) + path;
}

// Only useful with a certificate set: without one, StartOnce leaves status_port_ at 0 and
// configures no status server.
std::string NginxServer::StatusURL() const {
  return "http://127.0.0.1:" + std::to_string(status_port_) + "/status";
}

// Nginx logs a request when it has finished with it, which can be after the client has the whole
// answer, so this polls until enough lines are there. After five seconds it returns what there is,
// so a caller must still check the content.
std::string NginxServer::AccessLog(size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string log = ReadAll(work_ + "/access.log");
    const auto have = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    if (have >= lines || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NginxServer::Start(std::string* error) {
  // The port is chosen before nginx binds it, so another process may take
  // it in between; a few tries make that harmless.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt picks new ports and rewrites the configuration. After success, error may still
    // hold the message of an earlier attempt.
    if (StartOnce(error)) return true;
  }
  return false;
}

bool NginxServer::StartOnce(std::string* error) {
  const bool tls = !cert_file_.empty();
  port_ = FreePort();
  status_port_ = tls ? FreePort() : 0;
  if (port_ == 0 || (tls && status_port_ == 0)) {
    *error = "no free port";
    return false;
  }
  const std::string conf = work_ + "/nginx.conf";
  const std::string error_log = work_ + "/error.log";
  {
    // The inner block matters: leaving it flushes and closes the file, so nginx reads a complete
    // configuration.
    std::ofstream out(conf);
    // Single process in the foreground, so that the test owns it; every
    // file nginx writes lives in the work folder.
    out << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "pid " << work_ << "/nginx.pid;\n"
        << "error_log " << error_log << " info;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format conn '$connection $status $request';\n"
        << "  access_log " << work_ << "/access.log conn;\n"
        << "  client_body_temp_path " << work_ << "/client_body;\n"
        << "  proxy_temp_path " << work_ << "/proxy;\n"
        << "  fastcgi_temp_path " << work_ << "/fastcgi;\n"
        << "  uwsgi_temp_path " << work_ << "/uwsgi;\n"
        << "  scgi_temp_path " << work_ << "/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << (tls && http2_ ? " http2" : "") << ";\n"
        << (tls ? "    ssl_certificate " + cert_file_ + ";\n    ssl_certificate_key " + key_file_ +
                      ";\n"
                : std::string())
        << "    root " << root_ << ";\n"
        << (rate_limit_ > 0 ? "    limit_rate " + std::to_string(rate_limit_) + ";\n" : std::string())
        << "  }\n"
        << (tls ? "  server {\n    listen 127.0.0.1:" + std::to_string(status_port_) +
                      ";\n    location = /status { stub_status; }\n  }\n"
                : std::string())
        << "}\n";
    if (!out) {
      *error = "cannot write " + conf;
      return false;
    }
  }

  const std::string prefix = work_ + "/";
  const std::string out_log = work_ + "/stderr.log";
  // The -e option sends errors to the work folder even before the configuration is read, so the
  // messages below can quote them.
  const int pid = StartTiedChild(kBinary,
                                 {"nginx", "-p", prefix, "-c", conf, "-e", error_log}, out_log);
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  // Set before the wait, so that Kill can end the child from here on.
  pid_ = pid;

  // Up to 200 rounds of 50 ms, about ten seconds. Looking for an early exit in each round reports
  // a bad configuration or a taken port at once instead of after the full wait.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // This waitpid has already reaped the child, so its pid may be reused; forgetting it keeps
      // Kill from signalling an unrelated process.
      pid_ = -1;
      *error = "nginx exited: " + ReadAll(out_log) + ReadAll(error_log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ends the child before giving up, since a next attempt would overwrite pid_ and lose track of
  // it.
  Kill();
  *error = "nginx did not start listening: " + ReadAll(error_log);
  return false;
}

void NginxServer::Kill() {
  // Besides making repeated calls harmless, this keeps kill from getting 0 or -1, which would
  // signal a process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits for the end, so no zombie remains and the listening port is released on return.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kvt::test
