#pragma once
// The end of every fake's main(): start the fake, say where it listens, serve until SIGINT or SIGTERM, stop.
// Test-only.

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <iostream>
#include <string>

namespace pelmox::fake {

// `Fake` has start(port, host) (0 on failure), last_error() and stop(); `address` says where it listens once
// started. The exit status of main: 0 after a stop signal, 1 when the fake could not start.
template <class Fake, class Address>
int serve_until_signal(const char* name, Fake& fake, unsigned short port, const std::string& host, Address address) {
  // Blocked before the server thread exists, so that only the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (fake.start(port, host) == 0) {
    std::cerr << name << ": " << fake.last_error() << "\n";
    return 1;
  }
  std::cout << name << " listening on " << address() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  fake.stop();
  return 0;
}

}  // namespace pelmox::fake
