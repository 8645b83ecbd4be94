// A server in the test's own process: the product's frame (guard, fault
// trap, static files, connection policy) around routes a test chooses.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "server/frame.h"
#include "server/reply.h"
#include "server/request.h"

namespace vellora::test {

class InProcessServer {
 public:
  explicit InProcessServer(std::vector<Route> routes) {
    installRoutes(svr_, std::move(routes));
    std::string err;
    port_ = bindLoopback(svr_, &err);
    if (port_ <= 0) throw std::runtime_error(err);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~InProcessServer() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vellora::test
