// Load target for `scripts/bench https`: one route answering a small fixed
// JSON body, served by HttpsServer with production defaults otherwise.
//
//   https_bench_server CERT KEY PORT IO_THREADS WORKER_THREADS [pool|inline]
//
// Runs until SIGINT or SIGTERM, then stops gracefully.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/server.h"

namespace {

// The same bytes nginx is configured to return in bench/https.sh.
constexpr const char* kBody = R"({"status":"ok","service":"varnholt-bench"})";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s CERT KEY PORT IO_THREADS WORKER_THREADS [pool|inline]\n",
                 argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every server thread

  varnholt::net::HttpsServer::Options options;
  options.certificate_file = argv[1];
  options.private_key_file = argv[2];
  options.port = static_cast<uint16_t>(std::atoi(argv[3]));
  options.io_threads = static_cast<size_t>(std::atoi(argv[4]));
  options.worker_threads = static_cast<size_t>(std::atoi(argv[5]));
  options.max_requests_per_connection = 1'000'000;
  bool inline_lane = argc > 6 && std::string(argv[6]) == "inline";

  varnholt::net::HttpsServer server(options);
  varnholt::net::RouteOptions route_options;
  route_options.lane = inline_lane ? varnholt::net::Lane::kInline : varnholt::net::Lane::kPool;
  server.route(
      "GET", "/bench",
      [](varnholt::net::HttpRequest&) { return varnholt::net::HttpResponse::json(200, kBody); },
      route_options);
  server.start();
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
