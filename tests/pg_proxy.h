// A TCP proxy of the tests' own, between a service and its PostgreSQL
// server on loopback, that cuts or freezes connections on request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace tu {

// A TCP proxy on loopback between the service and its server.  While armed
// it cuts a connection at the server's answer to a COMMIT (or to an insert
// in autocommit): the row is committed, and the service never hears so.
// While frozen it passes nothing on and accepts no connection, as a network
// that hangs: what was sent waits, and flows again when it thaws.
class PgProxy {
 public:
  explicit PgProxy(int serverPort) : serverPort_(serverPort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PgProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) {
      close(p.first);
      close(p.second);
    }
    close(listen_);
  }
  int port() const { return port_; }
  void Arm(int cuts) { armed_ = cuts; }
  void Freeze(bool frozen) { frozen_ = frozen; }
  int cuts() const { return cuts_; }

 private:
  void Run() {
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The pairs polled; one accepted now is polled from the next round.
      size_t polled = pairs_.size();
      if (fds[0].revents & POLLIN) Accept();
      std::vector<size_t> dead;
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[1 + 2 * i + static_cast<size_t>(side)];
          if (f.revents == 0) continue;
          if (!Forward(f.fd, side == 0 ? pairs_[i].second : pairs_[i].first, side == 1)) {
            dead.push_back(i);
            break;
          }
        }
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs_[*it].first);
        close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
    }
  }
  void Accept() {
    int c = accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.push_back({c, s});
  }
  // False when the pair is to go: an end closed, or a cut.
  bool Forward(int from, int to, bool fromServer) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    // The answer to a COMMIT, or to an insert that commits on its own
    // (autocommit): CommandComplete tags, with their zero bytes.
    static const char kCommit[] = "COMMIT";
    static const char kInsert[] = "INSERT 0 1";
    bool committed = memmem(buf, static_cast<size_t>(n), kCommit, sizeof kCommit) != nullptr ||
                     memmem(buf, static_cast<size_t>(n), kInsert, sizeof kInsert) != nullptr;
    if (fromServer && armed_ > 0 && committed) {
      --armed_;
      ++cuts_;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> armed_{0};
  std::atomic<int> cuts_{0};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace tu
