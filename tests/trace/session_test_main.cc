// The end-to-end test binary. Besides the tests it runs as a helper child:
//   --child=provider        a provider process: the module's static logger, driven by stdin
//                           ("log L COUNT MARKER", "long L UNITS MARKER", "state", "quit")
//   --child=foreign PATH    connects to a provider socket as user 65534 and reports whether
//                           the provider dropped it (exit 0) or not (exit 1); 3: no connection
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "os/trace_session.h"
#include "trace/EtwLogger.h"

namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

int RunProvider() {
  trace::EtwLogger& logger = trace::EtwLogger::Instance();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "log" || command == "long") {
      unsigned level = 0, count = 0;
      std::string marker;
      in >> level >> count >> marker;
      const std::u16string text = Widen(marker);
      if (command == "log") {
        for (unsigned i = 0; i < count; ++i)
          logger.Log(u".\\Quorvane", u"SessionTest::Child", static_cast<std::uint8_t>(level),
                     100 + i, u"[Quorvane] %s %d", text.c_str(), static_cast<std::int32_t>(i));
      } else {
        const std::u16string filler(count, u'z');
        logger.Log(u".\\Quorvane", u"SessionTest::Child", static_cast<std::uint8_t>(level), 200,
                   u"[Quorvane] %s %s", text.c_str(), filler.c_str());
      }
      std::printf("done\n");
    } else if (command == "state") {
      const trace::EtwLogger::State s = logger.state();
      std::printf("state %d %u\n", s.enabled ? 1 : 0, static_cast<unsigned>(s.enableLevel));
    } else if (command == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  return 0;  // the exit list unregisters
}

int RunForeign(const char* path) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 3;
  }
  std::uint8_t message[os::trace_session::kControlMessageSize];
  os::trace_session::EncodeControl({os::kWmiEnableEvents, 5}, message);
  send(fd, message, sizeof message, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return 1;
  std::uint8_t byte[70000];
  const ssize_t n = recv(fd, byte, sizeof byte, MSG_DONTWAIT);
  return (n == 0 || (n < 0 && errno == ECONNRESET)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child=provider") == 0) return RunProvider();
  if (argc >= 3 && std::strcmp(argv[1], "--child=foreign") == 0) return RunForeign(argv[2]);
  // The test process itself is no provider: only its children are.
  trace::EtwLogger::Instance().Unregister();
  // Writing to a child that has gone must fail the write, not end the tests.
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
