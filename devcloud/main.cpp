// lumarest-devcloud --port P --data DIR [--ingest-key K] [--log-requests]
// Prints its base URL on one line once it accepts connections, then serves until
// SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "devcloud.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lumarest-devcloud --port P --data DIR [--ingest-key K] "
               "[--s3-key-id ID] [--s3-secret S] [--stripe-secret-key K] [--log-requests]\n"
               "  the ingest key and the secrets may also come from LR_DEVCLOUD_INGEST_KEY,\n"
               "  LR_DEVCLOUD_S3_SECRET and LR_DEVCLOUD_STRIPE_SECRET_KEY, which keeps them out\n"
               "  of the process list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devcloud::Options opts;
  // The environment is read first, so a matching command-line flag replaces its value.
  if (const char* k = std::getenv("LR_DEVCLOUD_INGEST_KEY")) opts.ingest_key = k;
  if (const char* s = std::getenv("LR_DEVCLOUD_S3_SECRET")) opts.s3_secret = s;
  if (const char* s = std::getenv("LR_DEVCLOUD_STRIPE_SECRET_KEY")) opts.stripe_secret_key = s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the consumed value. It returns null when the flag is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--log-requests") {
      opts.log_requests = true;
      continue;
    }
    if (a != "--port" && a != "--data" && a != "--ingest-key" && a != "--s3-key-id" &&
        a != "--s3-secret" && a != "--stripe-secret-key") {
      return usage();
    }
    if (!(v = value())) return usage();
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v, &end, 10);
      // The whole text must be a number from 0 to 65535. 0 lets DevCloud pick a free port.
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      opts.port = static_cast<int>(p);
    } else if (a == "--data") {
      opts.data_dir = v;
    } else if (a == "--ingest-key") {
      opts.ingest_key = v;
    } else if (a == "--s3-key-id") {
      opts.s3_key_id = v;
    } else if (a == "--s3-secret") {
      opts.s3_secret = v;
    } else if (a == "--stripe-secret-key") {
      opts.stripe_secret_key = v;
    }
  }
  // --data is required here, so the command line never falls back to the temporary folder that
  // Options allows.
  if (opts.data_dir.empty()) return usage();

  // Block the stop signals before any thread starts so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads started later by DevCloud inherit this mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    devcloud::DevCloud cloud(opts);
    cloud.start();
    // Printed only after start() returns, so a parent process that reads this line can connect at
    // once.
    std::printf("%s\n", cloud.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    // Blocks until SIGTERM or SIGINT arrives.
    sigwait(&stop_signals, &sig);
    cloud.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[devcloud] %s\n", e.what());
    return 1;
  }
  return 0;
}
